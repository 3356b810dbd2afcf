#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright kelvane developers
# Licensed under the Apache License, Version 2.0 (see LICENSE in the collection)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: agent_info
short_description: The tessivar monitoring agent's state on a host, as qelmin reports it
version_added: "1.1.0"
description:
  - Returns C(qelmin agent status --json) from the managed host, for inventories and reports.
  - It changes nothing and is never C(changed); it runs the same in check mode.
  - A state that qelmin cannot determine (its exit status 4) fails the task with qelmin's message.
extends_documentation_fragment:
  - kelvane.platform.qelmin
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
    details: It only reads the agent's state, in check mode as well.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: N/A
    details: It changes nothing.
  platform:
    description: Target OS/families that can be operated against.
    support: full
    platforms: posix
seealso:
  - module: kelvane.platform.agent
    description: Installs, configures, refreshes or uninstalls the agent.
author:
  - kelvane developers (@kelvane)
"""

EXAMPLES = r"""
- name: Read the agent's state
  kelvane.platform.agent_info:
  register: agent_info

- name: Report the hosts whose agent is not configured
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }}: installed {{ agent_info.status.installed }}, configured {{ agent_info.status.configured }}"
  when: not agent_info.status.configured
"""

RETURN = r"""
status:
  description:
    - The output of C(qelmin agent status --json).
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
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelvane.platform.plugins.module_utils.qelmin import COMMON_ARGUMENT_SPEC, Qelmin


def main():
    module = AnsibleModule(argument_spec=dict(COMMON_ARGUMENT_SPEC), supports_check_mode=True)
    status_rc, facts = Qelmin(module).status()
    module.exit_json(changed=False, status=facts)


if __name__ == "__main__":
    main()
