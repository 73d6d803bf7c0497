# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)
"""The modules against a stand-in remote-upgrade-cli that records how it is called and answers as told."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import csv
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

# ansible/ in the checkout, where ansible_collections/ lies.
COLLECTIONS = os.path.abspath(os.path.join(os.path.dirname(__file__), *(['..'] * 7)))
# Before Ansible is imported: it finds the collection as it does for a play, and so do templates.
os.environ['ANSIBLE_COLLECTIONS_PATH'] = COLLECTIONS

from ansible.parsing.dataloader import DataLoader  # noqa: E402
from ansible.template import Templar  # noqa: E402
from ansible_collections.remote_upgrade.fleet.plugins.filter.csv_row import csv_row  # noqa: E402
from ansible_collections.remote_upgrade.fleet.plugins.module_utils.cli import LIMITS  # noqa: E402
from ansible_collections.remote_upgrade.fleet.plugins.module_utils.rollout import (  # noqa: E402
    halt_at_limit, rate_bits, window_problem, clock_seconds)
from ansible_collections.remote_upgrade.fleet.plugins.modules import upgrade  # noqa: E402

STUB = r'''#!%s
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, 'stub.json')) as source:
    told = json.load(source)
args = sys.argv[1:]
stdin = '' if args == ['--version'] or '--password-stdin' not in args else sys.stdin.read()
with open(os.path.join(here, 'calls.jsonl'), 'a') as calls:
    calls.write(json.dumps({'args': args, 'stdin': stdin, 'cwd': os.getcwd()}) + '\n')
if args == ['--version']:
    print('remote-upgrade-cli %%s (commit 0123456789ab)' %% told['version'])
    sys.exit(0)
elif args[:1] == ['history']:
    for record in told.get('history', []):
        print(json.dumps(record))
elif args[:1] == ['status']:
    sys.stdout.buffer.write(told.get('status_csv', '').encode('utf-8'))
    sys.stderr.write(told.get('status_stderr', ''))
    sys.exit(told.get('status_status', 0))
elif '--dry-run' in args:
    for event in told.get('events', []):
        print(json.dumps(event))
    sys.stderr.write(told.get('stderr', ''))
else:
    if told.get('report') is not None:
        with open(args[args.index('--report') + 1], 'w') as out:
            json.dump(told['report'], out)
    sys.stderr.write(told.get('stderr', ''))
sys.exit(told.get('status', 0))
'''


def record(address, outcome, message=None, port=6258, **fields):
    return dict({'address': address, 'port': port, 'target': 'ipc', 'outcome': outcome, 'message': message,
                 'detail': None, 'attempts': 1, 'upload_seconds': 0.1, 'total_seconds': 0.2,
                 'restart_requested': False, 'restarted': False, 'returned': None, 'return_seconds': None},
                **fields)


def report(*devices, **fields):
    """The CLI's report of these devices; `halted` and the like as fields of its own."""
    summary = {'upgraded': 0, 'failed': 0, 'interrupted': 0, 'not-started': 0, 'unknown': 0, 'skipped': 0}
    for device in devices:
        summary[device['outcome']] += 1
    # Appended, as the CLI does, only when there are any.
    not_restarted = sum(1 for d in devices if d['outcome'] == 'upgraded' and not d['restart_requested'])
    if not_restarted:
        summary['not-restarted'] = not_restarted
    return dict({'image': {'path': 'fw.bin', 'size': 5, 'sha256': 'x'}, 'started': '2026-01-05T09:14:03.120Z',
                 'ended': '2026-01-05T09:15:41.877Z', 'interrupted': False, 'summary': summary,
                 'devices': list(devices)}, **fields)


def dry_run(*plan):
    """A dry run's --json output: (device, action) pairs become plan events."""
    events = [{'event': 'image', 'path': 'fw.bin', 'size': None, 'sha256': 'x'}]
    events += [{'event': 'plan', 'device': device, 'action': action, 'reason': 'because'} for device, action in plan]
    skipped = sum(1 for device, action in plan if action == 'skip')
    return events + [{'event': 'summary', 'upgraded': 0, 'failed': 0, 'interrupted': 0,
                      'not-started': len(plan) - skipped, 'unknown': 0, 'skipped': skipped}]


