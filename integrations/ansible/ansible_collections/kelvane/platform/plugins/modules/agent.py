#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright kelvane developers
# Licensed under the Apache License, Version 2.0 (see LICENSE in the collection)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: agent
short_description: Install, configure, refresh or uninstall the tessivar monitoring agent with qelmin
version_added: "1.0.0"
description:
  - Drives C(qelmin) on the managed host. It reads C(qelmin agent status --json) first, so a
    host already in the requested state is left alone and reported unchanged.
  - In check mode the command runs with C(--dry-run --json) on qelmin's private copy of the
    agent's files; nothing on the host changes. With C(--diff), every file the command would
    change is returned as one before/after entry, secret values masked as the dry run masks them.
    A real run with C(--diff) makes the same dry run first and returns the same entries.
  - The customer key is read by qelmin from I(customer_key_file) on the managed host, so it never
    passes through the module's arguments, results or logs.
  - Options that do not apply to the requested I(state) are ignored with a warning, so that one
    task can take its state from a variable.
options:
  state:
    description:
      - C(present) installs the agent (and configures it unless I(configure=false)).
      - C(absent) uninstalls it.
    type: str
    choices: [present, absent]
    default: present
  customer_key_file:
    description:
      - File on the managed host holding the customer key alone. Given to qelmin as
        C(--customer-key-file).
      - I(state=present) needs this or I(input_manifest) (whose C(agent/customer_key) then supplies the key).
      - Ignored with a warning when I(state=absent).
    type: path
  input_manifest:
    description:
      - INI manifest on the managed host to start from instead of the template (C(--input-manifest)).
      - Ignored with a warning when I(state=absent).
    type: path
  configure:
    description:
      - Configure the agent after installing it. C(false) installs without configuring
        (C(--no-configure)), preparing the machine for cloning; an installed agent then counts as present.
      - Ignored with a warning when I(state=absent).
    type: bool
    default: true
  preserve_server_key:
    description:
      - Keep the server key of the manifest (C(--preserve-server-key)).
      - Ignored with a warning when I(state=absent).
    type: bool
    default: false
  refresh:
    description:
      - With I(state=present), re-apply the configuration of an agent that is already installed
        and configured (C(qelmin agent refresh-config)) when its dry run shows that a file would change;
        otherwise nothing runs and the task is unchanged.
      - The agent's metadata rebuild, which the dry run does not run on its copy, does not count as a change.
      - Ignored with a warning when I(state=absent) or I(configure=false).
    type: bool
    default: false
    version_added: "1.1.0"
extends_documentation_fragment:
  - kelvane.platform.qelmin
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
    details: The command runs as C(qelmin agent ... --dry-run --json) on qelmin's private copy of the agent's files.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: full
    details: On a real run the entries come from the dry run made just before the command; a failed run returns none.
  platform:
    description: Target OS/families that can be operated against.
    support: full
    platforms: posix
notes:
  - A task that fails is C(changed) when the agent's status or the content of its configuration or
    manifest file differs from before the command, so a half-done install is reported as a change.
seealso:
  - module: kelvane.platform.agent_info
    description: The agent's state alone, for inventories and reports.
author:
  - kelvane developers (@kelvane)
"""

EXAMPLES = r"""
- name: Install and configure the agent
  kelvane.platform.agent:
    state: present
    customer_key_file: /etc/kelvane/customer.key

- name: The agent in the state of a variable (the key file is ignored when absent)
  kelvane.platform.agent:
    state: "{{ agent_state }}"
    customer_key_file: /etc/kelvane/customer.key

- name: Re-apply the configuration when the platform's values changed
  kelvane.platform.agent:
    state: present
    customer_key_file: /etc/kelvane/customer.key
    refresh: true

- name: Uninstall the agent
  kelvane.platform.agent:
    state: absent
