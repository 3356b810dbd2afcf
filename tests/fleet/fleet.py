#!/usr/bin/python3
"""The kelvane.platform roll-out over real SSH on a fleet of managed hosts made here.

Each host is a network namespace on a bridge that the test creates, with its own sshd
(key only, its own host key), its own sandbox root laid out as scripts/demo lays it out,
its own recording stubs and its own customer key. The whole bed lives in private
namespaces of its own (network, mount, PID): the controller's network namespace holds
the bridge, so no address, link or rule of the machine's own network is touched, and
when the test ends, however it ends, the kernel takes every namespace, link and process
with it. The test also removes them itself, one by one, and checks that none is left.

  fleet.py --qelmin QELMIN --repo REPO [--hosts N] [--mode test|measure] [--pipelining 0|1]

test (the suite's, 8 to 12 hosts): check mode with diff (no root changes), a real run
in which one host's installer fails (the roll-out stops after its batch, naming the hosts
never tried), one host partitioned mid-run (nftables), one host whose sshd is killed
mid-run, a rerun after healing that converges, a rerun that changes nothing, a refresh
after the platform's values changed on one host, state absent and its rerun; the customer keys never in Ansible's output.
measure (scripts/fleet N): check, install, rerun, absent, with the wall time of each
phase, and the per-host cost of the module against `ansible -m ansible.builtin.command
-a true` on the same hosts. Exit status 77: the bed cannot be made here (the reason is printed).
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
INNER = "KELVANE_FLEET_INNER"
SUBNET = "10.77"  # addresses inside the test's own namespaces only


def skip(reason):
    print("SKIPPED: the fleet test cannot run here: %s" % reason)
    sys.exit(SKIP)


def run(argv, check=True, **kwargs):
    return subprocess.run(argv, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, **kwargs)


def outer(args):
    """Re-runs this script as PID 1 of new network, mount and PID namespaces."""
    for program in ("unshare", "ip", "nft", "ssh", "ssh-keygen", "ansible-playbook", "/usr/sbin/sshd"):
        if not shutil.which(program):
            skip("%s is not installed (scripts/setup ansible)" % program)
    probe = run(["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "true"], check=False)
    if probe.returncode != 0:
        skip("no network namespace can be made: %s" % probe.stdout.strip())
    env = dict(os.environ, **{INNER: "1"})
    # This process becomes unshare, whose --kill-child ends the bed's PID 1 when it ends,
    # however it ends; the kernel then ends every process of the PID namespace.
    sys.stdout.flush()
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child",
                           "--propagation", "private", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)


class Host(object):
    def __init__(self, bed, index):
        self.index = index
        self.name = "h%03d" % index
        self.address = "%s.%d.%d" % (SUBNET, 1 + index // 250, 1 + index % 250)
        self.dir = os.path.join(bed.work, self.name)
        self.root = os.path.join(self.dir, "root")
        self.state = os.path.join(self.dir, "state")
        self.key_file = os.path.join(self.dir, "customer.key")
        self.pid_file = os.path.join(self.dir, "sshd.pid")
        self.config = os.path.join(self.dir, "sshd_config")
        self.env = {}

    def marker(self, name):
        return os.path.join(self.state, name)

    def installed(self):
        return os.path.exists(os.path.join(self.state, "rpm-installed"))

    def tree_hash(self):
        """The whole sandbox: paths, modes, owners, link targets, contents."""
        h = hashlib.sha256()
        for top in (self.root, self.state):
            for base, dirs, files in sorted(os.walk(top)):
                dirs.sort()
                for name in sorted(dirs + files):
                    path = os.path.join(base, name)
                    if name == "calls.log" or name.endswith(".taken"):
                        continue
                    st = os.lstat(path)
                    h.update(("%s %o %d %d\n" % (path, st.st_mode, st.st_uid, st.st_gid)).encode())
                    if os.path.islink(path):
                        h.update(os.readlink(path).encode())
                    elif os.path.isfile(path):
                        with open(path, "rb") as f:
                            h.update(f.read())
        return h.hexdigest()

    def calls(self):
        try:
            with open(os.path.join(self.state, "calls.log")) as f:
                return f.read().splitlines()
        except IOError:
            return []


class Bed(object):
    """The controller (this namespace), the bridge, and the hosts."""

    def __init__(self, args):
        self.args = args
        self.repo = os.path.abspath(args.repo)
        self.qelmin = os.path.abspath(args.qelmin)
        self.work = tempfile.mkdtemp(prefix="kelvane-fleet.")
        self.mounted = not args.keep
        if self.mounted:
            # The work directory is a tmpfs of this mount namespace's own: whatever the run
            # leaves there goes with the namespace. Only this directory is covered, not the
            # system's temporary directory, where the clone or the build may lie.
            run(["mount", "-t", "tmpfs", "-o", "mode=0700", "kelvane-fleet-work", self.work])
        # What the programs of the run put in a temporary directory stays inside it too.
        os.makedirs(os.path.join(self.work, "tmp"), mode=0o700)
        os.environ["TMPDIR"] = os.path.join(self.work, "tmp")
        tempfile.tempdir = os.environ["TMPDIR"]
        self.hosts = [Host(self, i) for i in range(1, args.hosts + 1)]
        self.record = os.path.join(self.work, "record.jsonl")
        self.runs = 0
        self.failures = []
        self.made_namespaces = []

    def fail(self, text):
        print("FAILED: " + text)
        self.failures.append(text)

    # ---- building ----
    def build(self):
        # This mount namespace is private: /run is our own, for ip netns and sshd.
        run(["mount", "-t", "tmpfs", "-o", "mode=0755", "kelvane-fleet", "/run"])
        os.makedirs("/run/netns")
        os.makedirs("/run/sshd", mode=0o755)
        run(["ip", "link", "set", "lo", "up"])
        run(["ip", "link", "add", "kvbr0", "type", "bridge"])
        run(["ip", "addr", "add", "%s.0.1/16" % SUBNET, "dev", "kvbr0"])
        run(["ip", "link", "set", "kvbr0", "up"])
        self.client_key = os.path.join(self.work, "controller_key")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet controller", "-f", self.client_key])
        known = []
        for host in self.hosts:
            known.append(self.build_host(host))
        self.known_hosts = os.path.join(self.work, "known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write("".join(known))
        for host in self.hosts:
            self.start_sshd(host)
        self.write_inventory()

    def build_host(self, host):
        ns = host.name
        run(["ip", "netns", "add", ns])
        self.made_namespaces.append(ns)
        veth = "kv%s" % host.name
        run(["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns])
        run(["ip", "link", "set", veth, "master", "kvbr0", "up"])
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", host.address + "/16", "dev", "eth0"],
                    ["ip", "link", "set", "eth0", "up"]):
            run(["ip", "netns", "exec", ns] + cmd)
        for d in (host.root, host.state, os.path.join(host.dir, "bin")):
            os.makedirs(d)
        stubs = os.path.join(self.repo, "examples", "sandbox", "stubs")
        for name in os.listdir(stubs):
            shutil.copy2(os.path.join(stubs, name), os.path.join(host.dir, "bin", name))
        os.symlink(self.qelmin, os.path.join(host.dir, "bin", "qelmin"))
        shown = json.loads(run([self.qelmin, "platform", "show"], env=dict(os.environ, KELVANE_ROOT=host.root)).stdout)
        toolkit = shown["toolkit"]
        template = toolkit["TESSIVAR_TEMPLATE_FILE"]
        for d in (os.path.dirname(template), "etc/kelvane", "etc/nginx/certs", "var/lib/kelvane"):
            os.makedirs(os.path.join(host.root, d), exist_ok=True)
        sandbox = os.path.join(self.repo, "examples", "sandbox")
        shutil.copy(os.path.join(sandbox, "template.ini"), template)
        shutil.copy(os.path.join(sandbox, "portal_cache.json"), os.path.join(host.root, "var/lib/kelvane/portal_cache.json"))
        for marker in ("etc/kelvane/enterprise", "etc/kelvane/nimbrel"):
            open(os.path.join(host.root, marker), "w").close()
        with open(os.path.join(host.root, "etc/nginx/certs/kelvane.crt"), "w") as f:
            f.write("test certificate\n")
        # The marked test secret, different per host; it lives only in the host's key file.
        fd = os.open(host.key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("S3CRET-fleet-%s-%s\n" % (host.name, os.urandom(6).hex()))
        host.env = {
            "PATH": os.path.join(host.dir, "bin") + ":/usr/local/bin:/usr/bin:/bin",
            "KELVANE_DEMO_STATE": host.state,
            "KELVANE_DEMO_MANIFEST": toolkit["TESSIVAR_USER_CONFIG_FILE"],
            "KELVANE_DEMO_CONFIG": toolkit["TESSIVAR_CONFIG_FILE"],
            "KELVANE_DEMO_AGENT_PY": toolkit["TVR_AGENT_PY"],
            "KELVANE_DEMO_AGENT_SOURCE": os.path.join(sandbox, "tvr_agent.py"),
            "KELVANE_DEMO_AGENT_INSTALLER": os.path.join(self.repo, "tests", "fleet", "installer.sh"),
            "KELVANE_FLEET_DEMO_INSTALLER": os.path.join(sandbox, "installer.sh"),
        }
        host_key = os.path.join(host.dir, "ssh_host_ed25519_key")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", host.name, "-f", host_key])
        with open(host.config, "w") as f:
            f.write("\n".join([
                "ListenAddress %s:22" % host.address,
                "HostKey %s" % host_key,
                "PidFile %s" % host.pid_file,
                "AuthorizedKeysFile %s.pub" % self.client_key,
                "PermitRootLogin prohibit-password",
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                "StrictModes no",  # the work directory lies in the shared temporary directory
                "ClientAliveInterval 5",
                "ClientAliveCountMax 3",
                "MaxStartups 200",
                "MaxSessions 100",
                "Subsystem sftp internal-sftp",
                "LogLevel ERROR",
                ""]))
        with open(host_key + ".pub") as f:
            return "%s %s\n" % (host.address, " ".join(f.read().split()[:2]))

    def start_sshd(self, host):
        """sshd daemonizes once it listens and writes its PID file after that."""
        if os.path.exists(host.pid_file):
            os.remove(host.pid_file)
        run(["ip", "netns", "exec", host.name, "/usr/sbin/sshd", "-f", host.config,
             "-E", os.path.join(host.dir, "sshd.log")])
        deadline = time.time() + 30
        while not (os.path.exists(host.pid_file) and os.path.getsize(host.pid_file) > 0):
            if time.time() > deadline:
                raise RuntimeError("sshd of %s did not start: %s" % (host.name, open(os.path.join(host.dir, "sshd.log")).read()))
            time.sleep(0.01)

    def write_inventory(self):
        self.inventory = os.path.join(self.work, "inventory.json")
        common = ("-F /dev/null -o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes"
                  % self.known_hosts)
        hosts = {}
        for host in self.hosts:
            hosts[host.name] = {"ansible_host": host.address, "kelvane_root": host.root,
                                "kelvane_customer_key_file": host.key_file, "kelvane_environment": host.env}
        inventory = {"kelvane": {"hosts": hosts, "vars": {
            "ansible_connection": "ssh", "ansible_user": "root",
            "ansible_ssh_private_key_file": self.client_key, "ansible_ssh_common_args": common,
            "ansible_python_interpreter": "/usr/bin/python3"}}}
        with open(self.inventory, "w") as f:
            json.dump(inventory, f)
        self.site = os.path.join(self.work, "site.yml")
        with open(self.site, "w") as f:
            f.write("- name: The roll-out\n  ansible.builtin.import_playbook: kelvane.platform.rollout\n")

    def environment(self):
        env = dict(os.environ)
        env.pop(INNER, None)
        env.update({
            "ANSIBLE_COLLECTIONS_PATH": os.path.join(self.repo, "integrations", "ansible"),
            "ANSIBLE_HOME": os.path.join(self.work, "ansible-home"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.work, "ansible-local"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(self.work, "ansible-remote"),
            "ANSIBLE_SSH_CONTROL_PATH_DIR": os.path.join(self.work, "cp"),
            "ANSIBLE_SSH_ARGS": "-C -o ControlMaster=auto -o ControlPersist=60s",
            "ANSIBLE_PIPELINING": str(self.args.pipelining),
            "ANSIBLE_LOG_PATH": os.path.join(self.work, "ansible.log"),
            "ANSIBLE_CALLBACK_PLUGINS": os.path.join(self.repo, "tests", "fleet", "callback_plugins"),
            "ANSIBLE_CALLBACKS_ENABLED": "fleet_record",
            "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORCE_COLOR": "0", "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_HOST_KEY_CHECKING": "1",
            "FLEET_RECORD": self.record,
        })
        return env

    # ---- running ----
    def play(self, name, state, extra=(), playbook=None):
        """ansible-playbook with the roll-out (or `playbook`); returns its Run."""
        self.runs += 1
        if os.path.exists(self.record):
            os.remove(self.record)
        argv = ["ansible-playbook", "-i", self.inventory, "-f", str(min(self.args.hosts, 50)),
                "-e", "kelvane_agent_state=%s" % state] + list(extra) + [playbook or self.site]
        started = time.time()
        proc = subprocess.run(argv, env=self.environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, timeout=1800)
        seconds = time.time() - started
        with open(os.path.join(self.work, "%02d-%s.out" % (self.runs, name)), "w") as f:
            f.write(proc.stdout)
        results, recap = [], {}
        if os.path.exists(self.record):
            with open(self.record) as f:
                for line in f:
                    entry = json.loads(line)
                    if "recap" in entry:
                        recap = entry["recap"]
                    else:
                        results.append(entry)
        print("== %d. %s: exit status %d, %.1f s" % (self.runs, name, proc.returncode, seconds))
        return Run(self, name, proc.returncode, proc.stdout, results, recap, seconds)

    # ---- tearing down ----
    def teardown(self):
        """Removes what the bed made, one by one: the SSH masters, the sshd processes, the
        namespaces and their links, the bridge; then checks that none is left."""
        cp = os.path.join(self.work, "cp")
        for host in self.hosts:
            subprocess.run(["ssh", "-F", "/dev/null", "-o", "ControlPath=%s/%%C" % cp, "-O", "exit",
                            "root@" + host.address], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for ns in self.made_namespaces:
            pids = run(["ip", "netns", "pids", ns], check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except (OSError, ValueError):
                    pass
        for ns in self.made_namespaces:
            # The link first: a namespace's own teardown by the kernel is deferred.
            run(["ip", "link", "delete", "kv" + ns], check=False)
            run(["ip", "netns", "delete", ns], check=False)
        run(["ip", "link", "delete", "kvbr0"], check=False)
        left = run(["ip", "netns", "list"], check=False).stdout.strip()
        links = [line for line in run(["ip", "-o", "link"], check=False).stdout.splitlines()
                 if not re.match(r"^\d+: lo:", line)]
        if left or links:
            self.fail("left after the teardown: namespaces %r, links %r" % (left, links))
        # Every process of this PID namespace but this one has ended (or is a zombie we reap).
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG) == (0, 0):
                    break
            except ChildProcessError:
                break
        others = [p for p in os.listdir("/proc") if p.isdigit() and int(p) != os.getpid()]
        alive = []
        for p in others:
            try:
                with open("/proc/%s/stat" % p) as f:
                    if f.read().split(")")[-1].split()[0] != "Z":
                        alive.append(p)
            except IOError:
                pass
        if alive:
            self.fail("processes left after the teardown: %s" % ", ".join(
                "%s (%s)" % (p, open("/proc/%s/comm" % p).read().strip()) for p in alive))


class Run(object):
    def __init__(self, bed, name, rc, output, results, recap, seconds):
        self.bed, self.name, self.rc, self.output = bed, name, rc, output
        self.results, self.recap, self.seconds = results, recap, seconds

    def agent_results(self, host):
        return [r for r in self.results if r["host"] == host.name and r["task"].startswith("The agent is ")]

    def verdict(self, host):
        """changed, ok, failed, unreachable or untried: the host's agent task."""
        results = self.agent_results(host)
        if not results:
            return "untried"
        r = results[-1]
        if r["outcome"] == "unreachable" or r["result"].get("unreachable"):
            return "unreachable"
        if r["outcome"] in ("failed", "ignored"):
            return "failed"
        return "changed" if r["result"].get("changed") else "ok"

    def expect(self, host, want, text=None):
        """`want` may be "lost": unreachable, or failed because the connection broke (so
        without pipelining, when the link drops between the steps of a task)."""
        got = self.verdict(host)
        if want == "lost" and got in ("unreachable", "failed"):
            if "status" in self.agent_results(host)[-1]["result"]:
                self.bed.fail("run %s: %s failed with the module's report, not a lost connection" % (self.name, host.name))
            want = got
            reports = [r["result"].get("msg", "") for r in self.results
                       if r["host"] == host.name and r["task"] == "The agent's state after the task"]
            if not reports or "; read back: " not in reports[-1]:
                self.bed.fail("run %s: the report of %s does not say what it read back: %r" % (self.name, host.name, reports))
        if got != want:
            self.bed.fail("run %s: %s %s, expected %s" % (self.name, host.name, got, want))
            return
        if want in ("failed", "unreachable"):
            recap = self.recap.get(host.name, {})
            if not recap.get("failures"):
                self.bed.fail("run %s: %s is not failed in the recap: %r" % (self.name, host.name, recap))
        if text:
            msg = self.agent_results(host)[-1]["result"].get("msg") or ""
            if text not in msg:
                self.bed.fail("run %s: the message of %s does not hold %r: %r" % (self.name, host.name, text, msg))

    def expect_stop(self, lost, never):
        stops = [r for r in self.results if r["task"].startswith("The roll-out stops") and r["outcome"] == "ok"]
        if not stops:
            self.bed.fail("run %s: the roll-out did not report its stop" % self.name)
            return
        msg = stops[-1]["result"].get("msg", "")
        if "(%s)" % ", ".join(h.name for h in lost) not in msg:
            self.bed.fail("run %s: the stop does not name %s: %r" % (self.name, [h.name for h in lost], msg))
        tail = "Never tried: %s." % (", ".join(h.name for h in never) or "none")
        if not msg.endswith(tail):
            self.bed.fail("run %s: the stop does not end with %r: %r" % (self.name, tail, msg))
        if self.rc == 0:
            self.bed.fail("run %s: ansible-playbook ended with 0 although hosts failed" % self.name)

    def expect_clean(self):
        if self.rc != 0:
            self.bed.fail("run %s: ansible-playbook ended with %d" % (self.name, self.rc))
        if "[WARNING]" in self.output:
            self.bed.fail("run %s: warnings: %s" % (self.name, [l for l in self.output.splitlines() if "[WARNING]" in l]))


