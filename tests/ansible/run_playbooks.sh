#!/usr/bin/env bash
# The kelvane.platform collection end to end: ansible-playbook against four local
# "hosts" (ansible_connection=local), each with its own sandbox root laid out as
# scripts/demo lays it out, its own recording stubs first on PATH and its own customer
# key file, run with four forks.
#   1. --check --diff: every host changed, a diff per host naming the manifest, every
#      sandbox byte for byte as before;
#   2. the real run with host 4's installer failing: hosts 1-3 installed, host 4 failed
#      with the installer's message and its status after the run;
#   3. host 4's installer mended: host 4 installed, hosts 1-3 unchanged;
#   4. again: no change anywhere;
#   5. state absent: every host uninstalled; 6. again: no change anywhere;
#   runs 3, 4 and 6 through the collection's roll-out playbook (serial batches), the
#   others through tests/ansible/agent.yml (all hosts at once);
#   and no customer key in any output or in Ansible's log (the runs use -vvv).
# Usage: run_playbooks.sh QELMIN_BINARY REPOSITORY_ROOT
set -euo pipefail
qelmin="$1"
repo="$2"
here="$repo/tests/ansible"
hosts=(h1 h2 h3 h4)

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvane-ansible.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

export ANSIBLE_COLLECTIONS_PATH="$repo/integrations/ansible"
export ANSIBLE_HOME="$work/ansible-home"
export ANSIBLE_LOCAL_TEMP="$work/ansible-tmp" ANSIBLE_REMOTE_TEMP="$work/ansible-tmp"
export ANSIBLE_LOG_PATH="$work/ansible.log"
export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_LOCALHOST_WARNING=0

