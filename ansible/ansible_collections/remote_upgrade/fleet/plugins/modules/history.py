#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: history
short_description: Reads a site's upgrade history
description:
  - Returns the records of the site host's upgrade history, newest first, as C(remote-upgrade-cli history --json)
    prints them, so that a play can bring every site's record to the control node.
  - Reads only; changes nothing.
version_added: 1.1.0
author:
  - Remote Upgrade developers (!UNKNOWN)
options:
  device:
    description: Only this device, C(ADDR) or C(ADDR:PORT).
    type: str
  image:
    description: Only this image, by the file's name as it was given or by its SHA-256.
    type: str
  outcome:
    description: Only these outcomes (C(upgraded), C(failed), C(skipped), ...).
    type: list
    elements: str
    default: []
  since:
    description: Only records from this date on, as the CLI's C(--since) takes it.
    type: str
  limit:
    description: At most this many records.
    type: int
extends_documentation_fragment:
  - remote_upgrade.fleet.cli
seealso:
  - module: remote_upgrade.fleet.upgrade
'''

EXAMPLES = r'''
- name: What failed with this image at this site
  remote_upgrade.fleet.history:
    image: camera-4.2.bin
    outcome: [failed]
  register: site_history

- name: The last ten records of one device
  remote_upgrade.fleet.history:
    device: 192.0.2.7:6258
    limit: 10
'''

RETURN = r'''
records:
  description: The history's records, newest first, with the CLI's field names.
  returned: always
  type: list
  elements: dict
  sample: [{"started": "2026-01-05T09:14:03.120Z", "ended": "2026-01-05T09:14:09.130Z", "frontend": "cli",
            "version": "1.1.0", "address": "192.0.2.7", "port": 6258, "target": "ipc", "image": "camera-4.2.bin",
            "size": 16777216, "sha256": "…", "outcome": "failed", "message": "登录失败", "detail": null,
            "attempts": 3, "upload_seconds": 0.0, "restart_requested": false, "restarted": false}]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.remote_upgrade.fleet.plugins.module_utils.cli import CLI_OPTIONS, find_cli, history_records


def main():
    module = AnsibleModule(
        argument_spec=dict(
            device=dict(type='str'),
            image=dict(type='str'),
            outcome=dict(type='list', elements='str', default=[]),
            since=dict(type='str'),
            limit=dict(type='int'),
            **CLI_OPTIONS
        ),
        supports_check_mode=True,
    )
    filters = []
    for option in ('device', 'image', 'since', 'limit'):
        if module.params[option] is not None:
            filters += ['--' + option, str(module.params[option])]
    for outcome in module.params['outcome']:
        filters += ['--outcome', outcome]
    records = history_records(module, find_cli(module), filters)
    module.exit_json(changed=False, records=records)


if __name__ == '__main__':
    main()
