#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# The manual page as a reader gets it: groff finds nothing to warn of, and rendered at 80 columns
# no line is wider, nor is any line of the help on a pipe (80 columns there).
#
# Usage: tests/tool/check_manual.sh TOOL MANUAL
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
tool=$1 manual=$2
warnings=$(groff -man -ww -z "$manual" 2>&1)
[ -z "$warnings" ] || { echo "groff warns of the manual:" >&2; echo "$warnings" >&2; exit 1; }
# Counted in characters, not bytes: groff's hyphens and quotes are UTF-8.
wide=$(groff -man -Tutf8 -rLL=80n "$manual" | sed 's/.\x08//g' |
    python3 -c 'import sys; [print(l, end="") for l in sys.stdin if len(l.rstrip("\n")) > 80]')
[ -z "$wide" ] || { echo "the manual at 80 columns has wider lines:" >&2; echo "$wide" >&2; exit 1; }
for verb in "" decode pages create lot history; do
    # shellcheck disable=SC2086  # no verb: the command's own help
    wide=$(env -u COLUMNS "$tool" $verb --help | awk 'length($0) > 80')
    [ -z "$wide" ] || { echo "'$verb --help' has lines past 80 columns:" >&2; echo "$wide" >&2; exit 1; }
done
echo "the manual lints clean and fits 80 columns, and so does every help"
