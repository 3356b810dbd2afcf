#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright kelvane developers
# Licensed under the Apache License, Version 2.0 (see LICENSE in the collection)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: agent
short_description: Install, configure or uninstall the tessivar monitoring agent with qelmin
version_added: "1.0.0"
description:
  - Drives C(qelmin) on the managed host. It reads C(qelmin agent status --json) first, so a
    host already in the requested state is left alone and reported unchanged.
  - In check mode the command runs with C(--dry-run --json) on qelmin's private copy of the
    agent's files; nothing on the host changes. With C(--diff), every file the command would
    change is returned as one before/after entry, secret values masked as the dry run masks them.
  - The customer key is read by qelmin from O(customer_key_file) on the managed host, so it never
    passes through the module's arguments, results or logs.
options:
  state:
    description:
      - V(present) installs the agent (and configures it unless O(configure=false)).
      - V(absent) uninstalls it.
    type: str
    choices: [present, absent]
    default: present
  customer_key_file:
    description:
      - File on the managed host holding the customer key alone. Given to qelmin as
        C(--customer-key-file). Needed by an install unless O(input_manifest) holds the key.
    type: path
  input_manifest:
    description:
      - INI manifest on the managed host to start from instead of the template (C(--input-manifest)).
    type: path
  configure:
    description:
      - Configure the agent after installing it. V(false) installs without configuring
        (C(--no-configure)), preparing the machine for cloning; an installed agent then counts as present.
    type: bool
    default: true
  preserve_server_key:
    description:
      - Keep the server key of the manifest (C(--preserve-server-key)).
    type: bool
    default: false
  root:
    description:
      - Root directory qelmin works under (C(KELVANE_ROOT)).
    type: path
    default: /
  qelmin:
    description:
      - The qelmin program; a bare name is looked up on the managed host's E(PATH).
    type: str
    default: qelmin
notes:
  - Supports check mode and diff mode.
author:
  - kelvane developers
"""

EXAMPLES = r"""
- name: Install and configure the agent
  kelvane.platform.agent:
    state: present
    customer_key_file: /etc/kelvane/customer.key

- name: Uninstall the agent
  kelvane.platform.agent:
    state: absent
"""

RETURN = r"""
status:
  description: The output of C(qelmin agent status --json) after the task (in check mode, the unchanged state).
  returned: always
  type: dict
