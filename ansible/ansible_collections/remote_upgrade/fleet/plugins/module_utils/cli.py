# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)
"""What both modules share: finding remote-upgrade-cli, checking its version, running it."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

# The first release with --dry-run and --image-sha256, which check mode asks, and the limits below.
REQUIRED_VERSION = (1, 2, 0)
REQUIRED_TEXT = '.'.join(str(part) for part in REQUIRED_VERSION)

# The limits every front end of remote-upgrade-cli shares, as (lowest, highest, default): the
# upgrade module's defaults and its checks come from here. They are the CLI's own
# (upgrade/upgrade_defaults.h), and a test of the C++ build reads these two lines and compares,
# so keep each on one line.
LIMITS = dict(parallel=(1, 256, 8), retries=(0, 10, 0), port=(1, 65535, 6258))
DEFAULT_TARGET = 'ipc'

# The options of every module that runs the CLI (the doc fragment remote_upgrade.fleet.cli).
CLI_OPTIONS = dict(
    history=dict(type='path'),
    cli=dict(type='path'),
)


def limit_options():
    """The argument_spec entries of the limited options, with the CLI's defaults."""
    return dict((name, dict(type='int', default=limit[2])) for name, limit in LIMITS.items())


def check_limits(module):
    """Fails the module, before anything runs, for a limited option out of the CLI's range."""
    for name in sorted(LIMITS):
        lowest, highest = LIMITS[name][:2]
        value = module.params[name]
        if not lowest <= value <= highest:
            module.fail_json(msg='%s must be from %d to %d, not %d' % (name, lowest, highest, value))


def run_cli(module, command, **kwargs):
    """Runs the CLI with these exact arguments: a file named $HOME or ~x is not a variable here."""
    return module.run_command(command, expand_user_and_vars=False, **kwargs)


def find_cli(module):
    """The CLI's path (the cli option, else the one on PATH), or the module fails saying what it needs."""
    wanted = module.params['cli'] or 'remote-upgrade-cli'
    path = module.get_bin_path(wanted)
    if path is None:
        module.fail_json(msg='%s was not found on this host: this module needs remote-upgrade-cli %s or newer'
                         % (wanted, REQUIRED_TEXT))
    rc, out, err = run_cli(module, [path, '--version'])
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
    rc, out, err = run_cli(module, [cli, 'history', '--json'] + filters + history_option(module))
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
