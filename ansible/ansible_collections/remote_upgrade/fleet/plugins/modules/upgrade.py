#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: upgrade
short_description: Upgrades a site's devices with remote-upgrade-cli's fleet mode
description:
  - Runs C(remote-upgrade-cli) in fleet mode on the site host, next to the devices, so that the
    image crosses the link to the site once and each device is upgraded over the site's own network.
  - The image is a file on the control node. The action copies it to the site host once per run
    with Ansible's own transfer, and the module checks its SHA-256 there before any device is contacted.
  - The CLI does the work and keeps the site's history; the module runs it with C(--json) and
    C(--report) and returns the report.
  - With I(skip_upgraded) (the default) a device whose latest record in the history for this image
    is C(upgraded) is not contacted, so a second run changes nothing.
  - A device that did not end C(upgraded) or C(skipped) fails the host; the result still carries every record.
version_added: 1.1.0
author:
  - Remote Upgrade developers (!UNKNOWN)
options:
  image:
    description:
      - The upgrade image, a path on the control node (looked up like C(copy)'s I(src)).
      - The module itself, run without the action, takes a path on the site host.
    type: path
    required: true
  sha256:
    description:
      - The SHA-256 the image must have on the site host; the action sets it from the control node's file.
      - A different file is refused before any device is contacted.
    type: str
  devices:
    description:
      - Device addresses, dotted IPv4, or ranges of the last part (C(192.0.2.10-20)), as the CLI's C(--ip).
    type: list
    elements: str
    default: []
  devices_file:
    description:
      - A CSV of devices on the site host, as the CLI's C(--devices) (columns C(address), C(port), C(user),
        C(password), C(target)).
    type: path
  port:
    description: The devices' TCP port.
    type: int
    default: 6258
  user:
    description: Login user name; the CLI's default when not given.
    type: str
  password:
    description:
      - Login password, handed to the CLI on its standard input, never on its command line.
      - The factory password when not given.
    type: str
  target:
    description: Upgrade target.
    type: str
    choices: [ipc, dsp]
    default: ipc
  parallel:
    description: Devices upgraded at once (1 to 256).
    type: int
    default: 8
  retries:
    description: Further attempts for a device that failed before it took the start command.
    type: int
    default: 0
  reboot:
    description: Restart each device as soon as its own upgrade completes.
    type: bool
    default: false
  skip_upgraded:
    description: Leave out every device whose latest record in the history for this image is C(upgraded).
    type: bool
    default: true
notes:
  - Check mode contacts no device and copies no image; it says from the history which devices would be upgraded.
  - Give I(devices) or I(devices_file), or both.
extends_documentation_fragment:
  - remote_upgrade.fleet.cli
seealso:
  - module: remote_upgrade.fleet.history
'''

EXAMPLES = r'''
- name: Upgrade the cameras of this site, leaving out those that already have the image
  remote_upgrade.fleet.upgrade:
    image: files/camera-4.2.bin
    devices:
      - 192.0.2.10-40
    password: "{{ camera_password }}"
    parallel: 16
    retries: 2

- name: Upgrade the devices listed in a CSV on the site host and restart them
  remote_upgrade.fleet.upgrade:
    image: files/dsp-2.0.bin
    devices_file: /srv/site/devices.csv
    target: dsp
    reboot: true
    history: /srv/site/upgrades.sqlite3
    cli: /opt/remote-upgrade/bin/remote-upgrade-cli
'''

RETURN = r'''
changed:
  description: Some device was upgraded (in check mode, some device would be).
  returned: always
  type: bool
summary:
  description: The batch's counts, as the CLI's report gives them.
  returned: when the CLI ran
  type: dict
  sample: {"upgraded": 19, "failed": 1, "interrupted": 0, "not-started": 0, "skipped": 4}
image:
  description: The image.
  returned: always
  type: dict
  contains:
    path:
      description: Its path on the control node (on the site host when the module runs without the action).
      type: str
    size:
      description: Its size in bytes.
      type: int
    sha256:
      description: Its SHA-256, in hexadecimal.
      type: str
devices:
  description: Every device's record from the CLI's report (empty in check mode).
  returned: always
  type: list
  elements: dict
  sample: [{"address": "192.0.2.7", "port": 6258, "target": "ipc", "outcome": "failed",
            "message": "登录失败", "attempts": 3, "upload_seconds": 0.0, "total_seconds": 6.01,
            "restart_requested": false, "restarted": false}]
failed_devices:
  description: C(ADDR:PORT) of every device that did not end C(upgraded) or C(skipped).
  returned: always
  type: list
  elements: str
would_upgrade:
  description: In check mode, C(ADDR:PORT) of the devices a run would contact.
  returned: in check mode
  type: list
  elements: str
