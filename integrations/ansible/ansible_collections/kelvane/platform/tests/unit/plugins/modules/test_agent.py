# -*- coding: utf-8 -*-
# The modules' argument checks, the qelmin command lines they build and what they report
# (changed, warnings, diff), in Ansible's module test style: arguments set through _ANSIBLE_ARGS, exit_json and fail_json
# caught. qelmin is a recording stub script whose `agent status` exit status is set
# per case.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import shutil
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.abspath(os.path.join(HERE, *[os.pardir] * 7)))

from ansible.module_utils import basic  # noqa: E402
from ansible.module_utils.common.text.converters import to_bytes  # noqa: E402
from ansible.module_utils.common import warnings  # noqa: E402
from ansible_collections.kelvane.platform.plugins.modules import agent, agent_info  # noqa: E402

STUB = r"""#!/bin/sh
# Records its arguments and KELVANE_ROOT. `agent status` exits with the status in
# STATE/status and names STATE/config.ini as the configuration file. A dry run prints
# STATE/plan and exits with STATE/dry; any other command exits with the status in
# STATE/command (after a success, `agent status` then gives the one in STATE/after)
# and, when STATE/rewrite exists, first appends a line to STATE/config.ini.
state="$(dirname "$0")"
printf '%s|%s\n' "$KELVANE_ROOT" "$*" >>"$state/calls"
if [ "$2" = status ]; then
  printf '{"installed": true, "configured": true, "configuration_file": {"path": "%s/config.ini"}}\n' "$state"
  exit "$(cat "$state/status")"
fi
case " $* " in
  *" --dry-run "*) cat "$state/plan"; exit "$(cat "$state/dry")" ;;
esac
[ -e "$state/rewrite" ] && echo "rewritten = yes" >>"$state/config.ini"
rc="$(cat "$state/command")"
if [ "$rc" = 0 ]; then cat "$state/after" >"$state/status"; fi
echo "qelmin: error: agent $2: the stub failed" >&2
exit "$rc"
"""

# A dry run's plan: one changed file and one command that it does not run on its copy.
PLAN = {"commands": [{"kind": "not run", "line": "sudo -u tessivar python3 tvr_agent.py --rebuild-metadata"}],
        "files": [{"path": "/m.ini", "before": "a = 1\n", "after": "a = 2\n", "report": "--- /m.ini"}],
        "output": "", "exit_status": 0}


class AnsibleExit(Exception):
    def __init__(self, result, failed):
        super(AnsibleExit, self).__init__(result)
        self.result = result
        self.failed = failed


def exit_json(self, **kwargs):
    raise AnsibleExit(kwargs, False)


def fail_json(self, **kwargs):
    raise AnsibleExit(kwargs, True)


class AgentModuleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.qelmin = os.path.join(self.dir, "qelmin")
        with open(self.qelmin, "w") as f:
            f.write(STUB)
        os.chmod(self.qelmin, stat.S_IRWXU)
        self.patches = [(basic.AnsibleModule, "exit_json", basic.AnsibleModule.exit_json),
                        (basic.AnsibleModule, "fail_json", basic.AnsibleModule.fail_json)]
        basic.AnsibleModule.exit_json = exit_json
        basic.AnsibleModule.fail_json = fail_json

    def tearDown(self):
        for owner, name, original in self.patches:
            setattr(owner, name, original)
        shutil.rmtree(self.dir)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def run_module(self, args, status=3, command=0, after=0, check_mode=False, diff=False, plan=None, dry=0,
                   module=agent):
        self.write("status", str(status))
        self.write("command", str(command))
        self.write("after", str(after))
        self.write("plan", json.dumps(PLAN if plan is None else plan))
        self.write("dry", str(dry))
        args = dict(args, qelmin=args.get("qelmin", self.qelmin))
        if check_mode:
            args["_ansible_check_mode"] = True
        if diff:
            args["_ansible_diff"] = True
        del warnings._global_warnings[:]
        basic._ANSIBLE_ARGS = to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": args}))
        with self.assertRaises(AnsibleExit) as caught:
            module.main()
        caught.exception.warnings = warnings.get_warning_messages()
        return caught.exception

    def calls(self):
        path = os.path.join(self.dir, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.rstrip("\n") for line in f]

    def forget_calls(self):
        if self.calls():
            os.remove(os.path.join(self.dir, "calls"))

    def test_bad_arguments_fail_before_qelmin_runs(self):
        cases = [
            # What an install needs is named by the module's option, not qelmin's.
            ({}, "customer_key_file, input_manifest"),
            ({"state": "present"}, "customer_key_file"),
            ({"state": "latest"}, "state"),
            ({"state": "absent", "root": "relative/root"}, "absolute"),
            ({"state": "absent", "qelmin": "/nonexistent/qelmin"}, "not executable"),
            ({"state": "absent", "qelmin": "no-such-qelmin-on-path"}, "no-such-qelmin-on-path"),
            ({"customer_key_file": "/k", "preserve_server_key": "perhaps"}, "preserve_server_key"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                exit_ = self.run_module(args)
                self.assertTrue(exit_.failed, exit_.result)
                self.assertIn(text, exit_.result["msg"])
                self.assertEqual(self.calls(), [])

    def test_options_of_another_state_are_ignored_with_a_warning(self):
        cases = [
            ({"state": "absent", "customer_key_file": "/k"}, ["customer_key_file"]),
            ({"state": "absent", "input_manifest": "/m", "configure": False, "preserve_server_key": True,
              "refresh": True}, ["input_manifest", "configure", "preserve_server_key", "refresh"]),
            ({"state": "absent", "configure": True}, []),
            ({"customer_key_file": "/k", "configure": False, "refresh": True}, ["refresh"]),
        ]
        for args, ignored in cases:
            with self.subTest(args=args):
                self.forget_calls()
                exit_ = self.run_module(args, status=3 if args.get("state") == "absent" else 1)
                self.assertFalse(exit_.failed, exit_.result)
                self.assertEqual(exit_.result["changed"], False)
                if ignored:
                    self.assertEqual(len(exit_.warnings), 1, exit_.warnings)
                    self.assertTrue(exit_.warnings[0].endswith("ignores " + ", ".join(ignored)), exit_.warnings)
                else:
                    self.assertEqual(list(exit_.warnings), [])
                self.assertEqual(self.calls(), ["/|agent status --json"])

    def test_command_lines_and_idempotence(self):
        # (args, status before, status after, the expected command, or None for no change)
        root = os.path.join(self.dir, "root")
        cases = [
            ({"customer_key_file": "/k"}, 3, 0, "agent install --customer-key-file /k"),
            ({"customer_key_file": "/k"}, 1, 0, "agent install --customer-key-file /k"),
            ({"customer_key_file": "/k"}, 0, 0, None),
            ({"input_manifest": "/m.ini", "preserve_server_key": True}, 3, 0,
             "agent install --input-manifest /m.ini --preserve-server-key"),
            ({"customer_key_file": "/k", "configure": False}, 3, 1, "agent install --customer-key-file /k --no-configure"),
            ({"customer_key_file": "/k", "configure": False}, 1, 1, None),
            ({"state": "absent"}, 0, 3, "agent uninstall"),
            ({"state": "absent"}, 1, 3, "agent uninstall"),
            ({"state": "absent"}, 3, 3, None),
        ]
        for args, before, after, command in cases:
            with self.subTest(args=args, before=before):
                self.forget_calls()
                exit_ = self.run_module(dict(args, root=root), status=before, after=after)
                self.assertFalse(exit_.failed, exit_.result)
                self.assertEqual(exit_.result["changed"], command is not None)
                expected = [root + "|agent status --json"]
                if command:
                    expected += [root + "|" + command, root + "|agent status --json"]
                self.assertEqual(self.calls(), expected)
                self.assertIn("status", exit_.result)
                self.assertNotIn("diff", exit_.result)

    def test_failures_carry_qelmin_message_status_and_whether_the_host_changed(self):
        # A failed install that left the agent's state as it was is unchanged ...
        exit_ = self.run_module({"customer_key_file": "/k"}, status=3, command=1)
        self.assertTrue(exit_.failed)
        self.assertEqual(exit_.result["msg"], "qelmin: error: agent install: the stub failed")
        self.assertEqual(exit_.result["rc"], 1)
        self.assertIs(exit_.result["changed"], False)
        self.assertIn("status", exit_.result)
        # ... one that rewrote the configuration file is changed, though it failed.
        self.write("rewrite", "")
        exit_ = self.run_module({"customer_key_file": "/k"}, status=3, command=1)
        self.assertTrue(exit_.failed)
        self.assertIs(exit_.result["changed"], True)
        os.remove(os.path.join(self.dir, "rewrite"))
        # A status that cannot be determined (4) fails without running a command.
        self.forget_calls()
        exit_ = self.run_module({"state": "absent"}, status=4)
        self.assertTrue(exit_.failed)
        self.assertEqual(self.calls(), ["/|agent status --json"])
        # A command that reports success but leaves the agent in the wrong state.
        exit_ = self.run_module({"state": "absent"}, status=0, command=0, after=0)
        self.assertTrue(exit_.failed)
        self.assertIn("not absent afterwards", exit_.result["msg"])

    def test_check_mode_runs_the_dry_run_only(self):
        exit_ = self.run_module({"customer_key_file": "/k"}, status=3, check_mode=True, diff=True)
        self.assertFalse(exit_.failed, exit_.result)
        self.assertTrue(exit_.result["changed"])
        self.assertEqual(self.calls()[1:], ["/|agent install --customer-key-file /k --dry-run --json"])
        self.assertEqual(exit_.result["diff"][0], {"prepared": "not run: " + PLAN["commands"][0]["line"] + "\n"})
        self.assertEqual(exit_.result["diff"][1]["after"], "a = 2\n")
        # A dry run that prints no plan fails the task with qelmin's message.
        exit_ = self.run_module({"customer_key_file": "/k"}, status=3, check_mode=True, plan="", dry=1)
        self.assertTrue(exit_.failed)
        self.assertEqual(exit_.result["msg"], "qelmin ended with exit status 1")

    def test_a_real_run_with_diff_shows_the_dry_runs_entries(self):
        exit_ = self.run_module({"customer_key_file": "/k"}, status=3, diff=True)
        self.assertFalse(exit_.failed, exit_.result)
        self.assertEqual(self.calls()[1:3], ["/|agent install --customer-key-file /k --dry-run --json",
                                             "/|agent install --customer-key-file /k"])
        self.assertEqual(exit_.result["diff"][0], {"prepared": "ran: " + PLAN["commands"][0]["line"] + "\n"})
        self.assertEqual(exit_.result["diff"][1]["before"], "a = 1\n")
        # A dry run that fails does not stop the real run, which then has no diff.
        exit_ = self.run_module({"customer_key_file": "/k"}, status=3, diff=True, plan="", dry=1)
        self.assertFalse(exit_.failed, exit_.result)
        self.assertTrue(exit_.result["changed"])
        self.assertNotIn("diff", exit_.result)
        # A failed run has no diff: the plan is not what happened.
        exit_ = self.run_module({"customer_key_file": "/k"}, status=3, command=1, diff=True)
        self.assertTrue(exit_.failed)
        self.assertNotIn("diff", exit_.result)

    def test_refresh_runs_only_when_a_file_would_change(self):
        no_change = dict(PLAN, files=[])
        cases = [
            # (status, plan, check mode, the commands after the status, changed)
            (0, no_change, False, ["agent refresh-config --dry-run --json"], False),
            (0, PLAN, True, ["agent refresh-config --dry-run --json"], True),
            (0, PLAN, False, ["agent refresh-config --dry-run --json", "agent refresh-config", "agent status --json"],
             True),
            # Not yet configured: the install configures it, no refresh follows.
            (1, PLAN, False, ["agent install --customer-key-file /k", "agent status --json"], True),
        ]
        for status, plan, check_mode, commands, changed in cases:
            with self.subTest(status=status, files=len(plan["files"]), check_mode=check_mode):
                self.forget_calls()
                exit_ = self.run_module({"customer_key_file": "/k", "refresh": True}, status=status, plan=plan,
                                        check_mode=check_mode)
                self.assertFalse(exit_.failed, exit_.result)
                self.assertEqual(exit_.result["changed"], changed)
                self.assertEqual(self.calls()[1:], ["/|" + c for c in commands])
        # A refresh whose dry run fails fails the task with the dry run's error.
        exit_ = self.run_module({"customer_key_file": "/k", "refresh": True}, status=0, dry=1,
                                plan=dict(PLAN, output="qelmin: error: the portal cannot be read\n", exit_status=1))
        self.assertTrue(exit_.failed)
        self.assertIn("the portal cannot be read", exit_.result["msg"])

    def test_agent_info_returns_the_status_and_never_changes(self):
        for status, check_mode in ((0, False), (3, True), (1, False)):
            with self.subTest(status=status, check_mode=check_mode):
                self.forget_calls()
                exit_ = self.run_module({}, status=status, check_mode=check_mode, module=agent_info)
                self.assertFalse(exit_.failed, exit_.result)
                self.assertIs(exit_.result["changed"], False)
                self.assertTrue(exit_.result["status"]["installed"])
                self.assertEqual(self.calls(), ["/|agent status --json"])
        exit_ = self.run_module({}, status=4, module=agent_info)
        self.assertTrue(exit_.failed)


if __name__ == "__main__":
    unittest.main()
