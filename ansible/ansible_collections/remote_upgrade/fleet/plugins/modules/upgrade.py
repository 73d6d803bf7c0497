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
  - Check mode asks the CLI what a run would do (C(--dry-run)); it contacts no device, copies no image and
    records nothing, and names the devices a run would upgrade in I(would_upgrade).
  - A guarded rollout limits the harm a bad image can do to a site (I(canary), I(halt_at)), the hours it may
    work in (I(window)) and the bandwidth its uploads take (I(max_rate)). A site that halts fails the host
    with the reason in I(halted) and C(msg); every device never started is C(not-started) with the reason as its detail.
  - The action supports C(async), so that a play polls a long run and shows it at work; check mode runs without it
    (Ansible refuses C(async) in check mode).
  - After the run the module asks the CLI's C(status) where each device stands against the image, by the history that
    run wrote, and returns its CSV as I(status_csv).
version_added: 1.1.0
author:
  - Remote Upgrade developers (!UNKNOWN)
options:
  image:
    description:
      - The upgrade image, a path on the control node (looked up like C(copy)'s I(src)).
      - The module itself, run without the action, takes a path on the site host.
      - Any file name, one beginning with C(-) too.
    type: path
    required: true
  image_name:
    description:
      - How the result names the image. The action sets it to I(image) as given on the control node, since the
        module runs on a copy of it (under C(async) too, where the action never sees the result).
      - Defaults to I(image), made absolute.
    type: str
    version_added: 1.2.0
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
    description: The devices' TCP port (1 to 65535).
    type: int
    default: 6258
  user:
    description: Login user name; the CLI's default when not given.
    type: str
  password:
    description:
      - Login password, handed to the CLI on its standard input, never on its command line.
      - The factory password when not given; an empty string is an empty password.
      - A password with a line break is refused before anything runs, since the CLI reads one line.
      - Not used in check mode, which logs in nowhere.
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
    description: Further attempts for a device that failed before it took the start command (0 to 10).
    type: int
    default: 0
  reboot:
    description:
      - Restart each device as soon as its own upgrade completes; the new software runs after a restart.
      - Without it the upgraded devices are counted in I(not_restarted); C(remote-upgrade-cli restart) restarts them later.
    type: bool
    default: false
  verify_return:
    description:
      - With I(reboot), watch each restarted device go away and come back (a connect, then one login) for at most
        I(verify_return_seconds). A device that does not restart fails with C(设备未重启), one that does not come
        back with C(设备重启后未恢复), each with a detail; the report's C(returned) and C(return_seconds) say how it went.
      - C(false) trusts the restart's confirmation (C(--no-verify-return)). Without I(reboot) nothing is watched.
    type: bool
    default: true
    version_added: 1.2.0
  verify_return_seconds:
    description: How long a restarted device may take to come back, in seconds (1 to 86400), as C(--verify-return=SECONDS).
    type: int
    default: 300
    version_added: 1.2.0
  canary:
    description:
      - The first N devices to be upgraded (in the order given, the ones left out not counted) go first; the
        others start only when every one of them ended C(upgraded), else the site halts. As C(--canary N).
      - The module goes on after a good canary without asking (C(--yes)), since nobody at a site host could answer.
    type: int
    version_added: 1.2.0
  halt_at:
    description:
      - No further device starts once this many devices have failed (after their retries), C("3"), or this share
        of those to upgrade, rounded up, C("10%"); the devices in work finish. As C(--halt-at).
    type: str
    version_added: 1.2.0
  window:
    description:
      - Devices start only between these local times of the site host, C("22:00-05:00") (it may cross midnight;
        C(HH:MM:SS) too). As C(--window).
      - A run begun outside waits for the window to open, and the task with it; once the window closes no
        further device starts and the site halts.
    type: str
    version_added: 1.2.0
  max_rate:
    description:
      - All the site's uploads together send at most this many bits per second, C("40M"), C("400M"), C("1G"),
        C("500k") (decimal prefixes). As C(--max-rate).
    type: str
    version_added: 1.2.0
  skip_upgraded:
    description: Leave out every device whose latest record in the history for this image is C(upgraded).
    type: bool
    default: true
notes:
  - Check mode contacts no device, copies no image and records nothing; C(remote-upgrade-cli --dry-run) on the
    site host says which devices would be upgraded (reading the device list and the history there).
  - I(port), I(parallel) and I(retries) out of their range fail the task before the CLI runs; so do a
    I(canary), I(halt_at), I(window), I(max_rate) or I(verify_return_seconds) that the CLI would refuse, with its words.
  - Check mode gives the dry run the same guards, so that one the CLI refuses fails the check as it would fail
    the run. A dry run starts no device, so no guard acts in it; the result names the devices a run would upgrade
    first (I(canary_devices)) and how many failures would halt the site (I(halt_limit)).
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

- name: Upgrade two cameras first, the rest only if both were upgraded; stop after 10 % failed, at night only
  remote_upgrade.fleet.upgrade:
    image: files/camera-4.2.bin
    devices:
      - 192.0.2.10-40
    canary: 2
    halt_at: 10%
    window: "22:00-05:00"
    max_rate: 40M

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
started:
  description: When the CLI's run started, UTC, ISO 8601 with milliseconds, from its report.
  returned: when the CLI ran, not in check mode
  type: str
  sample: "2026-01-05T09:14:03.120Z"
  version_added: 1.2.0
ended:
  description: When the CLI's run ended, UTC, ISO 8601 with milliseconds, from its report.
  returned: when the CLI ran, not in check mode
  type: str
  sample: "2026-01-05T09:15:41.877Z"
  version_added: 1.2.0
finished:
  description:
    - Always C(1) once the CLI ran, so that under C(async) C(async_status) sees the job finished
      (it takes a result with C(started) for one still running otherwise).
  returned: when the CLI ran, not in check mode
  type: int
  sample: 1
  version_added: 1.2.0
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
            "message": "登录失败", "detail": "192.0.2.7:6258: refused by the device with code 0x4001",
            "attempts": 3, "upload_seconds": 0.0, "total_seconds": 6.01,
            "restart_requested": false, "restarted": false, "returned": null, "return_seconds": null}]