class ModuleTest(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.cli = os.path.join(self.work, 'remote-upgrade-cli')
        with open(self.cli, 'w') as out:
            out.write(STUB % sys.executable)
        os.chmod(self.cli, 0o755)
        self.image = os.path.join(self.work, 'images', 'fw.bin')
        os.mkdir(os.path.dirname(self.image))
        with open(self.image, 'wb') as out:
            out.write(b'image')
        self.sha256 = hashlib.sha256(b'image').hexdigest()
        self.tell(version='1.2.0')

    def tell(self, **told):
        with open(os.path.join(self.work, 'stub.json'), 'w') as out:
            json.dump(told, out)

    def calls(self):
        path = os.path.join(self.work, 'calls.jsonl')
        if not os.path.exists(path):
            return []
        with open(path) as source:
            return [json.loads(line) for line in source]

    def run_module(self, name, check_mode=False, **params):
        params.setdefault('cli', self.cli)
        args = dict(params, _ansible_check_mode=check_mode, _ansible_tmpdir=self.work)
        path = os.path.join(self.work, 'args.json')
        with open(path, 'w') as out:
            json.dump({'ANSIBLE_MODULE_ARGS': args}, out)
        env = dict(os.environ, PYTHONPATH=COLLECTIONS)
        # Nothing on standard input unless the module sends it, as under Ansible.
        done = subprocess.run([sys.executable, '-m', 'ansible_collections.remote_upgrade.fleet.plugins.modules.' + name,
                               path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False)
        try:
            return json.loads(done.stdout.decode('utf-8'))
        except ValueError:
            self.fail('the module printed no result: %s %s' % (done.stdout, done.stderr))

    def forget_calls(self):
        path = os.path.join(self.work, 'calls.jsonl')
        if os.path.exists(path):
            os.remove(path)

    def fleet_call(self):
        fleet = [call for call in self.calls()
                 if call['args'] != ['--version'] and call['args'][:1] not in (['history'], ['status'])]
        self.assertEqual(len(fleet), 1, fleet)
        return fleet[0]


class UpgradeCommandTest(ModuleTest):

    def test_options_become_the_clis_arguments(self):
        history = os.path.join(self.work, 'site.sqlite3')
        cases = [
            (dict(devices=['10.0.0.1-3']),
             ['--json', '--report', None, '--port', '6258', '--target', 'ipc', '--ip', '10.0.0.1-3',
              '--parallel', '8', '--retries', '0', '--no-reboot', '--skip-upgraded', '--', 'fw.bin'], ''),
            (dict(devices=['10.0.0.1', '10.0.0.9'], port=7000, user='tech', password='pa ss', target='dsp',
                  parallel=3, retries=2, reboot=True, skip_upgraded=False, history=history),
             ['--json', '--report', None, '--port', '7000', '--target', 'dsp', '--ip', '10.0.0.1', '--ip', '10.0.0.9',
              '--user', 'tech', '--parallel', '3', '--retries', '2', '--reboot', '--verify-return=300',
              '--password-stdin', '--history', history, '--', 'fw.bin'], 'pa ss\n'),
            # Every guard, as the CLI's option; a canary goes on by itself, since nobody can answer.
            (dict(devices=['10.0.0.1-20'], canary=2, halt_at='10%', window='22:00-05:00', max_rate='2.5M',
                  reboot=True, verify_return_seconds=30),
             ['--json', '--report', None, '--port', '6258', '--target', 'ipc', '--ip', '10.0.0.1-20',
              '--parallel', '8', '--retries', '0', '--reboot', '--verify-return=30', '--canary', '2', '--yes',
              '--halt-at', '10%', '--window', '22:00-05:00', '--max-rate', '2.5M', '--skip-upgraded',
              '--', 'fw.bin'], ''),
            (dict(devices=['10.0.0.1'], reboot=True, verify_return=False, halt_at='3'),
             ['--json', '--report', None, '--port', '6258', '--target', 'ipc', '--ip', '10.0.0.1',
              '--parallel', '8', '--retries', '0', '--reboot', '--no-verify-return', '--halt-at', '3',
              '--skip-upgraded', '--', 'fw.bin'], ''),
            # Without a restart there is nothing to watch, whatever verify_return says.
            (dict(devices=['10.0.0.1'], verify_return=False, verify_return_seconds=30),
             ['--json', '--report', None, '--port', '6258', '--target', 'ipc', '--ip', '10.0.0.1',
              '--parallel', '8', '--retries', '0', '--no-reboot', '--skip-upgraded', '--', 'fw.bin'], ''),
            # An empty password is a line of its own: without it the CLI finds nothing on standard input.
            (dict(devices=['10.0.0.1'], password=''),
             ['--json', '--report', None, '--port', '6258', '--target', 'ipc', '--ip', '10.0.0.1',
              '--parallel', '8', '--retries', '0', '--no-reboot', '--password-stdin', '--skip-upgraded',
              '--', 'fw.bin'], '\n'),
        ]
        for params, expected, stdin in cases:
            with self.subTest(params=params):
                self.forget_calls()
                self.tell(version='1.2.0', report=report(record('10.0.0.1', 'upgraded')))
                result = self.run_module('upgrade', image=self.image, **params)
                self.assertFalse(result.get('failed'), result)
                call = self.fleet_call()
                expected[2] = call['args'][2]
                self.assertEqual(call['args'], expected)
                self.assertEqual(call['stdin'], stdin)
                self.assertEqual(call['cwd'], os.path.dirname(self.image))
                self.assertNotIn('pa ss', json.dumps(result))

    def test_names_reach_the_cli_as_given(self):
        # An image named like an option is still the image; a user ~root is not root's home folder.
        image = os.path.join(os.path.dirname(self.image), '-fw.bin')
        shutil.copy(self.image, image)
        self.tell(version='1.2.0', report=report(record('10.0.0.1', 'upgraded')))
        result = self.run_module('upgrade', image=image, devices=['10.0.0.1'], user='~root', sha256=self.sha256)
        self.assertFalse(result.get('failed'), result)
        args = self.fleet_call()['args']
        self.assertEqual(args[-2:], ['--', '-fw.bin'])
        self.assertEqual(args[args.index('--user') + 1], '~root')

    def test_devices_file_is_given_by_its_full_path(self):
        self.tell(version='1.2.0', report=report(record('10.0.0.1', 'upgraded')))
        self.run_module('upgrade', image=self.image, devices_file=os.path.relpath(self.image), sha256=self.sha256)
        args = self.fleet_call()['args']
        self.assertEqual(args[args.index('--devices') + 1], self.image)


class UpgradeRefusalTest(ModuleTest):
    """What the module refuses before it runs anything, the CLI's --version included."""

    def test_limits_and_passwords_refused_before_anything_runs(self):
        cases = [
            (dict(parallel=0), 'parallel must be from 1 to 256'),
            (dict(parallel=257), 'parallel must be from 1 to 256'),
            (dict(retries=-1), 'retries must be from 0 to 10'),
            (dict(retries=11), 'retries must be from 0 to 10'),
            (dict(port=0), 'port must be from 1 to 65535'),
            (dict(port=65536), 'port must be from 1 to 65535'),
            (dict(password='first\nsecret'), 'line break'),
            (dict(password='first\r\nsecret'), 'line break'),
            (dict(password='secret\r'), 'line break'),
            (dict(canary=0), 'canary must be 1 or more, not 0'),
            (dict(halt_at='0'), 'halt_at: not a number of devices or a share like 10%: 0'),
            (dict(halt_at='101%'), 'halt_at: not a number of devices or a share like 10%: 101%'),
            (dict(window='22:00-22:00'), 'window: the window begins and ends at the same time: 22:00-22:00'),
            (dict(window='10pm-5am'), 'window: not a time window like 22:00-05:00: 10pm-5am'),
            (dict(max_rate='40 Mbit/s'), 'max_rate: not a rate like 40M, 400M or 1G: 40 Mbit/s'),
            (dict(verify_return_seconds=0), 'verify_return_seconds must be from 1 to 86400, not 0'),
        ]
        for params, words in cases:
            for check_mode in (False, True):
                with self.subTest(params=params, check_mode=check_mode):
                    result = self.run_module('upgrade', check_mode=check_mode, image=self.image,
                                             devices=['10.0.0.1'], **params)
                    self.assertTrue(result.get('failed'), result)
                    self.assertIn(words, result['msg'])
                    self.assertNotIn('secret', json.dumps(result))
        self.assertEqual(self.calls(), [])

    def test_every_wrong_guard_is_named(self):
        result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1'], canary=-1, halt_at='x',
                                 window='22:00', max_rate='0')
        self.assertTrue(result.get('failed'), result)
        self.assertEqual(result['msg'], 'canary must be 1 or more, not -1; '
                                        'halt_at: not a number of devices or a share like 10%: x; '
                                        'window: not a time window like 22:00-05:00: 22:00; '
                                        'max_rate: not a rate like 40M, 400M or 1G: 0')
        self.assertEqual(self.calls(), [])

    def test_the_limits_own_ends_are_taken(self):
        self.tell(version='1.2.0', report=report(record('10.0.0.1', 'upgraded')))
        result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1'], parallel=256, retries=10,
                                 port=65535)
        self.assertFalse(result.get('failed'), result)
        args = self.fleet_call()['args']
        self.assertEqual([args[args.index(option) + 1] for option in ('--parallel', '--retries', '--port')],
                         ['256', '10', '65535'])

    def test_the_documentation_gives_the_limits(self):
        options = yaml.safe_load(upgrade.DOCUMENTATION)['options']
        for name, (lowest, highest, default) in LIMITS.items():
            with self.subTest(name):
                self.assertEqual(options[name]['default'], default)
                self.assertIn('(%d to %d)' % (lowest, highest), options[name]['description'])


