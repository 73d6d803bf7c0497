# -*- coding: utf-8 -*-
# Copyright: Remote Upgrade developers
# MIT License (see LICENSE in the repository's root)
"""Copies the image from the control node to the site host once, then runs the upgrade module there."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import os

from ansible.errors import AnsibleAction, AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible.utils.hashing import secure_hash


class ActionModule(ActionBase):

    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        # A site's run takes minutes: under `async` the play polls it and shows it at work, instead
        # of a task silent until it ends (check mode refuses async, in Ansible itself).
        self._supports_async = True
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # no longer has any effect
        args = self._task.args.copy()
        given = args.get('image')
        wrap_async = bool(self._task.async_val) and not self._connection.has_native_async
        try:
            if not given:
                raise AnsibleActionFail('image is required')
            try:
                local = self._loader.get_real_file(self._find_needle('files', os.path.expanduser(given)))
            except AnsibleError as error:
                raise AnsibleActionFail(to_text(error))
            # The module checks the copy against this before any device is contacted; in check
            # mode it names the image by it to the CLI's dry run, since nothing is copied then.
            args['sha256'] = secure_hash(local, hash_func=hashlib.sha256)
            # The module names the image in its result as the user gave it, not by the copy it runs:
            # under async its result reaches the play without passing through here.
            args['image_name'] = given
            if not self._play_context.check_mode:
                # The file's own name, so that the site's history names the image as the user does.
                remote = self._connection._shell.join_path(self._connection._shell.tmpdir, os.path.basename(given))
                self._transfer_file(local, remote)
                self._fixup_perms2((self._connection._shell.tmpdir, remote))
                args['image'] = remote
            result.update(self._execute_module(module_name='remote_upgrade.fleet.upgrade', module_args=args,
                                               task_vars=task_vars, wrap_async=wrap_async))
        except AnsibleAction as error:
            result.update(error.result)
        finally:
            # Once a module is started under async, Ansible forgets the folder (tmpdir is None here):
            # the module still needs the image copied there, and the async wrapper removes it when the
            # module ends. Before that, or without async, the folder is this action's to remove.
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
