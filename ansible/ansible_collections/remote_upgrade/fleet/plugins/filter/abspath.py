# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)
"""A path on the control node taken from where ansible-playbook was started."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
name: abspath
short_description: A control node's path made absolute from where Ansible was started
version_added: 1.2.0
author:
  - Remote Upgrade developers (!UNKNOWN)
description:
  - A relative path made absolute from the directory C(ansible-playbook) was started in, the one the user
    stands in when typing it; C(~) is the user's home. An absolute path stays as it is.
  - Ansible itself looks up a relative file beside the playbook, and a task on C(localhost) writes there
    too; this filter makes a path given on the command line mean what the user meant.
  - Symbolic links are kept, so that a file keeps the name the user gave it.
options:
  _input:
    description: The path.
    type: path
    required: true
'''

EXAMPLES = r'''
- name: The image given with -e image=firmware.bin, in the user's directory
  remote_upgrade.fleet.upgrade:
    image: "{{ image | remote_upgrade.fleet.abspath }}"
    devices: [192.0.2.10-40]
'''

RETURN = r'''
_value:
  description: The absolute path.
  type: path
'''

import os

from ansible.module_utils.common.text.converters import to_text


def abspath(path):
    # Ansible's worker processes never change their directory, so this is where it was started.
    return to_text(os.path.abspath(os.path.expanduser(to_text(path))))


class FilterModule(object):

    def filters(self):
        return dict(abspath=abspath)