class UpgradeResultTest(ModuleTest):

    def test_the_report_becomes_the_result(self):
        cases = [
            ('all upgraded', [record('10.0.0.1', 'upgraded'), record('10.0.0.2', 'upgraded')], 0, True, False),
            ('all skipped', [record('10.0.0.1', 'skipped'), record('10.0.0.2', 'skipped')], 0, False, False),
            ('one failed', [record('10.0.0.1', 'upgraded'), record('10.0.0.2', 'failed', '登录失败')], 1, True, True),
            ('nothing done', [record('10.0.0.1', 'interrupted'), record('10.0.0.2', 'not-started')], 1, False, True),
        ]
        for name, devices, status, changed, failed in cases:
            with self.subTest(name):
                self.tell(version='1.2.0', report=report(*devices), status=status)
                result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1-2'], sha256=self.sha256)
                self.assertEqual(result['changed'], changed)
                self.assertEqual(bool(result.get('failed')), failed)
                self.assertEqual(result['devices'], devices)
                self.assertEqual(result['image']['path'], self.image)
                self.assertEqual((result['started'], result['ended']),
                                 ('2026-01-05T09:14:03.120Z', '2026-01-05T09:15:41.877Z'))
                bad = ['%s:6258' % d['address'] for d in devices if d['outcome'] not in ('upgraded', 'skipped')]
                self.assertEqual(result['failed_devices'], bad)
                for device in bad:
                    self.assertIn(device, result['msg'])
                for message in [d['message'] for d in devices if d['message']]:
                    self.assertIn(message, result['msg'])

    def test_a_halt_fails_the_host_with_its_reason(self):
        cases = [
            ('by the limit of failures', 'halted: 1 of 4 failed, limit 1', 'halted: 1 of 4 failed, limit 1'),
            ('by a canary', 'halted: canary 10.0.0.2:6258 failed', 'halted: canary 10.0.0.2:6258 failed'),
            # The CLI's report says the window's reason without the word, its lines with it.
            ('by the window', 'outside the maintenance window 22:00-05:00',
             'halted: outside the maintenance window 22:00-05:00'),
        ]
        for name, reason, said in cases:
            with self.subTest(name):
                devices = [record('10.0.0.1', 'upgraded'), record('10.0.0.2', 'failed', '升级失败'),
                           record('10.0.0.3', 'not-started', detail=reason),
                           record('10.0.0.4', 'not-started', detail=reason)]
                self.tell(version='1.2.0', report=report(*devices, halted=reason), status=1)
                result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1-4'], halt_at='1')
                self.assertTrue(result['failed'])
                self.assertEqual(result['halted'], reason)
                # Those never started share the halt's reason: counted, not named one by one.
                # Then the playbook's own next step, never the CLI's advice to its terminal.
                self.assertEqual(result['msg'], '%s; 3 of 4 devices not upgraded: 10.0.0.2:6258 failed (升级失败); '
                                                '2 not started; next: see to the cause, then run the playbook '
                                                'again: skip_upgraded (the default) contacts only the devices '
                                                'not upgraded' % said)
                self.assertEqual(result['devices'], devices)
                self.assertEqual(result['failed_devices'], ['10.0.0.2:6258', '10.0.0.3:6258', '10.0.0.4:6258'])
                self.assertTrue(result['changed'])

    def test_a_halted_hosts_msg_gives_the_playbooks_next_step_not_the_clis(self):
        # The window closed as the last device started: halted, with nothing left unstarted, and the
        # CLI's advice to its terminal on standard error.
        reason = 'outside the maintenance window 22:00-05:00'
        advice = ('halted: %s\nreport: /tmp/ansible-tmp-1/report.json\nwhat is left (failed, not started, '
                  'unknown): the same command again with --skip-upgraded does exactly that\n' % reason)
        cases = [('skip_upgraded', True, 'skip_upgraded (the default) contacts only the devices not upgraded'),
                 ('without skip_upgraded', False, 'again with skip_upgraded true')]
        for name, skip, step in cases:
            with self.subTest(name):
                self.tell(version='1.2.0', report=report(record('10.0.0.1', 'upgraded'), halted=reason),
                          status=1, stderr=advice)
                result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1'], window='22:00-05:00',
                                         skip_upgraded=skip)
                self.assertTrue(result['failed'])
                self.assertIn(step, result['msg'])
                self.assertNotIn('--skip-upgraded', result['msg'])
                self.assertNotIn('report.json', result['msg'])
                self.assertEqual(result['stderr'], advice)  # all of it, for whoever wants it

    def test_a_device_not_back_after_its_restart_fails_the_host(self):
        devices = [record('10.0.0.1', 'upgraded', restart_requested=True, restarted=True, returned=True,
                          return_seconds=41.5),
                   record('10.0.0.2', 'failed', '设备重启后未恢复', restart_requested=True, restarted=True,
                          returned=False, return_seconds=300.0,
                          detail='10.0.0.2:6258: went away after the restart and did not come back within 300 s'),
                   record('10.0.0.3', 'failed', '设备未重启', restart_requested=True, restarted=True,
                          returned=False, return_seconds=300.0, detail='10.0.0.3:6258: never went away')]
        self.tell(version='1.2.0', report=report(*devices), status=1)
        result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1-3'], reboot=True)
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'], '2 of 3 devices not upgraded: 10.0.0.2:6258 failed (设备重启后未恢复); '
                                        '10.0.0.3:6258 failed (设备未重启)')
        self.assertEqual(result['failed_devices'], ['10.0.0.2:6258', '10.0.0.3:6258'])
        self.assertEqual(result['devices'], devices)
        self.assertIsNone(result['halted'])
        self.assertEqual(result['not_restarted'], 0)

    def test_devices_not_restarted_are_counted(self):
        cases = [
            ('without reboot', dict(), 2, '2 upgraded, 1 skipped, 2 not restarted'),
            ('restarted and back', dict(restart_requested=True, restarted=True, returned=True, return_seconds=20.0),
             0, '2 upgraded, 1 skipped'),
        ]
        for name, fields, count, msg in cases:
            with self.subTest(name):
                devices = [record('10.0.0.1', 'upgraded', **fields), record('10.0.0.2', 'upgraded', **fields),
                           record('10.0.0.3', 'skipped')]
                self.tell(version='1.2.0', report=report(*devices))
                result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1-3'])
                self.assertFalse(result.get('failed'), result)
                self.assertEqual(result['not_restarted'], count)
                self.assertEqual(result['msg'], msg)

    def test_no_report_fails_with_the_clis_words(self):
        self.tell(version='1.2.0', status=2, stderr='remote-upgrade-cli: --ip: bad address\n')
        result = self.run_module('upgrade', image=self.image, devices=['10.0.0.300'])
        self.assertTrue(result['failed'])
        self.assertIn('bad address', result['msg'])

    def test_an_image_that_changed_on_the_way_contacts_no_device(self):
        result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1'], sha256='0' * 64)
        self.assertTrue(result['failed'])
        self.assertIn('SHA-256', result['msg'])
        self.assertEqual([call['args'] for call in self.calls()], [['--version']])


