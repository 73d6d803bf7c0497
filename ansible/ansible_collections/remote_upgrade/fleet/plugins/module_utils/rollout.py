# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)
"""The guarded rollout's options read as remote-upgrade-cli reads them (upgrade/rollout.cpp), so that
a wrong one fails the task, in the CLI's words, before a device is contacted or an image copied.
tests/unit/plugins/module_utils/rollout_cases.json holds the cases both readers are checked against."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import math
import re

# Each number as the CLI's std::from_chars takes it: ASCII digits, no sign, no blanks, no
# underscores, an int that fits in 32 bits.
HALT_AT = re.compile(r'^([0-9]+)(%?)$')
CLOCK = re.compile(r'^([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?$')
RATE = re.compile(r'^((?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)([kKMG]?)$')
RATE_SCALES = {'': 1, 'k': 1e3, 'K': 1e3, 'M': 1e6, 'G': 1e9}
INT_MAX = 2 ** 31 - 1
# The most a rate may be, in bits per second.
RATE_MAX = 1e15


def halt_at_limit(text):
    """(value, percent) for "3" or "10%", or None: a whole number, at least 1, a share at most 100 %."""
    match = HALT_AT.match(text)
    if match is None or int(match.group(1)) > INT_MAX:
        return None
    value, percent = int(match.group(1)), match.group(2) == '%'
    if value < 1 or (percent and value > 100):
        return None
    return value, percent


def halt_limit(halt_at, devices):
    """The failures that halt a batch of `devices` to upgrade: a share rounded up, and at least 1."""
    value, percent = halt_at
    if not percent:
        return value
    return max(1, (value * devices + 99) // 100)


def clock_seconds(text):
    """Seconds after midnight for "22:00" or "22:00:30", or None."""
    match = CLOCK.match(text)
    if match is None:
        return None
    hours, minutes, seconds = (int(part or 0) for part in match.groups())
    if hours > 23 or minutes > 59 or seconds > 59:
        return None
    return hours * 3600 + minutes * 60 + seconds


def window_problem(text):
    """What is wrong with a window like "22:00-05:00", in the CLI's words, or None."""
    start, dash, end = text.partition('-')
    start, end = clock_seconds(start), clock_seconds(end)
    if not dash or start is None or end is None:
        return 'not a time window like 22:00-05:00: %s' % text
    if start == end:
        return 'the window begins and ends at the same time: %s' % text
    return None


def rate_bits(text):
    """Bits per second for "40M", "2.5M", "1G", "100k" or plain bits, or None."""
    match = RATE.match(text)
    if match is None:
        return None
    # Rounded half away from zero, as C++'s std::round: "0.5" is 1 bit per second.
    bits = math.floor(float(match.group(1)) * RATE_SCALES[match.group(2)] + 0.5)
    if not 1 <= bits <= RATE_MAX:
        return None
    return int(bits)


def guard_problems(params):
    """Every guard option that the CLI would refuse, as `option: why`, in the options' order."""
    problems = []
    if params['canary'] is not None and params['canary'] < 1:
        problems.append('canary must be 1 or more, not %d' % params['canary'])
    if params['halt_at'] is not None and halt_at_limit(params['halt_at']) is None:
        problems.append('halt_at: not a number of devices or a share like 10%%: %s' % params['halt_at'])
    if params['window'] is not None and window_problem(params['window']):
        problems.append('window: ' + window_problem(params['window']))
    if params['max_rate'] is not None and rate_bits(params['max_rate']) is None:
        problems.append('max_rate: not a rate like 40M, 400M or 1G: %s' % params['max_rate'])
    if not 1 <= params['verify_return_seconds'] <= 86400:
        problems.append('verify_return_seconds must be from 1 to 86400, not %d' % params['verify_return_seconds'])
    return problems
