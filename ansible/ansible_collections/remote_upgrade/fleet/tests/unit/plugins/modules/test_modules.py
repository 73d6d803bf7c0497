# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)
"""The modules against a stand-in remote-upgrade-cli that records how it is called and answers as told."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# ansible/ in the checkout, where ansible_collections/ lies.
COLLECTIONS = os.path.abspath(os.path.join(os.path.dirname(__file__), *(['..'] * 7)))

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
else:
    if told.get('report') is not None:
        with open(args[args.index('--report') + 1], 'w') as out:
            json.dump(told['report'], out)
    sys.stderr.write(told.get('stderr', ''))
sys.exit(told.get('status', 0))
'''


def record(address, outcome, message=None, port=6258):
    return {'address': address, 'port': port, 'target': 'ipc', 'outcome': outcome, 'message': message,
            'attempts': 1, 'upload_seconds': 0.1, 'total_seconds': 0.2, 'restart_requested': False,
            'restarted': False}


def report(*devices):
    summary = {'upgraded': 0, 'failed': 0, 'interrupted': 0, 'not-started': 0, 'skipped': 0}
    for device in devices:
        summary[device['outcome']] += 1
    return {'image': {'path': 'fw.bin', 'size': 5, 'sha256': 'x'}, 'summary': summary, 'devices': list(devices)}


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
        self.tell(version='1.1.0')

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
        done = subprocess.run([sys.executable, '-m', 'ansible_collections.remote_upgrade.fleet.plugins.modules.' + name,
                               path], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        try:
            return json.loads(done.stdout.decode('utf-8'))
        except ValueError:
            self.fail('the module printed no result: %s %s' % (done.stdout, done.stderr))

    def fleet_call(self):
        fleet = [call for call in self.calls() if call['args'] != ['--version'] and call['args'][:1] != ['history']]
        self.assertEqual(len(fleet), 1, fleet)
        return fleet[0]


class UpgradeCommandTest(ModuleTest):

    def test_options_become_the_clis_arguments(self):
        history = os.path.join(self.work, 'site.sqlite3')
        cases = [
            (dict(devices=['10.0.0.1-3']),
             ['--json', '--report', None, '--port', '6258', '--target', 'ipc', '--parallel', '8', '--retries', '0',
              '--no-reboot', '--ip', '10.0.0.1-3', '--skip-upgraded', 'fw.bin'], ''),
            (dict(devices=['10.0.0.1', '10.0.0.9'], port=7000, user='tech', password='pa ss', target='dsp',
                  parallel=3, retries=2, reboot=True, skip_upgraded=False, history=history),
             ['--json', '--report', None, '--port', '7000', '--target', 'dsp', '--parallel', '3', '--retries', '2',
              '--reboot', '--ip', '10.0.0.1', '--ip', '10.0.0.9', '--user', 'tech', '--password-stdin',
              '--history', history, 'fw.bin'], 'pa ss\n'),
        ]
        for params, expected, stdin in cases:
            with self.subTest(params=params):
                os.remove(os.path.join(self.work, 'calls.jsonl')) if self.calls() else None
                self.tell(version='1.1.0', report=report(record('10.0.0.1', 'upgraded')))
                result = self.run_module('upgrade', image=self.image, **params)
                self.assertFalse(result.get('failed'), result)
                call = self.fleet_call()
                expected[2] = call['args'][2]
                self.assertEqual(call['args'], expected)
                self.assertEqual(call['stdin'], stdin)
                self.assertEqual(call['cwd'], os.path.dirname(self.image))
                self.assertNotIn('pa ss', json.dumps(result))

    def test_devices_file_is_given_by_its_full_path(self):
        self.tell(version='1.1.0', report=report(record('10.0.0.1', 'upgraded')))
        self.run_module('upgrade', image=self.image, devices_file=os.path.relpath(self.image), sha256=self.sha256)
        args = self.fleet_call()['args']
        self.assertEqual(args[args.index('--devices') + 1], self.image)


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
                self.tell(version='1.1.0', report=report(*devices), status=status)
                result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1-2'], sha256=self.sha256)
                self.assertEqual(result['changed'], changed)
                self.assertEqual(bool(result.get('failed')), failed)
                self.assertEqual(result['devices'], devices)
                self.assertEqual(result['image']['path'], self.image)
                bad = ['%s:6258' % d['address'] for d in devices if d['outcome'] not in ('upgraded', 'skipped')]
                self.assertEqual(result['failed_devices'], bad)
                for device in bad:
                    self.assertIn(device, result['msg'])
                for message in [d['message'] for d in devices if d['message']]:
                    self.assertIn(message, result['msg'])

    def test_no_report_fails_with_the_clis_words(self):
        self.tell(version='1.1.0', status=2, stderr='remote-upgrade-cli: --ip: bad address\n')
        result = self.run_module('upgrade', image=self.image, devices=['10.0.0.300'])
        self.assertTrue(result['failed'])
        self.assertIn('bad address', result['msg'])

    def test_an_image_that_changed_on_the_way_contacts_no_device(self):
        result = self.run_module('upgrade', image=self.image, devices=['10.0.0.1'], sha256='0' * 64)
        self.assertTrue(result['failed'])
        self.assertIn('SHA-256', result['msg'])
        self.assertEqual([call['args'] for call in self.calls()], [['--version']])


class CliVersionTest(ModuleTest):

    def test_a_missing_or_old_cli_names_the_version_needed(self):
        cases = [('missing', os.path.join(self.work, 'nowhere', 'remote-upgrade-cli'), '1.1.0', 'not found'),
                 ('too old', self.cli, '1.0.0', 'too old')]
        for name, cli, version, words in cases:
            for module in ('upgrade', 'history'):
                with self.subTest(name, module=module):
                    self.tell(version=version)
                    params = dict(image=self.image, devices=['10.0.0.1']) if module == 'upgrade' else {}
                    result = self.run_module(module, cli=cli, **params)
                    self.assertTrue(result['failed'])
                    self.assertIn(words, result['msg'])
                    self.assertIn('1.1.0 or newer', result['msg'])
        self.assertFalse(any(call['args'] != ['--version'] for call in self.calls()))


class CheckModeTest(ModuleTest):

    def test_check_mode_asks_the_history_and_contacts_no_device(self):
        csv_path = os.path.join(self.work, 'devices.csv')
        with open(csv_path, 'w') as out:
            out.write('\ufeffAddress , port,password\n# hall B\n\n10.0.1.5,,"a,b"\n10.0.1.6,7000,\n')
        self.tell(version='1.1.0', history=[
            dict(record('10.0.0.2', 'upgraded'), sha256=self.sha256),
            dict(record('10.0.0.3', 'failed'), sha256=self.sha256),      # newer than its upgrade below
            dict(record('10.0.0.3', 'upgraded'), sha256=self.sha256),
            dict(record('10.0.1.6', 'upgraded', port=7000), sha256=self.sha256),
        ])
        result = self.run_module('upgrade', check_mode=True, image='/not/on/this/host.bin', sha256=self.sha256,
                                 devices=['10.0.0.1-3', '10.0.0.9'], devices_file=csv_path)
        self.assertFalse(result.get('failed'), result)
        self.assertTrue(result['changed'])
        self.assertEqual(result['would_upgrade'], ['10.0.0.1:6258', '10.0.0.3:6258', '10.0.0.9:6258', '10.0.1.5:6258'])
        self.assertEqual([call['args'] for call in self.calls()],
                         [['--version'], ['history', '--json', '--image', self.sha256]])

    def test_check_mode_when_every_device_has_the_image(self):
        self.tell(version='1.1.0', history=[dict(record('10.0.0.1', 'upgraded'), sha256=self.sha256)])
        result = self.run_module('upgrade', check_mode=True, image=self.image, devices=['10.0.0.1'])
        self.assertFalse(result['changed'])
        self.assertEqual(result['would_upgrade'], [])


class HistoryModuleTest(ModuleTest):

    def test_filters_and_records(self):
        records = [record('10.0.0.2', 'failed', '登录失败'), record('10.0.0.1', 'upgraded')]
        self.tell(version='1.1.0', history=records)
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
