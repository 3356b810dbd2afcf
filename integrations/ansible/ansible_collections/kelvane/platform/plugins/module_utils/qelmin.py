# -*- coding: utf-8 -*-
# Copyright kelvane developers
# Licensed under the Apache License, Version 2.0 (see LICENSE in the collection)
"""Running qelmin on the managed host for the collection's modules: finding the program,
its agent status, its error messages and a fingerprint of the agent's state."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import json
import os
import re

# Exit statuses of `qelmin agent status`.
INSTALLED_CONFIGURED = 0
INSTALLED_NOT_CONFIGURED = 1
NOT_INSTALLED = 3

# The options that every module of the collection has.
COMMON_ARGUMENT_SPEC = dict(
    root=dict(type="path", default="/"),
    qelmin=dict(type="str", default="qelmin"),
)


def qelmin_error(stderr, stdout, rc):
    """qelmin's own message: its "qelmin: error:" lines, else the last line of its log.
    When it names only a program's exit status (a program whose output qelmin passed
    through, such as the installer), the last line that program printed follows."""
    lines = [line for line in (stderr or "").splitlines() if line.strip()]
    errors = [line for line in lines if line.startswith("qelmin: error:")] or lines[-1:]
    output = [line.strip() for line in (stdout or "").splitlines() if line.strip()]
    message = "\n".join(errors)
    if output and re.search(r"ended with exit status \d+$", message):
        message += "\nits last output: " + output[-1]
    return message or "qelmin ended with exit status %d" % rc


def file_digest(path):
    """SHA-256 of a regular file's content, or None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except (IOError, OSError):
        return None


class Qelmin(object):
    """qelmin on the managed host, run under the module's root."""

    def __init__(self, module):
        self.module = module
        if not os.path.isabs(module.params["root"]):
            module.fail_json(msg="root must be an absolute path, not %s" % module.params["root"])
        program = module.params["qelmin"]
        if "/" in program:
            if not os.access(program, os.X_OK):
                module.fail_json(msg="qelmin program %s is not executable" % program)
            self.program = program
        else:
            self.program = module.get_bin_path(program, required=True)
        self.environ = {"KELVANE_ROOT": module.params["root"]}

    def run(self, args):
        argv = [self.program] + args
        rc, out, err = self.module.run_command(argv, environ_update=self.environ)
        return argv, rc, out, err

    def status(self, **fail_extra):
        """`agent status --json`: its exit status and facts. A state that cannot be
        determined fails the task with qelmin's message."""
        argv, rc, out, err = self.run(["agent", "status", "--json"])
        if rc not in (INSTALLED_CONFIGURED, INSTALLED_NOT_CONFIGURED, NOT_INSTALLED):
            self.module.fail_json(msg=qelmin_error(err, out, rc), rc=rc, stdout=out, stderr=err, command=argv,
                                  **fail_extra)
        try:
            facts = json.loads(out)
            problem = None if isinstance(facts, dict) else "it printed a %s" % type(facts).__name__
        except ValueError as e:
            problem = str(e)
        if problem:
            self.module.fail_json(msg="qelmin agent status --json printed no JSON object: %s" % problem,
                                  rc=rc, stdout=out, stderr=err, command=argv, **fail_extra)
        return rc, facts


def fingerprint(status_rc, facts):
    """What the host's agent state is made of, to tell whether a command changed it even
    when it failed: the status and the content of the two files it names."""
    files = {}
    for key in ("configuration_file", "manifest_file"):
        entry = facts.get(key)
        if isinstance(entry, dict) and entry.get("path"):
            files[key] = file_digest(entry["path"])
    return json.dumps([status_rc, facts, files], sort_keys=True)