'''

import csv
import io
import json
import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.remote_upgrade.fleet.plugins.module_utils.cli import (
    CLI_OPTIONS, find_cli, history_option, history_records)

DONE = ('upgraded', 'skipped')


def fleet_command(module, cli, report, image):
    params = module.params
    command = [cli, '--json', '--report', report, '--port', str(params['port']),
               '--target', params['target'], '--parallel', str(params['parallel']),
               '--retries', str(params['retries']),
               '--reboot' if params['reboot'] else '--no-reboot']
    for device in params['devices']:
        command += ['--ip', device]
    if params['devices_file']:
        command += ['--devices', os.path.abspath(params['devices_file'])]
    if params['user'] is not None:
        command += ['--user', params['user']]
    if params['password'] is not None:
        command.append('--password-stdin')
    if params['skip_upgraded']:
        command.append('--skip-upgraded')
    return command + history_option(module) + [image]


def listed_devices(module):
    """ADDR:PORT of every device the options name, for check mode, which must not start a batch."""
    port = str(module.params['port'])
    names = []
    for item in module.params['devices']:
        head, dot, last = item.rpartition('.')
        first, dash, end = last.partition('-')
        if dash and first.isdigit() and end.isdigit():
            names += ['%s.%d:%s' % (head, n, port) for n in range(int(first), int(end) + 1)]
        else:
            names.append('%s%s%s:%s' % (head, dot, last, port))
    if module.params['devices_file']:
        try:
            with io.open(module.params['devices_file'], encoding='utf-8-sig') as source:
                lines = [line for line in source if line.strip() and not line.lstrip().startswith('#')]
        except (IOError, OSError) as error:
            module.fail_json(msg='cannot read %s: %s' % (module.params['devices_file'], error))
        for row in csv.DictReader(lines, skipinitialspace=True):
            row = dict((key.strip().lower(), (value or '').strip()) for key, value in row.items() if key)
            names.append('%s:%s' % (row.get('address', ''), row.get('port') or port))
    return names


def check_mode(module, cli, sha256):
    names = listed_devices(module)
    done = set()
    if module.params['skip_upgraded']:
        latest = {}
        for record in history_records(module, cli, ['--image', sha256]):  # newest first
            latest.setdefault('%s:%s' % (record['address'], record['port']), record['outcome'])
        done = set(name for name, outcome in latest.items() if outcome == 'upgraded')
    would = [name for name in names if name not in done]
    module.exit_json(changed=bool(would), would_upgrade=would, devices=[], failed_devices=[],
                     image=dict(path=module.params['image'], sha256=sha256),
                     msg='%d of %d devices would be upgraded%s' % (
                         len(would), len(names), (': ' + ', '.join(would)) if would else ''))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            image=dict(type='path', required=True),
            sha256=dict(type='str'),
            devices=dict(type='list', elements='str', default=[]),
            devices_file=dict(type='path'),
            port=dict(type='int', default=6258),
            user=dict(type='str'),
            password=dict(type='str', no_log=True),
            target=dict(type='str', choices=['ipc', 'dsp'], default='ipc'),
            parallel=dict(type='int', default=8),
            retries=dict(type='int', default=0),
            reboot=dict(type='bool', default=False),
            skip_upgraded=dict(type='bool', default=True),
            **CLI_OPTIONS
        ),
        required_one_of=[('devices', 'devices_file')],
        supports_check_mode=True,
    )
    cli = find_cli(module)
    image = module.params['image']
    expected = module.params['sha256']
    if module.check_mode:
        sha256 = expected or (os.path.isfile(image) and module.digest_from_file(image, 'sha256'))
        if not sha256:
            module.fail_json(msg='the image %s is not a file on this host' % image)
        check_mode(module, cli, sha256.lower())
    if not os.path.isfile(image):
        module.fail_json(msg='the image %s is not a file on this host' % image)
    if expected and module.digest_from_file(image, 'sha256') != expected.lower():
        module.fail_json(msg='the image %s on this host does not have the SHA-256 %s: it changed on the way'
                         % (image, expected))

    report = os.path.join(tempfile.mkdtemp(dir=module.tmpdir), 'report.json')
    # The CLI is given the image by its name, in its folder, so that the history names it as the user did.
    folder, name = os.path.split(os.path.abspath(image))
    rc, out, err = module.run_command(fleet_command(module, cli, report, name), cwd=folder,
                                      data=module.params['password'])
    try:
        with open(report) as source:
            result = json.load(source)
    except (IOError, OSError, ValueError):
        module.fail_json(msg='remote-upgrade-cli ended with status %d and no report: %s' % (rc, err.strip()),
                         rc=rc, stderr=err, changed=False)

    devices = result.get('devices', [])
    failed = ['%s:%s' % (d['address'], d['port']) for d in devices if d.get('outcome') not in DONE]
    summary = result.get('summary', {})
    output = dict(changed=summary.get('upgraded', 0) > 0, summary=summary,
                  image=dict(result.get('image', {}), path=os.path.abspath(image)),
                  devices=devices, failed_devices=failed, rc=rc)
    if rc != 0 or failed:
        reasons = ['%s:%s %s%s' % (d['address'], d['port'], d.get('outcome'),
                                   (' (%s)' % d['message']) if d.get('message') else '')
                   for d in devices if d.get('outcome') not in DONE]
        told = '; '.join(reasons) or err.strip()
        module.fail_json(msg='%d of %d devices not upgraded: %s' % (len(reasons), len(devices), told),
                         stderr=err, **output)
    module.exit_json(msg='%d upgraded, %d skipped' % (summary.get('upgraded', 0), summary.get('skipped', 0)),
                     **output)


if __name__ == '__main__':
    main()
