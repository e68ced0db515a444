# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""The one way the measuring scripts run a command: checked, its output as text."""

import subprocess


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout
