# Sourced by every stub: appends the program's argument vector to the call log,
# one call per line, each argument shell-quoted.
record() {
  local line
  line=$(printf ' %q' "$@")
  printf '%s%s\n' "$(basename "$0")" "$line" >> "${KELVANE_DEMO_STATE:?}/calls.log"
}
