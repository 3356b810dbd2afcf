#!/usr/bin/env bash
# Installer of the tessivar agent for the demo sandbox: it "installs" the package
# (a state file that the rpm stub answers from), writes the agent's configuration
# from the filled manifest and the customer key, and puts the agent's main script in
# place. Paths come from the environment that the demo sets.
set -euo pipefail
: "${KELVANE_DEMO_STATE:?}" "${KELVANE_DEMO_MANIFEST:?}" "${KELVANE_DEMO_CONFIG:?}" "${KELVANE_DEMO_AGENT_PY:?}"

key=""
while [ $# -gt 0 ]; do
  case "$1" in
    --customer-key) key="${2:-}"; shift 2 ;;
    *) shift ;;
  esac
done
if [ -z "$key" ]; then
  echo "installer: --customer-key is required" >&2
  exit 2
fi
echo "installer: installing tessivar-agent 1.0"

mkdir -p "$(dirname "$KELVANE_DEMO_CONFIG")" "$(dirname "$KELVANE_DEMO_AGENT_PY")"
# The key reaches python on standard input, never on a command line.
printf '%s' "$key" | python3 -c '
import configparser, os, sys
manifest, config_path = sys.argv[1], sys.argv[2]
key = sys.stdin.read()
config = configparser.ConfigParser(interpolation=None)
config.read(manifest, encoding="utf-8")
if not config.has_section("agent"):
    config.add_section("agent")
config["agent"]["server"] = "tessivar.demo.invalid:8443"
config["agent"]["aggregator_url"] = "https://aggregator.demo.invalid/ingest"
config["agent"]["customer_key"] = key
fd = os.open(config_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w", encoding="utf-8") as out:
    config.write(out)
' "$KELVANE_DEMO_MANIFEST" "$KELVANE_DEMO_CONFIG"

cp "${KELVANE_DEMO_AGENT_SOURCE:?}" "$KELVANE_DEMO_AGENT_PY"
touch "$KELVANE_DEMO_STATE/rpm-installed"
echo "installer: done"