device_lines:
  description:
    - One line per device, in the order given, for a person to read in the play's output. After a run, how each device
      ended and in what time; in check mode, what a run would do with it and why.
  returned: always
  type: list
  elements: str
  sample: ["192.0.2.5:6258 upgraded in 12.3 s", "192.0.2.6:6258 upgraded in 58.0 s, back after 41.5 s",
           "192.0.2.7:6258 failed in 6.0 s (登录失败)", "192.0.2.8:6258 skipped"]
  version_added: 1.2.0
status_csv:
  description:
    - The site's devices as C(remote-upgrade-cli status IMAGE --csv) gives them after the run, by the history it wrote;
      the CSV's header and columns are the CLI's. Null, with a warning, when the CLI could not say.
  returned: when the CLI ran, not in check mode
  type: str
  version_added: 1.2.0
failed_devices:
  description: C(ADDR:PORT) of every device that did not end C(upgraded) or C(skipped).
  returned: always
  type: list
  elements: str
halted:
  description:
    - "Why the site started no further device, as its report says (C(halted: 3 of 20 failed, limit 3),
      C(halted: canary 192.0.2.10:6258 failed), C(outside the maintenance window 22:00-05:00)); null when it did not halt."
    - A halted site fails the host; its devices never started are C(not-started), this reason their detail.
  returned: when the CLI ran, not in check mode
  type: str
  sample: "halted: 3 of 20 failed, limit 3"
  version_added: 1.2.0
not_restarted:
  description: Devices upgraded but not restarted (a run without I(reboot)); they run the new software after a restart.
  returned: when the CLI ran, not in check mode
  type: int
  sample: 0
  version_added: 1.2.0
would_upgrade:
  description: In check mode, C(ADDR:PORT) of the devices a run would contact, in the order given.
  returned: in check mode
  type: list
  elements: str
plan:
  description: In check mode, what a run would do with each device, in the order given, as the CLI's C(--dry-run) says.
  returned: in check mode
  type: list
  elements: dict
  sample: [{"device": "192.0.2.7:6258", "action": "skip", "reason": "already upgraded with this image"},
           {"device": "192.0.2.8:6258", "action": "upgrade", "reason": "no attempt with this image in the history"}]
  version_added: 1.2.0
