# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)
"""What both modules share: finding remote-upgrade-cli, checking its version, running it."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

# The first release with --skip-upgraded and the history the modules read.
REQUIRED_VERSION = (1, 1, 0)
REQUIRED_TEXT = '.'.join(str(part) for part in REQUIRED_VERSION)

# The options of every module that runs the CLI (the doc fragment remote_upgrade.fleet.cli).
CLI_OPTIONS = dict(
    history=dict(type='path'),
    cli=dict(type='path'),
)


def find_cli(module):
    """The CLI's path (the cli option, else the one on PATH), or the module fails saying what it needs."""
    wanted = module.params['cli'] or 'remote-upgrade-cli'
    path = module.get_bin_path(wanted)
    if path is None:
        module.fail_json(msg='%s was not found on this host: this module needs remote-upgrade-cli %s or newer'
                         % (wanted, REQUIRED_TEXT))
    rc, out, err = module.run_command([path, '--version'])
    match = re.search(r'(\d+)\.(\d+)\.(\d+)', out)
    if rc != 0 or match is None:
        module.fail_json(msg='%s --version did not answer with a version (%s): this module needs '
                             'remote-upgrade-cli %s or newer' % (path, (err or out).strip(), REQUIRED_TEXT))
    version = tuple(int(part) for part in match.groups())
    if version < REQUIRED_VERSION:
        module.fail_json(msg='%s is remote-upgrade-cli %s, too old: this module needs %s or newer'
                             % (path, match.group(0), REQUIRED_TEXT))
    return path


def history_option(module):
    """The CLI's --history for the module's history option, absolute: the CLI may run in another folder."""
    if module.params['history']:
        return ['--history', os.path.abspath(module.params['history'])]
    return []


def history_records(module, cli, filters):
    """The CLI's `history --json` with these filters (a list of arguments): its records, newest first."""
    rc, out, err = module.run_command([cli, 'history', '--json'] + filters + history_option(module))
    if rc != 0:
        module.fail_json(msg='remote-upgrade-cli history failed: %s' % err.strip(), rc=rc, stderr=err)
    records = []
    for line in out.splitlines():
        if line.strip():
            try:
                records.append(json.loads(line))
            except ValueError:
                module.fail_json(msg='remote-upgrade-cli history printed a line that is not JSON: %s' % line)
    return records
