# -*- coding: utf-8 -*-
# The fleet test's record of a run: one JSON line per task result and one with the
# recap, in the file named by FLEET_RECORD. Enabled only by the test.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import time

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = r"""
name: fleet_record
type: notification
short_description: Records task results and the recap as JSON lines for the fleet test
description:
  - Writes one JSON line per task result and one for the recap to the file in C(FLEET_RECORD).
requirements:
  - enabled in callbacks_enabled
"""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "notification"
    CALLBACK_NAME = "fleet_record"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.out = open(os.environ["FLEET_RECORD"], "a")

    def write(self, entry):
        entry["time"] = time.time()
        self.out.write(json.dumps(entry, default=str) + "\n")
        self.out.flush()

    def result(self, outcome, result):
        keep = ("msg", "changed", "failed", "unreachable", "status", "diff", "rc", "skipped", "ansible_facts")
        self.write({"host": result._host.get_name(), "task": result._task.get_name(), "outcome": outcome,
                    "result": dict((k, v) for k, v in result._result.items() if k in keep)})

    def v2_runner_on_ok(self, result):
        self.result("ok", result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self.result("ignored" if ignore_errors else "failed", result)

    def v2_runner_on_unreachable(self, result):
        self.result("unreachable", result)

    def v2_runner_on_skipped(self, result):
        self.result("skipped", result)

    def v2_playbook_on_stats(self, stats):
        self.write({"recap": dict((h, stats.summarize(h)) for h in sorted(stats.processed))})