def test(bed):
    hosts = bed.hosts
    n = len(hosts)
    if n < 8:
        raise SystemExit("the test needs at least 8 hosts")
    failing, cut, killed = hosts[3], hosts[5], hosts[7]  # with batches of one: batches 4, 6 and 8

    before = dict((h.name, h.tree_hash()) for h in hosts)
    calls = dict((h.name, len(h.calls())) for h in hosts)
    r = bed.play("check-diff", "present", ["--check", "--diff"])
    r.expect_clean()
    for h in hosts:
        r.expect(h, "changed")
        if h.tree_hash() != before[h.name]:
            bed.fail("check mode changed the sandbox of %s" % h.name)
        if any(not re.match(r"^(rpm -q|wget) ", c) for c in h.calls()[calls[h.name]:]):
            bed.fail("check mode ran a host-changing program on %s" % h.name)
        if ("+++ after: %s/opt/kelvane/tessivar/manifest.ini" % h.root) not in r.output:
            bed.fail("no diff of %s's manifest in the check-mode output" % h.name)
    if re.search(r"^ok: \[\w+\] => \{\s*\"msg\": \"would change: True, now installed: False", r.output, re.M) is None:
        bed.fail("the check-mode report does not say what would change")

    # The installer of batch 4 fails: the roll-out stops after that batch.
    # The real run has the same diff as check mode; a failed install that wrote the
    # manifest is a change.
    open(failing.marker("installer-fails"), "w").close()
    r = bed.play("install-one-fails", "present", ["--diff"])
    for h in hosts[:3]:
        r.expect(h, "changed")
        if ("+++ after: %s/opt/kelvane/tessivar/manifest.ini" % h.root) not in r.output:
            bed.fail("no diff of %s's manifest in the real run's output" % h.name)
    if not re.search(r"^ran: bash .*--customer-key <customer-key>$", r.output, re.M):
        bed.fail("the real run's diff does not list the installer, key masked, among the commands it ran")
    r.expect(failing, "failed", "cannot reach the package repository")
    if r.agent_results(failing)[-1]["result"].get("changed") is not True:
        bed.fail("the failed install of %s, which wrote its manifest, is not changed" % failing.name)
    for h in hosts[4:]:
        r.expect(h, "untried")
        if h.installed():
            bed.fail("%s, never tried, is installed" % h.name)
    r.expect_stop([failing], hosts[4:])
    if failing.installed():
        bed.fail("%s is installed though its installer failed" % failing.name)
    os.remove(failing.marker("installer-fails"))

    # The link of batch 6 is cut while its installer runs: unreachable, which stops the
    # roll-out as a failure does, within the keepalives' bound.
    open(cut.marker("installer-partitions"), "w").close()
    r = bed.play("partitioned", "present")
    for h in hosts[:3]:
        r.expect(h, "ok")
    for h in (failing, hosts[4]):
        r.expect(h, "changed")
    r.expect(cut, "lost")
    for h in hosts[6:]:
        r.expect(h, "untried")
    r.expect_stop([cut], hosts[6:])
    if r.seconds > 150:
        bed.fail("the partitioned run took %.0f s: the keepalives did not bound it" % r.seconds)
    run(["ip", "netns", "exec", cut.name, "nft", "delete", "table", "inet", "kelvane_fleet"])

    # The sshd of batch 8 is killed while its installer runs.
    open(killed.marker("installer-kills-sshd"), "w").close()
    r = bed.play("sshd-killed", "present")
    r.expect(cut, "ok" if cut.installed() else "changed")
    r.expect(hosts[6], "changed")
    r.expect(killed, "lost")
    for h in hosts[8:]:
        r.expect(h, "untried")
    r.expect_stop([killed], hosts[8:])
    bed.start_sshd(killed)

    # Healed: one rerun converges, with nothing torn.
    r = bed.play("converge", "present")
    r.expect_clean()
    for h in hosts:
        if r.verdict(h) not in ("ok", "changed"):
            bed.fail("run converge: %s %s" % (h.name, r.verdict(h)))
        status = bed_status(bed, h)
        if not (status.get("installed") and status.get("configured")) or status.get("problems"):
            bed.fail("after the converging run %s is %r" % (h.name, status))
    before = dict((h.name, h.tree_hash()) for h in hosts)
    r = bed.play("rerun", "present")
    r.expect_clean()
    for h in hosts:
        r.expect(h, "ok")
        if h.tree_hash() != before[h.name]:
            bed.fail("a run with nothing to do changed the sandbox of %s" % h.name)

    # The platform's values change on one host: refresh re-applies its configuration
    # there only, and a second refresh finds nothing to do.
    cache = os.path.join(hosts[0].root, "var/lib/kelvane/portal_cache.json")
    with open(cache) as f:
        portal = json.load(f)
    portal["account_id"] = portal["account_id"] + 1
    with open(cache, "w") as f:
        json.dump(portal, f)
    for name, changed in (("refresh", [hosts[0]]), ("refresh-again", [])):
        r = bed.play(name, "present", ["-e", "kelvane_refresh=true"])
        r.expect_clean()
        for h in hosts:
            r.expect(h, "changed" if h in changed else "ok")
    with open(os.path.join(hosts[0].root, "opt/kelvane/tessivar/manifest.ini")) as f:
        if "account_id = %d" % portal["account_id"] not in f.read():
            bed.fail("the refresh did not bring the new account ID into the manifest of %s" % hosts[0].name)

    r = bed.play("absent", "absent")
    r.expect_clean()
    for h in hosts:
        r.expect(h, "changed")
        if h.installed():
            bed.fail("%s is still installed after state=absent" % h.name)
    r = bed.play("absent-again", "absent")
    r.expect_clean()
    for h in hosts:
        r.expect(h, "ok")

    outputs = [open(os.path.join(bed.work, f)).read() for f in sorted(os.listdir(bed.work)) if f.endswith(".out")]
    outputs.append(open(os.path.join(bed.work, "ansible.log")).read())
    for h in hosts:
        with open(h.key_file) as f:
            key = f.read().strip()
        if any(key in text for text in outputs):
            bed.fail("the customer key of %s appears in Ansible's output or log" % h.name)
    if any("S3CRET-" in text for text in outputs):
        bed.fail("a test secret appears in Ansible's output or log")


