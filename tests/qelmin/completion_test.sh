#!/usr/bin/env bash
# qelmin's bash completion, loaded into bash as bash-completion loads it: it offers
# the groups, commands and options that qelmin's own help lists (every command, every
# long option, nothing more), and file names after the options that take a file.
#
#   completion_test.sh COMPLETION_SCRIPT QELMIN
set -euo pipefail
script=$1
qelmin=$2
# shellcheck source=/dev/null
source "$script"
complete -p qelmin | grep -q -- '-F _qelmin' || { echo "FAIL: complete -F _qelmin qelmin not registered"; exit 1; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# completions WORD...: what the completion offers for the last word of "qelmin WORD...".
completions() {
  COMP_WORDS=(qelmin "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qelmin
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# help_entries COMMAND...: the long options and the commands that "qelmin COMMAND... --help" lists.
help_entries() {
  COLUMNS=500 KELVANE_EXTENSION_CONF=/nonexistent "$qelmin" "$@" --help |
    awk '/^Options:/ { section = "o"; next } /^Subcommands:/ { section = "s"; next } /^[^ ]/ { section = "" }
         section == "o" && match($0, /^  (-[a-z],)?--[a-z-]+/) { s = substr($0, 3, RLENGTH - 2); sub(/^-[a-z],/, "", s); print s }
         section == "s" && match($0, /^  [a-z-]+/) { print substr($0, 3, RLENGTH - 2) }' | sort
}

for path in "" agent extn platform "agent install" "agent refresh-config" "agent uninstall" \
    "agent show-details" "agent rebuild-metadata" "agent status" "extn facts" "extn create-secret" \
    "platform show"; do
  # shellcheck disable=SC2086
  expected=$(help_entries $path)
  # shellcheck disable=SC2086
  offered=$( (completions $path "" | grep -v '^-[a-z]$') || true)
  [ -n "$expected" ] || fail "qelmin $path --help lists nothing"
  if [ "$offered" != "$expected" ]; then
    fail "qelmin $path: the completion offers"
    diff <(echo "$expected") <(echo "$offered") | sed 's/^/    /' || true
  fi
done

# A partial word, and an option's value.
[ "$(completions ag)" = agent ] || fail "\"qelmin ag\" does not complete to agent"
[ "$(completions agent re)" = "$(printf 'rebuild-metadata\nrefresh-config')" ] ||
  fail "\"qelmin agent re\": $(completions agent re | tr '\n' ' ')"
[ "$(completions agent install --customer-key "")" = "" ] || fail "a customer key is completed"
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
touch "$work/manifest one.ini"
[ "$(completions agent install --input-manifest "$work/mani")" = "$work/manifest one.ini" ] ||
  fail "--input-manifest does not complete a file name with a space"
[ "$(completions no-such-group "")" = "" ] || fail "an unknown group gets completions"

if [ "$failures" -ne 0 ]; then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "completion: every command and long option of the help, and file names"