"""

RETURN = r"""
status:
  description:
    - The output of C(qelmin agent status --json) after the task; in check mode the unchanged state.
    - The customer key and the server entry are only C(present) or C(absent).
  returned: always
  type: dict
  sample:
    installed: true
    configured: true
    configuration_file: {path: /opt/tessivar/config/tessivar.ini, present: true, type: regular file,
                         owner: root, group: root, mode: "0600"}
    manifest_file: {path: /opt/kelvane/tessivar/manifest.ini, present: true, type: regular file,
                    owner: root, group: root, mode: "0600"}
    stored_manifest: true
    enterprise: true
    nimbrel: false
    container: false
    customer_key: present
    server: present
    installer_location: https://downloads.example.invalid/agent/install.sh
    installer_location_from: default
    installer_sha256: null
    problems: []
  contains:
    installed:
      description: Whether the agent's package is installed.
      type: bool
      returned: always
      sample: true
    configured:
      description: Whether the agent is configured.
      type: bool
      returned: always
      sample: true
    configuration_file:
      description: The agent's configuration file (C(path), C(present), and when present C(type), C(owner), C(group), C(mode)).
      type: dict
      returned: always
    manifest_file:
      description: The manifest file, with the same keys as I(configuration_file).
      type: dict
      returned: always
    stored_manifest:
      description: Whether the platform database holds a manifest; C(null) when it cannot be read.
      type: bool
      returned: always
    enterprise:
      description: Whether the host is an enterprise instance.
      type: bool
      returned: always
    nimbrel:
      description: Whether the host is a nimbrel instance.
      type: bool
      returned: always
    container:
      description: Whether the host is a container.
      type: bool
      returned: always
    customer_key:
      description: Whether the agent's configuration holds a customer key (never the key itself).
      type: str
      returned: always
      sample: present
    server:
      description: Whether the agent's configuration names a server.
      type: str
      returned: always
      sample: present
    installer_location:
      description: Where the installer is fetched from, without credentials.
      type: str
      returned: always
    installer_location_from:
      description: C(default) or the setting it comes from.
      type: str
      returned: always
      sample: default
    installer_sha256:
      description: The installer's expected SHA-256, or C(null) when none is set.
      type: str
      returned: always
    problems:
      description: What qelmin could not read while collecting the facts.
      type: list
      elements: str
      returned: always
      sample: []
