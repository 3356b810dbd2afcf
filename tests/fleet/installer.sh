#!/usr/bin/env bash
# The installer of a fleet host: the demo's installer, preceded by the fault that a marker
# file in the host's state directory asks for. Each marker is taken (renamed) before its
# fault, so that it strikes once:
#   installer-fails     the installer fails with a message (no fault of the link);
#   installer-partitions  the host's link is cut (nftables drops everything on eth0 in its
#                       own network namespace), then the installation goes on;
#   installer-kills-sshd  every sshd process of the host's namespace is killed (the
#                       listener and the session that runs this), then it goes on.
# The stubs directory holds an `ip` of its own: the real programs are called by path.
set -uo pipefail
state="${KELVANE_DEMO_STATE:?}"
take() { mv "$state/$1" "$state/$1.taken" 2>/dev/null; }

if [ -e "$state/installer-fails" ]; then
  echo "installer: cannot reach the package repository (test failure)" >&2
  exit 7
fi
if take installer-partitions; then
  /usr/sbin/nft -f - <<'EOF'
table inet kelvane_fleet {
  chain input { type filter hook input priority 0; policy accept; iifname "eth0" drop; }
  chain output { type filter hook output priority 0; policy accept; oifname "eth0" drop; }
}
EOF
fi
if take installer-kills-sshd; then
  ns="$(/usr/sbin/ip netns identify $$)"
  for pid in $(/usr/sbin/ip netns pids "$ns"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sshd ] && kill -KILL "$pid"
  done
fi
exec bash "${KELVANE_FLEET_DEMO_INSTALLER:?}" "$@"