STATUS_HEADER = ('address,port,target,state,image,sha256,since,upgraded_at,restarted_at,returned_after,attempts,'
                 'message,detail,tool_version,computer,user')


def status_csv(*rows):
    """The CLI's `status --csv`: a byte-order mark, its header, the rows, CRLF after each."""
    return '\ufeff' + ''.join(line + '\r\n' for line in (STATUS_HEADER,) + rows)


class UpgradeAfterTheRunTest(ModuleTest):
    """What the result tells a person and a spreadsheet once the run is done."""

    def test_the_clis_status_of_the_same_devices_by_the_runs_history(self):
        history = os.path.join(self.work, 'site.sqlite3')
        devices_file = os.path.join(self.work, 'devices.csv')
        text = status_csv('10.0.0.1,7000,dsp,awaiting-restart,fw.bin,x,2026-01-05T09:15:41.877Z,,,,1,,,1.3.0,hall-a,tech',
                          '10.0.0.2,7000,dsp,failed,fw.bin,x,,,,,1,登录失败,"a, b",1.3.0,hall-a,tech')
        cases = [
            # Exit status 1 says that some device does not run the image yet: its CSV is the answer still.
            ('a device failed', 1, [record('10.0.0.1', 'upgraded'), record('10.0.0.2', 'failed', '登录失败')], True),
            ('all upgraded', 0, [record('10.0.0.1', 'upgraded'), record('10.0.0.2', 'upgraded')], False),
        ]
        for name, status, devices, failed in cases:
            with self.subTest(name):
                self.forget_calls()
                self.tell(version='1.2.0', report=report(*devices), status=int(failed), status_csv=text,
                          status_status=status)
                result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1', '10.0.0.2'],
                                         devices_file=os.path.relpath(devices_file), port=7000, target='dsp',
                                         user='tech', password='secret', history=history)
                self.assertEqual(bool(result.get('failed')), failed, result)
                self.assertEqual(result['status_csv'], text)
                asked = [call for call in self.calls() if call['args'][:1] == ['status']]
                # The image by the SHA-256 of the run's report; the devices as the run had them, no login.
                self.assertEqual([call['args'] for call in asked],
                                 [['status', 'x', '--csv', '--port', '7000', '--target', 'dsp', '--ip', '10.0.0.1',
                                   '--ip', '10.0.0.2', '--devices', devices_file, '--history', history]])
                self.assertEqual(asked[0]['stdin'], '')
                self.assertNotIn('warnings', result)

    def test_no_status_is_a_warning_not_a_failure(self):
        self.tell(version='1.2.0', report=report(record('10.0.0.1', 'upgraded')), status_status=1,
                  status_stderr='remote-upgrade-cli status: /srv/h.sqlite3: not a database\n')
        result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1'])
        self.assertFalse(result.get('failed'), result)
        self.assertIsNone(result['status_csv'])
        self.assertEqual(result['warnings'], ['remote-upgrade-cli status ended with status 1 and no CSV: '
                                              'remote-upgrade-cli status: /srv/h.sqlite3: not a database'])

    def test_a_line_per_device(self):
        devices = [record('10.0.0.1', 'upgraded', total_seconds=12.34),
                   record('10.0.0.2', 'upgraded', total_seconds=58.0, restart_requested=True, restarted=True,
                          returned=True, return_seconds=41.54),
                   record('10.0.0.3', 'failed', '设备重启后未恢复', total_seconds=306.0, restart_requested=True,
                          restarted=True, returned=False, return_seconds=None),
                   record('10.0.0.4', 'skipped', total_seconds=0.0),
                   record('10.0.0.5', 'not-started', total_seconds=0.0, detail='halted: 1 of 5 failed, limit 1')]
        self.tell(version='1.2.0', report=report(*devices, halted='halted: 1 of 5 failed, limit 1'), status=1)
        result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1-5'], halt_at='1')
        self.assertTrue(result['failed'])
        self.assertEqual(result['device_lines'], ['10.0.0.1:6258 upgraded in 12.3 s',
                                                  '10.0.0.2:6258 upgraded in 58.0 s, back after 41.5 s',
                                                  '10.0.0.3:6258 failed in 306.0 s (设备重启后未恢复)',
                                                  '10.0.0.4:6258 skipped', '10.0.0.5:6258 not-started'])

    def test_the_image_is_named_as_the_action_gives_it(self):
        # The action runs the module on a copy in its own folder and gives the user's name for it.
        cases = [('by the action', dict(image_name='files/fw.bin'), 'files/fw.bin'),
                 ('by the module alone', dict(), self.image)]
        for name, params, path in cases:
            with self.subTest(name):
                self.tell(version='1.2.0', report=report(record('10.0.0.1', 'upgraded')))
                result = self.run_module('upgrade', image=os.path.relpath(self.image), devices=['10.0.0.1'],
                                         **params)
                self.assertFalse(result.get('failed'), result)
                self.assertEqual(result['image']['path'], path)
                self.assertEqual(result['finished'], 1)  # the end of the job, for async_status