command:
  description: The qelmin command line that was run (in check mode, the dry run's). Absent when nothing was to be done.
  returned: when a command ran
  type: list
  elements: str
  sample: [qelmin, agent, install, --customer-key-file, /etc/kelvane/customer.key]
plan:
  description: In check mode, the dry run's command lines, in order, each with its kind
    (C(ran on the copy), C(not run), C(query)); the customer key shown as C(<customer-key>).
  returned: in check mode, when a command would run
  type: list
  elements: dict
  sample: [{kind: not run, line: "bash /tmp/install.sh --customer-key <customer-key>"}]
rc:
  description: The exit status of the command.
  returned: when a command ran
  type: int
  sample: 0
stdout:
  description: What the command printed on standard output.
  returned: when a command ran
  type: str
  sample: ""
stderr:
  description: What the command printed on standard error (its log).
  returned: when a command ran
  type: str
  sample: ""
"""

import json

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelvane.platform.plugins.module_utils.qelmin import (
    COMMON_ARGUMENT_SPEC,
    INSTALLED_CONFIGURED,
    INSTALLED_NOT_CONFIGURED,
    NOT_INSTALLED,
    Qelmin,
    fingerprint,
    qelmin_error,
)

# The options of state=present, with their defaults: any other value is ignored, with a
# warning, by state=absent.
PRESENT_ONLY = (("customer_key_file", None), ("input_manifest", None), ("configure", True),
                ("preserve_server_key", False), ("refresh", False))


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


def ignored_options(params):
    """The options given that the requested state does not use."""
    if params["state"] == "absent":
        return [name for name, default in PRESENT_ONLY if params[name] != default]
    if not params["configure"] and params["refresh"]:
        return ["refresh"]
    return []


def diff_entries(files, commands, ran=False):
    """Ansible's diff list: one entry per changed path. A text file has its whole content
    before and after; anything else (a directory, a mode, a binary file) the report's text.
    The commands that change the host beyond these files (the installer, the package
    removal) come first, as the dry run lists them: it does not run them on its copy."""
    entries = []
    skipped = [c["line"] for c in commands if c.get("kind") == "not run"]
    if skipped:
        label = "ran: " if ran else "not run: "
        entries.append({"prepared": "".join("%s%s\n" % (label, line) for line in skipped)})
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


def parse_plan(out):
    try:
        plan = json.loads(out)
    except ValueError:
        return None
    return plan if isinstance(plan, dict) else None


def plan_error(plan):
    lines = [line for line in plan.get("output", "").splitlines() if line.strip()]
    return "\n".join([line for line in lines if line.startswith("qelmin: error:")] or lines[-1:])


class Agent(object):
    def __init__(self, module):
        self.module = module
        self.params = module.params
        self.qelmin = Qelmin(module)

    def dry_run(self, args, facts, required):
        """The dry run of `args` and its plan. When `required` (check mode, refresh), a dry run
        that fails or prints no plan fails the task; otherwise (the diff of a real run) it
        only means that the run has no diff."""
        argv, rc, out, err = self.qelmin.run(args + ["--dry-run", "--json"])
        plan = parse_plan(out)
        if plan is None or rc != 0:
            if not required:
                return argv, rc, out, err, None
            if plan is None:
                self.module.fail_json(msg=qelmin_error(err, out, rc), rc=rc, stdout=out, stderr=err,
                                      command=argv, status=facts)
            self.module.fail_json(msg="the dry run of %s would fail: %s" % (" ".join(args[:2]), plan_error(plan)),
                                  rc=rc, stdout=out, stderr=err, command=argv, status=facts,
                                  plan=plan.get("commands"))
        return argv, rc, out, err, plan

    def check(self, args, facts, plan_run=None):
        argv, rc, out, err, plan = plan_run or self.dry_run(args, facts, required=True)
        result = dict(changed=True, status=facts, command=argv, rc=rc, stdout=plan.get("output", ""), stderr=err,
                      plan=plan.get("commands"))
        if self.module._diff:
            result["diff"] = diff_entries(plan.get("files", []), plan.get("commands", []))
        self.module.exit_json(**result)

    def apply(self, args, status_rc, facts, plan=None):
        """Runs `args` for real. The task is changed whenever the agent's state differs
        afterwards, also when the command failed."""
        if plan is None and self.module._diff:
            plan = self.dry_run(args, facts, required=False)[4]
        before = fingerprint(status_rc, facts)
        argv, rc, out, err = self.qelmin.run(args)
        ran = dict(rc=rc, stdout=out, stderr=err, command=argv)
        after_rc, after = self.qelmin.status(changed=True)
        changed = fingerprint(after_rc, after) != before
        if rc != 0:
            self.module.fail_json(msg=qelmin_error(err, out, rc), changed=changed, status=after, **ran)
        if not in_state(self.params, after_rc):
            self.module.fail_json(msg="qelmin %s ended with status 0, but the agent is not %s afterwards"
                                      % (" ".join(args[:2]), self.params["state"]),
                                  changed=changed, status=after, **ran)
        result = dict(changed=True, status=after, **ran)
        if plan is not None:
            result["diff"] = diff_entries(plan.get("files", []), plan.get("commands", []), ran=True)
        self.module.exit_json(**result)

    def refresh(self, status_rc, facts):
        """refresh-config when its dry run shows a file that would change."""
        args = ["agent", "refresh-config"]
        plan_run = self.dry_run(args, facts, required=True)
        plan = plan_run[4]
        if not plan.get("files"):
            self.module.exit_json(changed=False, status=facts)
        if self.module.check_mode:
            self.check(args, facts, plan_run)
        self.apply(args, status_rc, facts, plan if self.module._diff else None)

    def run(self):
        params = self.params
        ignored = ignored_options(params)
        if ignored:
            reason = "state=absent" if params["state"] == "absent" else "configure=false"
            self.module.warn("%s ignores %s" % (reason, ", ".join(ignored)))
        status_rc, facts = self.qelmin.status()
        if in_state(params, status_rc):
            if params["state"] == "present" and params["refresh"] and params["configure"]:
                self.refresh(status_rc, facts)
            self.module.exit_json(changed=False, status=facts)
        args = command_for(params)
        if self.module.check_mode:
            self.check(args, facts)
        self.apply(args, status_rc, facts)


def main():
    argument_spec = dict(
        state=dict(type="str", choices=["present", "absent"], default="present"),
        # A path, not a secret: the key stays in the file on the managed host.
        customer_key_file=dict(type="path", no_log=False),
        input_manifest=dict(type="path"),
        configure=dict(type="bool", default=True),
        preserve_server_key=dict(type="bool", default=False),
        refresh=dict(type="bool", default=False),
    )
    argument_spec.update(COMMON_ARGUMENT_SPEC)
    module = AnsibleModule(
        argument_spec=argument_spec,
        required_if=[("state", "present", ("customer_key_file", "input_manifest"), True)],
        supports_check_mode=True,
    )
    Agent(module).run()


if __name__ == "__main__":
    main()
