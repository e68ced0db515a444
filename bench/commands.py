# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""The one way the measuring scripts run a command: checked, its output as text."""

import subprocess


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def write_figures(readme, name, text):
    """Puts `text` between the `<!-- NAME-figures:begin -->` and `...:end -->` markers of the
    file `readme`, in place of what stood there."""
    with open(readme) as f:
        content = f.read()
    begin, end = f"<!-- {name}-figures:begin -->", f"<!-- {name}-figures:end -->"
    if begin not in content or end not in content:
        raise SystemExit(f"{readme} has no {begin} ... {end} markers")
    head, rest = content.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(readme, "w") as f:
        f.write(head + begin + "\n" + text + "\n" + end + tail)
