#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Writes the manual page s5k4h7-otp(1) from the tool's own help texts: `s5k4h7-otp --help` and
each verb's `--help`, so that the page and the help can never say different things.

Usage: make_manual.py TOOL OUT.1
"""

import os
import re
import subprocess
import sys


def roff(text):
    """Plain text as roff: backslashes and leading dots or quotes made harmless."""
    lines = []
    for line in text.rstrip("\n").split("\n"):
        line = line.replace("\\", "\\e").replace("-", "\\-")
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tool, out = sys.argv[1], sys.argv[2]
    # The help filled to 72 columns: the page indents it by seven, and must fit 80.
    env = dict(os.environ, COLUMNS="72")
    top = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True,
                         env=env).stdout
    version = subprocess.run([tool, "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[-1]
    block = top.split("Verbs:", 1)[1].split("\n\n", 1)[0]
    verbs = re.findall(r"^  (\w+)\s{2,}", block, re.M)
    # The command's description, as wrapped for 80 columns, made one line again.
    summary = " ".join(top.split("\nUsage:", 1)[0].split())
    page = [f'.TH S5K4H7\\-OTP 1 "" "s5k4h7-otp {version}" "User Commands"',
            ".SH NAME", f"s5k4h7-otp \\- {roff(summary[0].lower() + summary[1:].rstrip('.'))}",
            ".SH SYNOPSIS", ".B s5k4h7-otp", ".I VERB", "[\\fIOPTIONS\\fR]",
            ".SH DESCRIPTION", ".nf", roff(top), ".fi"]
    for verb in verbs:
        text = subprocess.run([tool, verb, "--help"], capture_output=True, text=True,
                              check=True, env=env).stdout
        page += [f".SH {verb.upper()}", ".nf", roff(text), ".fi"]
    with open(out, "w") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
