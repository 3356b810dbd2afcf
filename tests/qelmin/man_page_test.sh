#!/usr/bin/env bash
# The manual pages: each renders with man -l without a warning, and qelmin's names
# every command and every long option that qelmin's own help lists.
#
#   man_page_test.sh QELMIN QELMIN_PAGE GATEWAY_PAGE
# Exits 77 (skipped) where man is not installed.
set -euo pipefail
qelmin=$1
shift
command -v man >/dev/null 2>&1 || { echo "man is not installed"; exit 77; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-man.XXXXXX")
trap 'rm -rf "$work"' EXIT

for page in "$@"; do
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/page.txt" 2>"$work/warnings"; then
    fail "man -l $page failed"
  fi
  [ -s "$work/warnings" ] && fail "man -l $page warns: $(cat "$work/warnings")"
  grep -q '^NAME' "$work/page.txt" || fail "$page renders no NAME section"
done

# qelmin's page (the first) against the help; man hyphenates nothing inside a name
# here, and joining the lines makes the check independent of the line breaks.
LC_ALL=C.UTF-8 MANWIDTH=1000 man -E UTF-8 -l "$1" 2>/dev/null | tr -s ' \n' '  ' >"$work/qelmin.txt"
help() { COLUMNS=500 KELVANE_EXTENSION_CONF=/nonexistent "$qelmin" "$@" --help; }
for group in agent extn platform; do
  for command in $(help "$group" | awk '/^Subcommands:/ { s = 1; next } s && /^  [a-z]/ { print $1 }'); do
    grep -qF "$group $command" "$work/qelmin.txt" || fail "qelmin.1 does not name \"$group $command\""
    for option in $(help "$group" "$command" | grep -oE '^  (-[a-z],)?--[a-z-]+' | sed -E 's/^  (-[a-z],)?//'); do
      grep -qF -- "$option" "$work/qelmin.txt" || fail "qelmin.1 does not name $option of \"$group $command\""
    done
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures manual page check(s) failed"
  exit 1
fi
echo "manual pages: render without warnings; qelmin.1 names every command and option"