command:
  description: The qelmin command line that was run (in check mode, the dry run's). Absent when nothing was to be done.
  returned: when a command ran
  type: list
  elements: str
plan:
  description: In check mode, the dry run's command lines, in order, each with its kind
    (V(ran on the copy), V(not run), V(query)); the customer key shown as C(<customer-key>).
  returned: in check mode, when a command would run
  type: list
  elements: dict
rc:
  description: The exit status of the command.
  returned: when a command ran
  type: int
stdout:
  description: What the command printed on standard output.
  returned: when a command ran
  type: str
stderr:
  description: What the command printed on standard error (its log).
  returned: when a command ran
  type: str
"""

import json
import os
import re

from ansible.module_utils.basic import AnsibleModule

# Exit statuses of `qelmin agent status`.
INSTALLED_CONFIGURED = 0
INSTALLED_NOT_CONFIGURED = 1
NOT_INSTALLED = 3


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


class Qelmin(object):
    def __init__(self, module):
        self.module = module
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

    def status(self):
        argv, rc, out, err = self.run(["agent", "status", "--json"])
        if rc not in (INSTALLED_CONFIGURED, INSTALLED_NOT_CONFIGURED, NOT_INSTALLED):
            self.module.fail_json(msg=qelmin_error(err, out, rc), rc=rc, stdout=out, stderr=err, command=argv)
        try:
            facts = json.loads(out)
        except ValueError as e:
            self.module.fail_json(msg="qelmin agent status --json printed no JSON object: %s" % e,
                                  rc=rc, stdout=out, stderr=err, command=argv)
        return rc, facts


def command_for(params):
    if params["state"] == "absent":
        return ["agent", "uninstall"]
    args = ["agent", "install"]
    if params["customer_key_file"]:
        args += ["--customer-key-file", params["customer_key_file"]]
    if params["input_manifest"]:
        args += ["--input-manifest", params["input_manifest"]]
    if not params["configure"]:
        args.append("--no-configure")
    if params["preserve_server_key"]:
        args.append("--preserve-server-key")
    return args


def in_state(params, status_rc):
    if params["state"] == "absent":
        return status_rc == NOT_INSTALLED
    if params["configure"]:
        return status_rc == INSTALLED_CONFIGURED
    return status_rc in (INSTALLED_CONFIGURED, INSTALLED_NOT_CONFIGURED)


def diff_entries(files, commands):
    """Ansible's diff list: one entry per changed path. A text file has its whole content
    before and after; anything else (a directory, a mode, a binary file) the report's text.
    The commands that would change the host beyond these files (the installer, the package
    removal) come first, as the dry run lists them: they are not run on its copy."""
    entries = []
    skipped = [c["line"] for c in commands if c.get("kind") == "not run"]
    if skipped:
        entries.append({"prepared": "".join("not run: %s\n" % line for line in skipped)})
    for f in files:
        if f.get("before") is not None and f.get("after") is not None:
            entries.append({"before_header": f["path"], "after_header": f["path"],
                            "before": f["before"], "after": f["after"]})
            # A mode or owner change of the same file is reported beside its content.
            extra = [line for line in f["report"].splitlines(True)
                     if line.startswith(("new file ", "mode of ", "owner of ", "removed "))]
            if extra:
                entries.append({"prepared": "".join(extra)})
        else:
            entries.append({"prepared": f["report"]})
    return entries


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", choices=["present", "absent"], default="present"),
            # A path, not a secret: the key stays in the file on the managed host.
            customer_key_file=dict(type="path", no_log=False),
            input_manifest=dict(type="path"),
            configure=dict(type="bool", default=True),
            preserve_server_key=dict(type="bool", default=False),
            root=dict(type="path", default="/"),
            qelmin=dict(type="str", default="qelmin"),
        ),
        supports_check_mode=True,
    )
    params = module.params
    if params["state"] == "absent":
        given = [name for name in ("customer_key_file", "input_manifest") if params[name]]
        if given or not params["configure"] or params["preserve_server_key"]:
            module.fail_json(msg="state=absent takes none of customer_key_file, input_manifest, "
                                 "configure=false, preserve_server_key")
    if not os.path.isabs(params["root"]):
        module.fail_json(msg="root must be an absolute path, not %s" % params["root"])

    qelmin = Qelmin(module)
    status_rc, facts = qelmin.status()
    if in_state(params, status_rc):
        module.exit_json(changed=False, status=facts)

    args = command_for(params)
    if module.check_mode:
        argv, rc, out, err = qelmin.run(args + ["--dry-run", "--json"])
        try:
            plan = json.loads(out)
        except ValueError:
            module.fail_json(msg=qelmin_error(err, out, rc), rc=rc, stdout=out, stderr=err, command=argv, status=facts)
        if rc != 0:
            lines = [line for line in plan.get("output", "").splitlines() if line.strip()]
            errors = [line for line in lines if line.startswith("qelmin: error:")] or lines[-1:]
            module.fail_json(msg="the dry run of %s would fail: %s" % (" ".join(args[:2]), "\n".join(errors)),
                             rc=rc, stdout=out, stderr=err, command=argv, status=facts, plan=plan.get("commands"))
        result = dict(changed=True, status=facts, command=argv, rc=rc, stdout=plan.get("output", ""), stderr=err,
                      plan=plan.get("commands"))
        if module._diff:
            result["diff"] = diff_entries(plan.get("files", []), plan.get("commands", []))
        module.exit_json(**result)

    argv, rc, out, err = qelmin.run(args)
    after_rc, after = qelmin.status()
    if rc != 0:
        module.fail_json(msg=qelmin_error(err, out, rc), rc=rc, stdout=out, stderr=err, command=argv, status=after)
    if not in_state(params, after_rc):
        module.fail_json(msg="qelmin %s ended with status 0, but the agent is not %s afterwards"
                             % (" ".join(args[:2]), params["state"]),
                         rc=rc, stdout=out, stderr=err, command=argv, status=after)
    module.exit_json(changed=True, status=after, command=argv, rc=rc, stdout=out, stderr=err)


if __name__ == "__main__":
    main()
