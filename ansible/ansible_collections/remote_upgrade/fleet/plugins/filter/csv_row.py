# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)
"""One CSV row as remote-upgrade-cli writes its own, for a spreadsheet to open safely."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
name: csv_row
short_description: One CSV row that a spreadsheet opens safely
version_added: 1.2.0
author:
  - Remote Upgrade developers (!UNKNOWN)
description:
  - Writes a list of values as one CSV row ending with CRLF, the way remote-upgrade-cli writes its own CSV.
  - A text that begins with C(=), C(+), C(-), C(@), a tab or a carriage return gets a leading C(') so that
    a spreadsheet shows it as text instead of running it as a formula.
  - A cell with a comma, a semicolon, a quote or a line break is quoted, a quote doubled.
  - C(true) and C(false) for booleans, an empty cell for null, numbers as they are.
options:
  _input:
    description: The row's values, in order.
    type: list
    elements: raw
    required: true
  bom:
    description:
      - Begin with the byte-order mark, for a file's first row; spreadsheet programs show Chinese only with it.
    type: bool
    default: false
'''

EXAMPLES = r'''
- name: A CSV that a spreadsheet opens with its Chinese intact and no formula run
  ansible.builtin.copy:
    dest: devices.csv
    content: "{{ ['address', 'outcome', 'message'] | remote_upgrade.fleet.csv_row(bom=true) }}{{
              ['192.0.2.7', 'failed', '登录失败'] | remote_upgrade.fleet.csv_row }}"
    mode: "0644"
'''

RETURN = r'''
_value:
  description: The row, its cells separated by commas, ending with CRLF.
  type: str
'''

from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.six import integer_types

# What a spreadsheet takes for the start of a formula.
FORMULA_STARTS = ('=', '+', '-', '@', '\t', '\r')
# What makes a cell need quotes: the separators either kind of list uses, quotes, line breaks.
QUOTED_WHEN = (',', ';', '"', '\r', '\n')
BYTE_ORDER_MARK = u'\ufeff'


def csv_cell(value):
    """One cell. Booleans before numbers: in Python a bool is an int."""
    if value is None:
        return ''
    if isinstance(value, bool):
        return 'true' if value else 'false'
    if isinstance(value, integer_types + (float,)):
        return str(value)
    text = to_text(value)
    if text.startswith(FORMULA_STARTS):
        text = "'" + text
    if any(mark in text for mark in QUOTED_WHEN):
        text = '"' + text.replace('"', '""') + '"'
    return text


def csv_row(values, bom=False):
    """The values as one row, CRLF at its end; with bom, a file's first row."""
    return (BYTE_ORDER_MARK if bom else u'') + u','.join(csv_cell(value) for value in values) + u'\r\n'


class FilterModule(object):

    def filters(self):
        return dict(csv_row=csv_row)
