# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):

    # The options of every module that runs remote-upgrade-cli on the site host.
    DOCUMENTATION = r'''
options:
  history:
    description: The history file on the site host; the CLI's per-user default when not given.
    type: path
  cli:
    description: The path of C(remote-upgrade-cli) on the site host; the one on PATH when not given.
    type: path
requirements:
  - remote-upgrade-cli 1.2.0 or newer on the site host
'''