class CliVersionTest(ModuleTest):

    def test_a_missing_or_old_cli_names_the_version_needed(self):
        cases = [('missing', os.path.join(self.work, 'nowhere', 'remote-upgrade-cli'), '1.2.0', 'not found'),
                 ('too old', self.cli, '1.1.0', 'too old')]
        for name, cli, version, words in cases:
            for module in ('upgrade', 'history'):
                with self.subTest(name, module=module):
                    self.tell(version=version)
                    params = dict(image=self.image, devices=['10.0.0.1']) if module == 'upgrade' else {}
                    result = self.run_module(module, cli=cli, **params)
                    self.assertTrue(result['failed'])
                    self.assertIn(words, result['msg'])
                    self.assertIn('1.2.0 or newer', result['msg'])
        self.assertFalse(any(call['args'] != ['--version'] for call in self.calls()))


class CheckModeTest(ModuleTest):
    """Check mode asks the CLI's dry run; ranges, device lists, ports and the history are the CLI's to read."""

    def test_check_mode_asks_the_clis_dry_run(self):
        history = os.path.join(self.work, 'site.sqlite3')
        devices_file = os.path.join(self.work, 'devices.csv')
        cases = [
            ('the run by default', dict(devices=['10.0.0.1-3']),
             ['--dry-run', '--json', '--image-sha256', self.sha256, '--port', '6258', '--target', 'ipc',
              '--ip', '10.0.0.1-3', '--skip-upgraded', '--', 'host.bin']),
            ('the same devices as the run, no password', dict(
                devices=['10.0.0.1', '10.0.0.9'], devices_file=os.path.relpath(devices_file), port=7000,
                user='tech', password='secret', target='dsp', parallel=3, retries=2, reboot=True,
                skip_upgraded=False, history=history),
             ['--dry-run', '--json', '--image-sha256', self.sha256, '--port', '7000', '--target', 'dsp',
              '--ip', '10.0.0.1', '--ip', '10.0.0.9', '--devices', devices_file, '--user', 'tech',
              '--history', history, '--', 'host.bin']),
            # The guards too, for the CLI to refuse one as it would in the run; not the restart's options.
            ('the guards', dict(devices=['10.0.0.1-3'], canary=1, halt_at='2', window='22:00-05:00', max_rate='1G',
                                reboot=True, verify_return_seconds=30),
             ['--dry-run', '--json', '--image-sha256', self.sha256, '--port', '6258', '--target', 'ipc',
              '--ip', '10.0.0.1-3', '--canary', '1', '--yes', '--halt-at', '2', '--window', '22:00-05:00',
              '--max-rate', '1G', '--skip-upgraded', '--', 'host.bin']),
        ]
        for name, params, expected in cases:
            with self.subTest(name):
                self.forget_calls()
                self.tell(version='1.2.0', events=dry_run(('10.0.0.1:6258', 'upgrade')))
                # The image is on the control node only: the action copies nothing in check mode.
                result = self.run_module('upgrade', check_mode=True, image='/not/on/this/host.bin',
                                         sha256=self.sha256.upper(), **params)
                self.assertFalse(result.get('failed'), result)
                self.assertEqual([call['args'] for call in self.calls()], [['--version'], expected])
                self.assertEqual(self.calls()[1]['stdin'], '')
                self.assertNotIn('secret', json.dumps(result))

    def test_would_upgrade_is_what_the_plan_says(self):
        plan = [('10.0.0.1:6258', 'upgrade'), ('10.0.0.2:6258', 'skip'), ('10.0.0.3:6258', 'upgrade'),
                ('10.0.1.5:6258', 'upgrade'), ('10.0.1.6:06258', 'skip'), ('10.0.1.7:06258', 'upgrade')]
        self.tell(version='1.2.0', events=dry_run(*plan))
        result = self.run_module('upgrade', check_mode=True, image=self.image, devices=['10.0.0.1-3'],
                                 devices_file=os.path.join(self.work, 'semicolons.csv'))
        self.assertFalse(result.get('failed'), result)
        self.assertTrue(result['changed'])
        # A port written 06258 in a list is the port 6258 that the run's report and failed_devices name.
        self.assertEqual(result['would_upgrade'], ['10.0.0.1:6258', '10.0.0.3:6258', '10.0.1.5:6258',
                                                   '10.0.1.7:6258'])
        self.assertEqual([(step['device'], step['action'], step['reason']) for step in result['plan']],
                         [(device, action, 'because') for device, action in plan])
        self.assertIn('4 of 6 devices would be upgraded', result['msg'])
        self.assertEqual(result['device_lines'][:2], ['10.0.0.1:6258 would be upgraded: because',
                                                      '10.0.0.2:6258 left out: because'])
        self.assertEqual(result['device_lines'][4], '10.0.1.6:6258 left out: because')
        args = self.calls()[-1]['args']
        self.assertEqual(args[args.index('--image-sha256') + 1], self.sha256)  # from the file on this host

    def test_what_the_guards_would_do(self):
        plan = [('10.0.0.1:6258', 'skip'), ('10.0.0.2:6258', 'upgrade'), ('10.0.0.3:6258', 'upgrade'),
                ('10.0.0.4:6258', 'skip'), ('10.0.0.5:6258', 'upgrade'), ('10.0.0.6:6258', 'upgrade')]
        cases = [
            # The canary is the first devices to be upgraded, those left out not counted; a share
            # of failures is one of the devices to be upgraded, rounded up.
            ('a share', dict(canary=2, halt_at='30%'), ['10.0.0.2:6258', '10.0.0.3:6258'], 2,
             '4 of 6 devices would be upgraded: 10.0.0.2:6258, 10.0.0.3:6258, 10.0.0.5:6258, 10.0.0.6:6258; '
             'canary first: 10.0.0.2:6258, 10.0.0.3:6258; halt after 2 failures'),
            ('a canary of more than there are', dict(canary=9, halt_at='1%'), [d for d, a in plan if a == 'upgrade'],
             1, None),
            ('a number', dict(halt_at='3'), None, 3, None),
            ('a canary alone', dict(canary=1), ['10.0.0.2:6258'], None, None),
        ]
        for name, params, canary, limit, msg in cases:
            with self.subTest(name):
                self.tell(version='1.2.0', events=dry_run(*plan))
                result = self.run_module('upgrade', check_mode=True, image=self.image, devices=['10.0.0.1-6'],
                                         **params)
                self.assertFalse(result.get('failed'), result)
                self.assertEqual(result.get('canary_devices'), canary)
                self.assertEqual(result.get('halt_limit'), limit)
                if msg:
                    self.assertEqual(result['msg'], msg)

    def test_nothing_to_do(self):
        self.tell(version='1.2.0', events=dry_run(('10.0.0.1:6258', 'skip')))
        result = self.run_module('upgrade', check_mode=True, image=self.image, devices=['10.0.0.1'])
        self.assertFalse(result['changed'])
        self.assertEqual(result['would_upgrade'], [])

    def test_a_history_the_cli_cannot_read_is_a_warning(self):
        warning = 'remote-upgrade-cli: history: /srv/h.sqlite3: not a database; no device is skipped, every one is upgraded'
        self.tell(version='1.2.0', events=dry_run(('10.0.0.1:6258', 'upgrade')),
                  stderr='image fw.bin: SHA-256 x\n%s\nwould upgrade 1, skip 0\n' % warning)
        result = self.run_module('upgrade', check_mode=True, image=self.image, devices=['10.0.0.1'])
        self.assertFalse(result.get('failed'), result)
        self.assertEqual(result.get('warnings'), [warning])

    def test_a_usage_error_fails_the_host_with_the_clis_words(self):
        self.tell(version='1.2.0', status=2,
                  stderr='remote-upgrade-cli: --ip: not a dotted IPv4 address: 10.0.0.300\n'
                         'Run with --help for the options.\n')
        result = self.run_module('upgrade', check_mode=True, image=self.image, devices=['10.0.0.300'])
        self.assertTrue(result['failed'])
        self.assertIn('not a dotted IPv4 address: 10.0.0.300', result['msg'])


