#!/usr/bin/env python3
"""Main script of the tessivar agent in the demo sandbox: it records what it is asked."""
import os
import sys

state = os.environ.get("KELVANE_DEMO_STATE", "")
args = sys.argv[1:]
with open(os.path.join(state, "agent.log"), "a", encoding="utf-8") as log:
    log.write(" ".join(args) + "\n")
if args == ["--rebuild-metadata"]:
    print("agent: metadata rebuilt")
elif args == ["--uninstall", "--remove-instance"]:
    config = os.environ.get("KELVANE_DEMO_CONFIG", "")
    if config and os.path.exists(config):
        os.remove(config)
    print("agent: instance removed")
else:
    print("agent: unknown arguments", file=sys.stderr)
    sys.exit(2)