canary_devices:
  description: In check mode with I(canary), C(ADDR:PORT) of the devices a run would upgrade first.
  returned: in check mode, with canary
  type: list
  elements: str
  version_added: 1.2.0
halt_limit:
  description: In check mode with I(halt_at), the failures that would halt the site, of the devices a run would upgrade.
  returned: in check mode, with halt_at
  type: int
  sample: 3
  version_added: 1.2.0
'''

import json
import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.remote_upgrade.fleet.plugins.module_utils.cli import (
    CLI_OPTIONS, DEFAULT_TARGET, check_limits, find_cli, history_option, limit_options, run_cli)
from ansible_collections.remote_upgrade.fleet.plugins.module_utils.rollout import (
    guard_problems, halt_at_limit, halt_limit)

DONE = ('upgraded', 'skipped')


def device_list_arguments(module):
    """The devices, as the run, its check and the status after it all name them."""
    params = module.params
    arguments = ['--port', str(params['port']), '--target', params['target']]
    for device in params['devices']:
        arguments += ['--ip', device]
    if params['devices_file']:
        arguments += ['--devices', os.path.abspath(params['devices_file'])]
    return arguments


def device_arguments(module):
    """The devices and how to reach them: the same for the check and for the run it stands for."""
    if module.params['user'] is not None:
        return device_list_arguments(module) + ['--user', module.params['user']]
    return device_list_arguments(module)


def guard_arguments(module):
    """The guarded rollout's options, for the run and for the check that stands for it."""
    params = module.params
    arguments = []
    if params['canary'] is not None:
        # On a terminal the CLI asks before going on after the canary, and Ansible may run
        # modules on one (ssh -tt): nobody would answer.
        arguments += ['--canary', str(params['canary']), '--yes']
    for option in ('halt_at', 'window', 'max_rate'):
        if params[option] is not None:
            arguments += ['--' + option.replace('_', '-'), params[option]]
    return arguments


def restart_arguments(module):
    params = module.params
    if not params['reboot']:
        return ['--no-reboot']
    if not params['verify_return']:
        return ['--reboot', '--no-verify-return']
    # Always the seconds: the module's documented default is what happens, whatever the CLI's.
    return ['--reboot', '--verify-return=%d' % params['verify_return_seconds']]


def skip_and_history(module):
    return (['--skip-upgraded'] if module.params['skip_upgraded'] else []) + history_option(module)


def image_argument(name):
    # After --, a file named -fw.bin is the image and not an option.
    return ['--', name]


def fleet_command(module, cli, report, image):
    params = module.params
    command = [cli, '--json', '--report', report] + device_arguments(module)
    command += ['--parallel', str(params['parallel']), '--retries', str(params['retries'])]
    command += restart_arguments(module) + guard_arguments(module)
    if params['password'] is not None:
        command.append('--password-stdin')
    return command + skip_and_history(module) + image_argument(image)


def plan_events(module, out):
    """The plan events of a dry run's --json output, in the order the devices were given."""
    plan = []
    for line in out.splitlines():
        if not line.strip():
            continue
        try:
            event = json.loads(line)
        except ValueError:
            module.fail_json(msg='remote-upgrade-cli --dry-run printed a line that is not JSON: %s' % line)
        if event.get('event') == 'plan':
            plan.append(dict(device=event['device'], action=event['action'], reason=event.get('reason')))
    return plan


def device_name(name):
    """ADDR:PORT with the port as a number: a list's 06258 is the 6258 of the run's report."""
    address, colon, port = name.rpartition(':')
    return '%s:%d' % (address, int(port)) if colon and port.isdigit() else name


def warn_history(module, err):
    # The CLI goes on without a history it cannot read or write, and says so once: a site where
    # nothing is skipped or recorded is worth a warning in the play.
    for line in err.splitlines():
        if line.startswith('remote-upgrade-cli: history: '):
            module.warn(line)


def plan_line(step):
    """What check mode tells a person about one device: what a run would do, and why."""
    done = 'would be upgraded' if step['action'] == 'upgrade' else 'left out'
    return '%s %s%s' % (device_name(step['device']), done, (': ' + step['reason']) if step.get('reason') else '')


def device_line(device):
    """How one device ended, for a person: its time where it had one (a device skipped or never started
    took none), how long its restart took to come back, and its step's message."""
    line = '%s:%s %s' % (device['address'], device['port'], device.get('outcome'))
    if device.get('outcome') not in ('skipped', 'not-started') and device.get('total_seconds') is not None:
        line += ' in %.1f s' % device['total_seconds']
    if device.get('returned') and device.get('return_seconds') is not None:
        line += ', back after %.1f s' % device['return_seconds']
    return line + ((' (%s)' % device['message']) if device.get('message') else '')


def status_csv(module, cli, sha256):
    """Where each device stands against the image after the run, as the CLI's `status --csv` says it
    by the history the run wrote: its columns and states are the CLI's, never worked out here. None,
    with a warning, when the CLI cannot say (a history it cannot read)."""
    command = [cli, 'status', sha256, '--csv'] + device_list_arguments(module) + history_option(module)
    rc, out, err = run_cli(module, command)
    # Exit status 1 only says that some device does not run the image yet; the CSV is there all the same.
    if rc in (0, 1) and out:
        return out
    module.warn('remote-upgrade-cli status ended with status %d and no CSV: %s' % (rc, err.strip()))
    return None


def check_mode(module, cli, sha256):
    """Asks the CLI what a run would do: the devices, ranges, lists and history are its to read.
    No password: a dry run logs in nowhere."""
    name = os.path.basename(module.params['image'])
    command = [cli, '--dry-run', '--json', '--image-sha256', sha256] + device_arguments(module)
    command += guard_arguments(module) + skip_and_history(module) + image_argument(name)
    rc, out, err = run_cli(module, command)
    if rc != 0:
        module.fail_json(msg='remote-upgrade-cli --dry-run ended with status %d: %s' % (rc, err.strip()),
                         rc=rc, stderr=err)
    warn_history(module, err)
    plan = plan_events(module, out)
    would = [device_name(step['device']) for step in plan if step['action'] == 'upgrade']
    result = dict(changed=bool(would), would_upgrade=would, plan=plan, devices=[], failed_devices=[],
                  device_lines=[plan_line(step) for step in plan],
                  image=dict(path=image_name(module), sha256=sha256))
    told = ['%d of %d devices would be upgraded%s' % (len(would), len(plan), (': ' + ', '.join(would)) if would else '')]
    params = module.params
    if params['canary'] is not None:
        # The run's canary is the first devices it upgrades, in the order the dry run names them.
        result['canary_devices'] = would[:params['canary']]
        told.append('canary first: %s' % (', '.join(result['canary_devices']) or 'none'))
    if params['halt_at'] is not None:
        result['halt_limit'] = halt_limit(halt_at_limit(params['halt_at']), len(would))
        told.append('halt after %d failures' % result['halt_limit'])
    module.exit_json(msg='; '.join(told), **result)


def halted_line(reason):
    """A halt's reason as the CLI says it: "halted: ..." whatever the cause."""
    return reason if reason.startswith('halted: ') else 'halted: ' + reason


# The CLI's last lines for a person at its terminal: where its report went (a temporary file of this
# module's on the site host) and the command to run again. A playbook's user runs the playbook again.
CLI_ADVICE = ('report: ', 'what is left ')


def cli_words(err):
    """The CLI's standard error without its advice to a person at its terminal."""
    return '\n'.join(line for line in err.strip().splitlines() if not line.startswith(CLI_ADVICE))


def next_step(skip_upgraded):
    """What a playbook's user does after a halt: the playbook again, which leaves out what was done."""
    if skip_upgraded:
        return ('next: see to the cause, then run the playbook again: skip_upgraded (the default) '
                'contacts only the devices not upgraded')
    return ('next: see to the cause, then run the playbook again with skip_upgraded true, so that '
            'only the devices not upgraded are contacted')


def failure_message(devices, halted, err, skip_upgraded=True):
    """Why the host fails: the halt first, then each device not upgraded with its message, and after a
    halt the playbook's next step. The devices a halt left unstarted all have the same reason, so they
    are counted rather than named."""
    not_done = [d for d in devices if d.get('outcome') not in DONE]
    named = [d for d in not_done if not (halted and d.get('outcome') == 'not-started')]
    reasons = ['%s:%s %s%s' % (d['address'], d['port'], d.get('outcome'),
                               (' (%s)' % d['message']) if d.get('message') else '') for d in named]
    if len(named) < len(not_done):
        reasons.append('%d not started' % (len(not_done) - len(named)))
    text = '%d of %d devices not upgraded: %s' % (len(not_done), len(devices), '; '.join(reasons) or cli_words(err))
    return '%s; %s; %s' % (halted_line(halted), text, next_step(skip_upgraded)) if halted else text


def image_name(module):
    """The image as the result names it: the action's name for it, else the module's own path."""
    return module.params['image_name'] or os.path.abspath(module.params['image'])


def check_password(module):
    # The CLI reads the password up to the first line break, so it would be cut there and the
    # login fail on every device. The password itself is never part of a message.
    password = module.params['password']
    if password is not None and ('\n' in password or '\r' in password):
        module.fail_json(msg='password holds a line break: remote-upgrade-cli reads one line of it, '
                             'so give a password without line breaks')


def password_input(module):
    """What goes to the CLI's standard input: the password's line, even an empty one."""
    password = module.params['password']
    return None if password is None else password + '\n'


def argument_spec():
    spec = dict(
        image=dict(type='path', required=True),
        image_name=dict(type='str'),
        sha256=dict(type='str'),
        devices=dict(type='list', elements='str', default=[]),
        devices_file=dict(type='path'),
        user=dict(type='str'),
        password=dict(type='str', no_log=True),
        target=dict(type='str', choices=['ipc', 'dsp'], default=DEFAULT_TARGET),
        reboot=dict(type='bool', default=False),
        skip_upgraded=dict(type='bool', default=True),
        verify_return=dict(type='bool', default=True),
        verify_return_seconds=dict(type='int', default=300),
        canary=dict(type='int'),
        halt_at=dict(type='str'),
        window=dict(type='str'),
        max_rate=dict(type='str'),
    )
    spec.update(limit_options())  # port, parallel, retries
    spec.update(CLI_OPTIONS)
    return spec


def main():
    module = AnsibleModule(argument_spec=argument_spec(), required_one_of=[('devices', 'devices_file')],
                           supports_check_mode=True)
    check_limits(module)
    problems = guard_problems(module.params)
    if problems:
        module.fail_json(msg='; '.join(problems))
    check_password(module)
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
    rc, out, err = run_cli(module, fleet_command(module, cli, report, name), cwd=folder,
                           data=password_input(module), binary_data=True)
    try:
        with open(report) as source:
            result = json.load(source)
    except (IOError, OSError, ValueError):
        module.fail_json(msg='remote-upgrade-cli ended with status %d and no report: %s' % (rc, err.strip()),
                         rc=rc, stderr=err, changed=False)

    warn_history(module, err)
    devices = result.get('devices', [])
    failed = ['%s:%s' % (d['address'], d['port']) for d in devices if d.get('outcome') not in DONE]
    summary = result.get('summary', {})
    halted = result.get('halted')
    not_restarted = summary.get('not-restarted', 0)
    # finished: under async, async_status takes a result with `started` (the run's start, below) for a
    # job still running unless it says it has finished.
    sha256 = result.get('image', {}).get('sha256') or module.digest_from_file(image, 'sha256')
    output = dict(changed=summary.get('upgraded', 0) > 0, summary=summary, finished=1,
                  image=dict(result.get('image', {}), path=image_name(module)),
                  started=result.get('started'), ended=result.get('ended'),
                  devices=devices, device_lines=[device_line(d) for d in devices], failed_devices=failed,
                  halted=halted, not_restarted=not_restarted, status_csv=status_csv(module, cli, sha256), rc=rc)
    if rc != 0 or failed or halted:
        module.fail_json(msg=failure_message(devices, halted, err, module.params['skip_upgraded']), stderr=err,
                         **output)
    done = '%d upgraded, %d skipped' % (summary.get('upgraded', 0), summary.get('skipped', 0))
    module.exit_json(msg=done + ((', %d not restarted' % not_restarted) if not_restarted else ''), **output)


if __name__ == '__main__':
    main()