class CsvTest(unittest.TestCase):
    """The combined CSV: the filter's rows, and the file the playbook makes of every site's result."""

    def test_rows(self):
        cases = [
            ('plain', ['site', 6258, 0.25, None], 'site,6258,0.25,\r\n'),
            ('booleans, not Python\'s', [True, False, 1, 0], 'true,false,1,0\r\n'),
            ('formulas made text', ['=HYPERLINK("http://x")', '+1', '-fw.bin', '@SUM(A1)', '\tx', '\rx', 'a=b'],
             '"\'=HYPERLINK(""http://x"")",\'+1,\'-fw.bin,\'@SUM(A1),\'\tx,"\'\rx",a=b\r\n'),
            ('quoted as RFC 4180 says', ['a,b', 'a;b', 'say "hi"', 'two\nlines', '登录失败'],
             '"a,b","a;b","say ""hi""","two\nlines",登录失败\r\n'),
        ]
        for name, values, row in cases:
            with self.subTest(name):
                self.assertEqual(csv_row(values), row)
        self.assertEqual(csv_row(['address'], bom=True), '\ufeffaddress\r\n')

    def test_the_playbooks_file(self):
        # Each site's rows as its CLI gave them, under one header; a quoted cell may hold a line break.
        site_a = status_csv('10.0.0.1,6258,ipc,running,fw.bin,x,2026-01-05T09:15:41.877Z,,,41.500,1,,,1.3.0,a,u',
                            '10.0.0.2,6258,ipc,failed,fw.bin,x,,,,,1,"\'=cmd|"" /C calc""!A0","two\r\nlines",1.3.0,a,u')
        site_d = status_csv('10.0.1.1,6258,ipc,awaiting-restart,fw.bin,x,,,,,1,,,1.3.0,d,u')
        cases = [
            ('sites with and without rows', {
                'site-a': {'site_upgrade': dict(report(record('10.0.0.1', 'upgraded')), status_csv=site_a)},
                # Its CLI could not say, it failed before the CLI ran, it never ran, it has no devices.
                'site-e': {'site_upgrade': dict(report(record('10.0.2.1', 'upgraded')), status_csv=None)},
                'site-b': {'site_upgrade': {'failed': True, 'msg': 'remote-upgrade-cli was not found'}},
                'site-c': {},
                'site-f': {'site_upgrade': dict(report(), status_csv=status_csv())},
                'site-d': {'site_upgrade': dict(report(record('10.0.1.1', 'upgraded')), status_csv=site_d)},
            }, site_a + site_d[len(status_csv()):]),
            ('the first site without rows', {
                'site-c': {},
                'site-d': {'site_upgrade': dict(report(record('10.0.1.1', 'upgraded')), status_csv=site_d)},
            }, site_d),
            ('no site could say', {'site-b': {'site_upgrade': {'failed': True, 'msg': 'no'}}}, ''),
        ]
        for name, hostvars, expected in cases:
            with self.subTest(name):
                self.assertEqual(render_report_csv(hostvars), expected)
        rows = list(csv.reader(io.StringIO(cases[0][2][1:], newline='')))
        self.assertEqual(rows[0], STATUS_HEADER.split(','))
        self.assertEqual([row[:4] for row in rows[1:]], [['10.0.0.1', '6258', 'ipc', 'running'],
                                                         ['10.0.0.2', '6258', 'ipc', 'failed'],
                                                         ['10.0.1.1', '6258', 'ipc', 'awaiting-restart']])


