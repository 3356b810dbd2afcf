#!/usr/bin/env bash
# The ELF hardening check against binaries built for it: fully hardened ones pass, and
# each flag left out is reported by name.
#
#   elf_hardening_test.sh CHECK_SCRIPT CXX FIXTURE
set -euo pipefail
check=$1
cxx=$2
fixture=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-elf-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

hardened="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wl,-z,relro -Wl,-z,now"
failures=0
# name | what to build | flags after the hardened ones | expected exit | expected text
while IFS='|' read -r name kind flags expect_status expect_text; do
  [ -n "$name" ] || continue
  output="$work/$name"
  if [ "$kind" = library ]; then
    build=(-shared -fPIC -DPROBE_LIBRARY)
  else
    build=(-fPIE -pie)
  fi
  # shellcheck disable=SC2086
  "$cxx" $hardened "${build[@]}" $flags "$fixture" -o "$output"
  status=0
  "$check" "$output" >"$output.out" 2>&1 || status=$?
  if [ "$status" -ne "$expect_status" ] || ! grep -qF -- "$expect_text" "$output.out"; then
    echo "FAIL $name: expected status $expect_status and \"$expect_text\", got $status:"
    sed 's/^/    /' "$output.out"
    failures=$((failures + 1))
  fi
done <<'CASES'
hardened-program|program||0|(executable): RELRO, BIND_NOW, stack protector, fortified calls, PIE
hardened-library|library||0|(library): RELRO, BIND_NOW, stack protector, fortified calls
no-stack-protector|program|-fno-stack-protector|1|no call of __stack_chk_fail
no-fortify|library|-U_FORTIFY_SOURCE|1|no fortified libc call
fortify-without-optimisation|program|-O0|1|no fortified libc call
lazy-binding|library|-Wl,-z,lazy|1|no immediate binding
partial-relro|program|-Wl,-z,norelro|1|no GNU_RELRO segment
not-pie|program|-fno-PIE -no-pie|1|not a position-independent executable
executable-stack|program|-Wl,-z,execstack|1|executable stack
CASES

"$check" "$fixture" >"$work/not-elf.out" 2>&1 && failures=$((failures + 1))
grep -qF "not an ELF file" "$work/not-elf.out" || { echo "FAIL not-elf: no message"; failures=$((failures + 1)); }

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "ELF hardening check: every case reported as expected"