def bed_status(bed, host):
    env = dict(os.environ, KELVANE_ROOT=host.root, **host.env)
    out = subprocess.run([bed.qelmin, "agent", "status", "--json"], env=env, stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    try:
        return json.loads(out)
    except ValueError:
        return {}


def measure(bed):
    """Wall time per phase and per host; the module's per-host cost against the engine's floor."""
    rows = []
    for name, state, extra in (("check --diff", "present", ["--check", "--diff"]), ("install", "present", []),
                               ("rerun", "present", [])):
        rows.append(measured_phase(bed, name, state, extra))
    # The module on the rerun that changes nothing, all hosts in one batch, against the
    # engine's own floor: ansible.builtin.command true on the same hosts, same forks.
    plays = {
        "floor": "    - name: Nothing\n      ansible.builtin.command: 'true'\n      changed_when: false\n",
        "module": "    - name: The agent is present\n      kelvane.platform.agent:\n"
                  "        customer_key_file: '{{ kelvane_customer_key_file }}'\n        root: '{{ kelvane_root }}'\n",
    }
    best = {}
    for name, task in plays.items():
        path = os.path.join(bed.work, name + ".yml")
        with open(path, "w") as f:
            f.write("- name: %s\n  hosts: kelvane\n  gather_facts: false\n"
                    "  environment: '{{ kelvane_environment }}'\n  tasks:\n%s" % (name, task))
        best[name] = min(bed.play(name, "present", playbook=path).seconds for _ in range(3))
    for name, state, extra in (("absent", "absent", []), ("absent again", "absent", [])):
        rows.append(measured_phase(bed, name, state, extra))
    n = len(bed.hosts)
    print("")
    print("hosts: %d, pipelining: %s, forks: %d, batches: 1, then 10 %%" % (n, bed.args.pipelining, min(n, 50)))
    print("| phase | wall s | per host s | hosts |")
    print("|---|---|---|---|")
    for name, seconds, counts in rows:
        print("| %s | %.1f | %.2f | %s |" % (name, seconds, seconds / n,
                                             ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    print("")
    print("one batch of all hosts, best of 3: ansible.builtin.command true %.2f s (%.3f s per host), "
          "kelvane.platform.agent, nothing to change, %.2f s (%.3f s per host): %.2fx"
          % (best["floor"], best["floor"] / n, best["module"], best["module"] / n, best["module"] / best["floor"]))


def measured_phase(bed, name, state, extra):
    r = bed.play(name, state, extra)
    counts = {}
    for h in bed.hosts:
        counts[r.verdict(h)] = counts.get(r.verdict(h), 0) + 1
    if r.rc != 0:
        bed.fail("phase %s ended with %d" % (name, r.rc))
    return name, r.seconds, counts


def inner(args):
    bed = Bed(args)
    try:
        bed.build()
        if args.mode == "test":
            test(bed)
        else:
            measure(bed)
    except Exception as e:  # the outputs below tell what happened
        bed.fail("the bed broke: %s: %s" % (type(e).__name__, e))
    finally:
        bed.teardown()
        if bed.failures and args.mode == "test":
            for f in sorted(os.listdir(bed.work)):
                if f.endswith(".out"):
                    print("---- " + f)
                    print(open(os.path.join(bed.work, f)).read())
        if args.keep:
            print("kept: " + bed.work)
        else:
            shutil.rmtree(bed.work, ignore_errors=True)
            if bed.mounted:
                run(["umount", bed.work], check=False)
            try:
                os.rmdir(bed.work)
            except OSError:
                pass
    if bed.failures:
        print("%d check(s) FAILED" % len(bed.failures))
        return 1
    print("all %d runs over SSH on %d hosts did what they should" % (bed.runs, len(bed.hosts)))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qelmin", required=True)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--hosts", type=int, default=10)
    parser.add_argument("--mode", choices=["test", "measure"], default="test")
    parser.add_argument("--pipelining", type=int, choices=[0, 1], default=1)
    parser.add_argument("--keep", action="store_true", help="keep the work directory (outputs, logs)")
    args = parser.parse_args()
    if os.environ.get(INNER) != "1":
        return outer(args)
    return inner(args)


if __name__ == "__main__":
    sys.exit(main())