def render_report_csv(hostvars):
    """The combined CSV's content as the playbook's template makes it of these sites' results."""
    with open(os.path.join(COLLECTIONS, 'upgrade-sites.yml')) as source:
        plays = yaml.safe_load(source)
    task = [task for play in plays for block in play['tasks'] for task in block.get('always', [])
            if 'ansible.builtin.copy' in task][0]
    templar = Templar(loader=DataLoader(), variables=dict(ansible_play_hosts_all=list(hostvars), hostvars=hostvars))
    return templar.template(task['ansible.builtin.copy']['content'])


class RolloutCasesTest(unittest.TestCase):
    """The guards read as the CLI reads them: the C++ core is checked against the same cases
    (tests/ansible_limits_test.cpp), so the module refuses exactly what the CLI refuses."""

    def test_the_cases_both_readers_share(self):
        with open(os.path.join(os.path.dirname(__file__), '..', 'module_utils', 'rollout_cases.json')) as source:
            cases = json.load(source)

        def window(text):
            if window_problem(text):
                return None
            start, end = text.split('-', 1)
            return [clock_seconds(start), clock_seconds(end)]

        readers = dict(halt_at=lambda text: list(halt_at_limit(text) or []) or None, window=window,
                       max_rate=rate_bits)
        for option, read in sorted(readers.items()):
            self.assertTrue(cases[option])
            for text, value in cases[option]:
                with self.subTest(option=option, text=text):
                    self.assertEqual(read(text), value)


class HistoryModuleTest(ModuleTest):

    def test_filters_and_records(self):
        records = [record('10.0.0.2', 'failed', '登录失败'), record('10.0.0.1', 'upgraded')]
        self.tell(version='1.2.0', history=records)
        history = os.path.join(self.work, 'h.sqlite3')
        result = self.run_module('history', device='10.0.0.2:6258', image='fw.bin', outcome=['failed', 'skipped'],
                                 since='2026-01-01', limit=5, history=history)
        self.assertEqual(result['records'], records)
        self.assertFalse(result['changed'])
        call = self.calls()[-1]
        self.assertEqual(call['args'], ['history', '--json', '--device', '10.0.0.2:6258', '--image', 'fw.bin',
                                        '--since', '2026-01-01', '--limit', '5', '--outcome', 'failed',
                                        '--outcome', 'skipped', '--history', history])


if __name__ == '__main__':
    unittest.main()