# ---- one sandbox per host ----
inventory="$work/inventory.yml"
{
  echo "all:"
  echo "  vars:"
  echo "    ansible_connection: local"
  echo "    ansible_python_interpreter: $(command -v python3)"
  echo "    kelvane_root: '{{ sandbox_root }}'"
  echo "    kelvane_customer_key_file: '{{ key_file }}'"
  echo "    kelvane_environment: '{{ host_environment }}'"
  echo "  hosts:"
} >"$inventory"
for h in "${hosts[@]}"; do
  d="$work/$h"
  mkdir -p "$d/root" "$d/state" "$d/bin"
  cp "$repo"/examples/sandbox/stubs/* "$d/bin/"
  ln -s "$qelmin" "$d/bin/qelmin"
  root="$d/root"
  manifest="$(KELVANE_ROOT="$root" "$qelmin" platform show |
    python3 -c 'import json,sys; t=json.load(sys.stdin)["toolkit"]; print(t["TESSIVAR_USER_CONFIG_FILE"], t["TESSIVAR_TEMPLATE_FILE"], t["TESSIVAR_CONFIG_FILE"], t["TVR_AGENT_PY"])')"
  read -r manifest_file template_file config_file agent_py <<<"$manifest"
  mkdir -p "$(dirname "$template_file")" "$root/etc/kelvane" "$root/etc/nginx/certs" "$root/var/lib/kelvane"
  cp "$repo/examples/sandbox/template.ini" "$template_file"
  cp "$repo/examples/sandbox/portal_cache.json" "$root/var/lib/kelvane/portal_cache.json"
  touch "$root/etc/kelvane/enterprise" "$root/etc/kelvane/nimbrel"
  echo "test certificate" >"$root/etc/nginx/certs/kelvane.crt"
  # The marked test secret, different per host; it lives only in the host's key file.
  (umask 077 && printf 'S3CRET-ansible-%s-%s\n' "$h" "$(head -c 9 /dev/urandom | base64 | tr -d '/+=')" >"$d/customer.key")
  installer="$repo/examples/sandbox/installer.sh"
  [ "$h" = h4 ] && installer="$here/failing_installer.sh"
  cat >>"$inventory" <<EOF
    $h:
      sandbox_root: $root
      key_file: $d/customer.key
      host_environment:
        PATH: $d/bin:/usr/local/bin:/usr/bin:/bin
        KELVANE_DEMO_STATE: $d/state
        KELVANE_DEMO_MANIFEST: $manifest_file
        KELVANE_DEMO_CONFIG: $config_file
        KELVANE_DEMO_AGENT_PY: $agent_py
        KELVANE_DEMO_AGENT_SOURCE: $repo/examples/sandbox/tvr_agent.py
        KELVANE_DEMO_AGENT_INSTALLER: $installer
        KELVANE_TEST_DEMO_INSTALLER: $repo/examples/sandbox/installer.sh
EOF
done

tree_hash() {  # the whole sandbox of a host: paths, modes, owners, link targets, contents
  (cd "$work/$1" && find root state ! -name calls.log -printf '%p %m %U %G %l\n' | sort &&
    find root state -type f ! -name calls.log -exec sha256sum {} + | sort) | sha256sum
}

run=0
# play NAME STATE PLAYBOOK [ansible-playbook options...]: runs the playbook (the test's
# own, or the collection's roll-out by its name) at -vvv, its whole output into NAME.out.
play() {
  local name="$1" state="$2" playbook="$3"
  shift 3
  run=$((run + 1))
  echo "== $run. $name ($playbook)"
  ansible-playbook -vvv -i "$inventory" -f 4 -e agent_state="$state" -e kelvane_agent_state="$state" \
    -e kelvane_hosts=all "$@" "$playbook" >"$work/$name.out" 2>&1 || true
}
tasks="$here/agent.yml"
rollout=kelvane.platform.rollout

# expect NAME HOST changed|ok|failed [text the failure message must contain]: the
# host's line of the play recap, and its task result (printed in full at -vvv).
expect() {
  local verdict
  verdict="$(python3 - "$work/$1.out" "$2" "$3" "${4:-}" <<'EOF'
import json, re, sys
path, host, want, text = sys.argv[1:]
out = open(path).read()
recap = re.search(r"^%s\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)" % re.escape(host), out, re.M)
if not recap:
    print("%s: not in the play recap" % host); sys.exit()
ok, changed, unreachable, failed = map(int, recap.groups())
got = "failed" if failed or unreachable else "changed" if changed else "ok"
results = []
for m in re.finditer(r"^(?:ok|changed|fatal): \[%s\](?:: FAILED!)? => " % re.escape(host), out, re.M):
    result = json.JSONDecoder().raw_decode(out, m.end())[0]
    if "status" in result or m.group(0).startswith("fatal"):
        results.append(result)  # the module's, not the roll-out's debug line
if got != want:
    print("%s: %s, expected %s: %s" % (host, got, want, [r.get("msg") for r in results])); sys.exit()
if len(results) != 1:
    print("%s: %d task results, expected 1" % (host, len(results))); sys.exit()
result = results[0]
if text and text not in (result.get("msg") or ""):
    print("%s: the message does not hold %r: %r" % (host, text, result.get("msg"))); sys.exit()
if "status" not in result:
    print("%s: the result holds no status" % host); sys.exit()
if want == "failed" and result["status"]["installed"]:
    print("%s: failed, but its status says installed" % host); sys.exit()
print("ok")
EOF
)"
  [ "$verdict" = ok ] || fail "run $1: $verdict"
}
installed() { test -e "$work/$1/state/rpm-installed"; }
calls() { wc -l <"$work/$1/state/calls.log" 2>/dev/null || echo 0; }

# ---- 1. check mode with diff ----
declare -A before calls_before
for h in "${hosts[@]}"; do before[$h]="$(tree_hash "$h")"; calls_before[$h]="$(calls "$h")"; done
play check-diff present "$tasks" --check --diff
for h in "${hosts[@]}"; do
  expect check-diff "$h" changed
  [ "$(tree_hash "$h")" = "${before[$h]}" ] || fail "check mode changed the sandbox of $h"
  installed "$h" && fail "check mode installed the agent on $h"
  # Only queries and the download into the dry run's copy were called.
  if tail -n +"$((calls_before[$h] + 1))" "$work/$h/state/calls.log" | grep -qv '^\(rpm -q\|wget\) '; then
    fail "check mode ran a host-changing program on $h"
  fi
  grep -qF "+++ after: $work/$h/root/opt/kelvane/tessivar/manifest.ini" "$work/check-diff.out" ||
    fail "no diff of $h's manifest in the check-mode output"
done
# The generated database password is masked as the dry run masks it; the installer,
# which is not run, is listed with the key masked.
grep -qxF '+password = <masked>' "$work/check-diff.out" || fail "the manifest's password is not shown masked in the diff"
grep -qE '^not run: bash .*--customer-key <customer-key>$' "$work/check-diff.out" ||
  fail "the diff does not list the installer, with the key masked, among the commands not run"

# ---- 2. the real run, host 4's installer failing ----
touch "$work/h4/state/installer-fails"
play install-one-fails present "$tasks"
for h in h1 h2 h3; do
  expect install-one-fails "$h" changed
  installed "$h" || fail "$h is not installed after the real run"
done
expect install-one-fails h4 failed "cannot reach the package repository"
installed h4 && fail "h4 is installed though its installer failed"

# ---- 3. host 4 mended: only it changes ----
rm "$work/h4/state/installer-fails"
play install-mended present "$rollout"
for h in h1 h2 h3; do expect install-mended "$h" ok; done
expect install-mended h4 changed
installed h4 || fail "h4 is not installed after its installer was mended"

# ---- 4. nothing left to do ----
for h in "${hosts[@]}"; do before[$h]="$(tree_hash "$h")"; done
play install-again present "$rollout"
for h in "${hosts[@]}"; do
  expect install-again "$h" ok
  [ "$(tree_hash "$h")" = "${before[$h]}" ] || fail "a run with nothing to do changed the sandbox of $h"
done

# ---- 5, 6. uninstall, twice ----
play uninstall absent "$tasks"
for h in "${hosts[@]}"; do
  expect uninstall "$h" changed
  installed "$h" && fail "$h is still installed after state=absent"
  grep -q '^userdel -r tessivar$' "$work/$h/state/calls.log" || fail "the agent's account on $h was not deleted"
done
play uninstall-again absent "$rollout"
for h in "${hosts[@]}"; do expect uninstall-again "$h" ok; done

# ---- no key anywhere Ansible writes ----
for h in "${hosts[@]}"; do
  key="$(tr -d '\n' <"$work/$h/customer.key")"
  if grep -rlF -- "$key" "$work"/*.out "$ANSIBLE_LOG_PATH" >/dev/null 2>&1; then
    fail "the customer key of $h appears in Ansible's output or log"
  fi
done
grep -rlF 'S3CRET-' "$work"/*.out "$ANSIBLE_LOG_PATH" && fail "a test secret appears in Ansible's output or log"
[ -s "$ANSIBLE_LOG_PATH" ] || fail "Ansible wrote no log"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) FAILED; the outputs:"
  for f in "$work"/*.out; do echo "---- $f"; cat "$f"; done
  exit 1
fi
echo "all $run runs did what they should"
