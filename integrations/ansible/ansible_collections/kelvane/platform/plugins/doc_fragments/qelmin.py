# -*- coding: utf-8 -*-
# Copyright kelvane developers
# Licensed under the Apache License, Version 2.0 (see LICENSE in the collection)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options with which every module of the collection finds and runs qelmin.
    DOCUMENTATION = r"""
options:
  root:
    description:
      - Root directory qelmin works under (C(KELVANE_ROOT)).
    type: path
    default: /
  qelmin:
    description:
      - The qelmin program; a bare name is looked up on the managed host's C(PATH).
    type: str
    default: qelmin
requirements:
  - C(qelmin), the kelvane administration tool, on the managed host (package C(kelvane-standins) or the platform's own).
  - Python 3 on the managed host.
"""
