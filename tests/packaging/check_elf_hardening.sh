#!/usr/bin/env bash
# Checks that ELF files were built with the hardening of RPM distributions, from what
# the files themselves record (readelf):
#   - full RELRO: a GNU_RELRO segment and immediate binding (BIND_NOW, or NOW in FLAGS_1);
#   - stack protector: the file calls __stack_chk_fail (-fstack-protector-strong puts
#     that call in every function with a local array or an address-taken local);
#   - fortified libc calls: the file calls at least one __*_chk function
#     (-D_FORTIFY_SOURCE with optimisation);
#   - no text relocations and no executable stack;
#   - executables: position-independent (type DYN with PIE in FLAGS_1).
#
#   check_elf_hardening.sh FILE...    prints one line per file; exits 1 if any lacks one
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: check_elf_hardening.sh FILE..." >&2
  exit 2
fi

failed=0
for file in "$@"; do
  if ! header=$(readelf -hW "$file" 2>/dev/null); then
    echo "FAIL $file: not an ELF file"
    failed=1
    continue
  fi
  segments=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  symbols=$(readelf --dyn-syms -W "$file")
  problems=()

  grep -q ' GNU_RELRO ' <<<"$segments" || problems+=("no GNU_RELRO segment (-Wl,-z,relro)")
  if ! grep -qE '\(FLAGS\) +.*BIND_NOW|\(FLAGS_1\) +Flags:.* NOW' <<<"$dynamic"; then
    problems+=("no immediate binding, BIND_NOW (-Wl,-z,now)")
  fi
  grep -qE ' UND +__stack_chk_fail' <<<"$symbols" ||
    problems+=("no call of __stack_chk_fail (-fstack-protector-strong)")
  grep -qE ' UND +__[a-z0-9_]+_chk(@|$)' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
    problems+=("no fortified libc call, __*_chk (-D_FORTIFY_SOURCE with -O)")
  ! grep -q '(TEXTREL)' <<<"$dynamic" || problems+=("text relocations")
  ! grep -qE ' GNU_STACK .* RWE ' <<<"$segments" || problems+=("executable stack")

  kind=library
  if grep -q ' INTERP ' <<<"$segments"; then
    kind=executable
    if ! grep -qE 'Type: +DYN' <<<"$header" ||
       ! grep -qE '\(FLAGS_1\) +Flags:.* PIE' <<<"$dynamic"; then
      problems+=("not a position-independent executable (-fPIE -pie)")
    fi
  fi

  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $file ($kind): RELRO, BIND_NOW, stack protector, fortified calls$([ $kind = executable ] && echo ', PIE')"
  else
    failed=1
    for problem in "${problems[@]}"; do
      echo "FAIL $file: $problem"
    done
  fi
done
exit $failed
