#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Writes the manual page s5k4h7-otp(1) from the tool's own help texts (`s5k4h7-otp --help` and
each verb's `--help`, so that the page and the help can never say different things) and the
examples of the tool's README, as a Unix manual has them: NAME, SYNOPSIS, DESCRIPTION, a
section per verb with its options, INPUT FORMS, EXIT STATUS, EXAMPLES, FILES and SEE ALSO,
filled by the reader's man.

Usage: make_manual.py TOOL README OUT.1
"""

import os
import re
import subprocess
import sys


def roff(text):
    """Plain text as roff: backslashes and dashes escaped, any other character than ASCII by its
    code point, leading dots or quotes made harmless."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = "".join(c if ord(c) < 128 else f"\\[u{ord(c):04X}]" for c in text)
    return "\\&" + text if text.startswith((".", "'")) else text


def helps(tool, *verb):
    # One line an item: roff fills the text to the reader's width.
    env = dict(os.environ, COLUMNS="1000")
    return subprocess.run([tool, *verb, "--help"], capture_output=True, text=True, check=True,
                          env=env).stdout


def items(text, heading):
    """The entries of a help's section (Options:, Positionals:, Verbs:), each (name, text), and
    those of its option groups, each with the group's name."""
    out, inside, group = [], False, None
    for line in text.split("\n"):
        if line.startswith("[Option Group: "):
            group = line[len("[Option Group: "):-1]
            continue
        if line.strip() == heading:
            inside = True
            continue
        if inside and not line.strip():
            if group is None:
                inside = False
            continue
        if inside and re.match(r"^[A-Z][a-z ]*:$", line):
            inside = False
        m = re.match(r"^\s{2,4}(\S.*?)\s{2,}(\S.*)$", line) if inside else None
        if m:
            out.append((m.group(1), m.group(2), group))
    return out


def exit_statuses(text):
    """The "Exit status:" table of a help as (status, [meaning of each verb]) pairs."""
    table = text.split("Exit status:\n", 1)[1].split("\n\n", 1)[0]
    out = []
    for line in table.split("\n"):
        m = re.match(r"^  (\d)  (.*)$", line)
        if m:
            out.append((m.group(1), [m.group(2)]))
        elif out and re.match(r"^     \w+: ", line):
            out[-1][1].append(line.strip())
        elif out and line.strip():
            out[-1][1][-1] += " " + line.strip()
    return out


def shell_lines(command, width=70):
    """A command line in lines of at most `width`, continued with a backslash."""
    lines, line = [], ""
    for word in command.split(" "):
        if line and len(line) + 1 + len(word) > width - 2:
            lines.append(line + " \\")
            line = "    " + word
        else:
            line = f"{line} {word}" if line else word
    return lines + [line]


def examples(readme):
    """The command lines of the README's Examples section, as printed."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Examples\n", 1)[1].split("\n## ", 1)[0]
    return [line[2:] for line in section.split("\n") if line.startswith("$ s5k4h7-otp ")]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    tool, readme, out = sys.argv[1:]
    top = helps(tool)
    version = subprocess.run([tool, "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[-1]
    summary = top.split("\nUsage:", 1)[0].strip()
    verbs = [(name, text) for name, text, _ in items(top, "Verbs:")]
    page = [f'.TH S5K4H7\\-OTP 1 "" "s5k4h7\\-otp {version}" "User Commands"', ".SH NAME",
            f"s5k4h7\\-otp \\- {roff(summary[0].lower() + summary[1:].rstrip('.'))}",
            ".SH SYNOPSIS"]
    texts = {verb: helps(tool, verb) for verb, _ in verbs}
    for verb, _ in verbs:
        usage = texts[verb].split("Usage: ", 1)[1].split("\n", 1)[0]
        page += [".br", roff(usage.replace("[OPTIONS]", "[OPTIONS]"))]
    page += [".SH DESCRIPTION", roff(summary), ".PP", "Each verb has its own options, below:"]
    for verb, text in verbs:
        page += [".TP", f"\\fB{verb}\\fR", roff(text)]
    forms = None
    for verb, _ in verbs:
        text = texts[verb]
        description = text.split("\nUsage:", 1)[0].strip()
        footer = text.split("\n\n")
        page += [f".SH {verb.upper()}", roff(description)]
        for heading in ("Positionals:", "Options:"):
            group = None
            for name, about, in_group in items(text, heading):
                if in_group != group and in_group:
                    page += [".SS " + roff(in_group)]
                group = in_group
                if name.startswith("--format") and forms is None:
                    forms = about
                page += [".TP", f"\\fB{roff(name)}\\fR", roff(about)]
        # A verb's own closing words (create's), besides its exit statuses.
        for part in footer[1:]:
            if part.startswith("Exit status:") or not part.strip():
                continue
            if not re.match(r"^\s{2}\S", part) and "Usage:" not in part and \
                    not part.startswith(("Options:", "Positionals:", "[Option Group")):
                page += [".PP", roff(" ".join(part.split()))]
    page += [".SH INPUT FORMS", roff(forms or "See the \\-\\-format option of each verb.")]
    page += [".SH EXIT STATUS"]
    for status, meanings in exit_statuses(top):
        page += [".TP", f"\\fB{status}\\fR", "\n.br\n".join(roff(m) for m in meanings)]
    page += [".SH EXAMPLES"]
    for line in examples(readme):
        page += [".PP", ".nf", *(roff(part) for part in shell_lines(line)), ".fi"]
    page += [".SH FILES", ".TP", "\\fIshare/s5k4h7\\-otp/\\fR",
             roff("beside the installed tool: lot_plot.py, lot_report.py, lot_compare.py and "
                  "history_plot.py, the python3 scripts of --plot, --report, --against and "
                  "history --plot"),
             ".TP", "\\fIlib/\\fR",
             roff("the shared object the tool loads unless --lib names another"),
             ".SH SEE ALSO", "xxd(1), hexdump(1), od(1), srec_cat(1), sqlite3(1), psql(1)"]
    with open(out, "w") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
