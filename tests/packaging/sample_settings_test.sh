#!/usr/bin/env bash
# The sample extension settings file that the stand-ins package installs
# (packaging/extension.conf) against the extension layer that reads it:
#   - it names every key the layer knows, and no other (a key added to the layer must
#     be documented here);
#   - as shipped (every key commented out) and with every key put in force, the layer
#     loads it and holds exactly its built-in defaults: the values shown are the defaults;
#   - the gateway password is shown without a value.
#
#   sample_settings_test.sh QELMIN SAMPLE DEFINITIONS_SOURCE
set -euo pipefail
qelmin=$1
sample=$2
definitions=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-sample.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

key_line='^# ([a-z0-9_]+) =( |$)'
sed -nE "s/$key_line.*/\\1/p" "$sample" | sort >"$work/sample-keys"
# The layer's list of known keys, kKnownKeys in its definitions.
sed -n '/kKnownKeys = {/,/};/p' "$definitions" | sed -n 's/^ *"\([a-z0-9_]*\)",$/\1/p' | sort >"$work/known-keys"
[ -s "$work/known-keys" ] || fail "no kKnownKeys list in $definitions"
if ! diff -u "$work/known-keys" "$work/sample-keys" >"$work/keys.diff"; then
  fail "the sample's keys differ from the layer's (- missing, + unknown):"
  sed 's/^/    /' "$work/keys.diff"
fi
[ "$(sort "$work/sample-keys" | uniq -d)" = "" ] || fail "keys shown twice: $(uniq -d "$work/sample-keys")"
grep -qx '# kvn_container_user_password =' "$sample" ||
  fail "the gateway password is not shown as '# kvn_container_user_password =' without a value"

# show SETTINGS_FILE: the extension constants in force with that settings file
show() {
  env KELVANE_ROOT=/ KELVANE_EXTENSION_CONF="$1" "$qelmin" platform show 2>"$work/show.err" |
    sed -n '/"extension": {/,/}/p'
}
: >"$work/empty.conf"
show "$work/empty.conf" >"$work/defaults" || fail "qelmin platform show failed with an empty settings file"
[ -s "$work/defaults" ] || fail "no extension constants in qelmin platform show"
sed -E "s/$key_line/\\1 =\\2/" "$sample" >"$work/in-force.conf"
for variant in "$sample" "$work/in-force.conf"; do
  if ! show "$variant" >"$work/shown"; then
    fail "qelmin platform show refused $variant:"
    sed 's/^/    /' "$work/show.err"
  elif ! diff -u "$work/defaults" "$work/shown" >"$work/shown.diff"; then
    fail "$variant holds other values than the built-in defaults:"
    sed 's/^/    /' "$work/shown.diff"
  fi
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "sample settings: $(wc -l <"$work/sample-keys") keys, every one the layer's, with its default"
