# -*- coding: utf-8 -*-
# The module's argument checks and the qelmin command lines it builds, in Ansible's
# module test style: arguments set through _ANSIBLE_ARGS, exit_json and fail_json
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
from ansible_collections.kelvane.platform.plugins.modules import agent  # noqa: E402

STUB = r"""#!/bin/sh
# Records its arguments and KELVANE_ROOT; `agent status` exits with the status in
# STATE/status (after a successful install or uninstall, the one that reaches), an
# install or uninstall with the status in STATE/command.
state="$(dirname "$0")"
printf '%s|%s\n' "$KELVANE_ROOT" "$*" >>"$state/calls"
if [ "$2" = status ]; then
  echo '{"installed": true, "configured": true}'
  exit "$(cat "$state/status")"
fi
rc="$(cat "$state/command")"
if [ "$rc" = 0 ]; then cat "$state/after" >"$state/status"; fi
echo "qelmin: error: agent $2: the stub failed" >&2
exit "$rc"
"""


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

    def run_module(self, args, status=3, command=0, after=0, check_mode=False):
        self.write("status", str(status))
        self.write("command", str(command))
        self.write("after", str(after))
        args = dict(args, qelmin=args.get("qelmin", self.qelmin))
        if check_mode:
            args["_ansible_check_mode"] = True
        basic._ANSIBLE_ARGS = to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": args}))
        with self.assertRaises(AnsibleExit) as caught:
            agent.main()
        return caught.exception

    def calls(self):
        path = os.path.join(self.dir, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.rstrip("\n") for line in f]

    def test_bad_arguments_fail_before_qelmin_runs(self):
        cases = [
            ({"state": "absent", "customer_key_file": "/k"}, "customer_key_file"),
            ({"state": "absent", "configure": False}, "configure=false"),
            ({"state": "latest"}, "state"),
            ({"root": "relative/root"}, "absolute"),
            ({"qelmin": "/nonexistent/qelmin"}, "not executable"),
            ({"qelmin": "no-such-qelmin-on-path"}, "no-such-qelmin-on-path"),
            ({"preserve_server_key": "perhaps"}, "preserve_server_key"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                exit_ = self.run_module(args)
                self.assertTrue(exit_.failed, exit_.result)
                self.assertIn(text, exit_.result["msg"])
                self.assertEqual(self.calls(), [])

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
                os.remove(os.path.join(self.dir, "calls")) if self.calls() else None
                exit_ = self.run_module(dict(args, root=root), status=before, after=after)
                self.assertFalse(exit_.failed, exit_.result)
                self.assertEqual(exit_.result["changed"], command is not None)
                expected = [root + "|agent status --json"]
                if command:
                    expected += [root + "|" + command, root + "|agent status --json"]
                self.assertEqual(self.calls(), expected)
                self.assertIn("status", exit_.result)

    def test_failures_carry_qelmin_message_and_status_after(self):
        exit_ = self.run_module({"customer_key_file": "/k"}, status=3, command=1)
        self.assertTrue(exit_.failed)
        self.assertEqual(exit_.result["msg"], "qelmin: error: agent install: the stub failed")
        self.assertEqual(exit_.result["rc"], 1)
        self.assertIn("status", exit_.result)
        # A status that cannot be determined (4) fails without running a command.
        os.remove(os.path.join(self.dir, "calls"))
        exit_ = self.run_module({"state": "absent"}, status=4)
        self.assertTrue(exit_.failed)
        self.assertEqual(self.calls(), ["/|agent status --json"])
        # A command that reports success but leaves the agent in the wrong state.
        exit_ = self.run_module({"state": "absent"}, status=0, command=0, after=0)
        self.assertTrue(exit_.failed)
        self.assertIn("not absent afterwards", exit_.result["msg"])

    def test_check_mode_runs_the_dry_run_only(self):
        exit_ = self.run_module({"customer_key_file": "/k"}, status=3, check_mode=True)
        # The stub prints no JSON plan: the task fails with qelmin's message.
        self.assertTrue(exit_.failed)
        self.assertEqual(self.calls()[1], "/|agent install --customer-key-file /k --dry-run --json")
        self.assertEqual(len(self.calls()), 2)


if __name__ == "__main__":
    unittest.main()
