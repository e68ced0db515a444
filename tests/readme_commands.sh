#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Runs README.md's shell lines as printed, in a copy of the checkout where only the main job has
# run: the host example's two lines, the sample lot, and the install to a prefix with the tool it
# installs. What a newcomer types right after the main job must work.
#
# Usage: tests/readme_commands.sh SOURCE-TREE
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
tree=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of the tracked files (no build folder): the main job alone, as a newcomer runs it.
(cd "$tree" && git ls-files -z 2>"$work/git.err" || find . -path ./build -prune -o -type f -print0) |
    (cd "$tree" && xargs -0 cp --parents -t "$work") 2>"$work/copy.err"
cd "$work"
bash scripts/decode_sample.sh >main-job.out 2>&1 || { cat main-job.out; exit 1; }
grep -q 'record filled' main-job.out || { echo "the main job decoded nothing" >&2; exit 1; }
# The C example, saved as the README says, and the two shell lines after it, as printed.
awk '/^## How a camera host uses it/ { s = 1 } s && /^```c$/ { i = 1; next } i && /^```$/ { exit }
     i { print }' README.md >host_example.c
awk '/give the loader both folders/ { s = 1 } s && /^```sh$/ { i = 1; next } i && /^```$/ { exit }
     i { print }' README.md >host_example.sh
[ "$(wc -l <host_example.sh)" -eq 2 ] || { echo "the host example's lines moved" >&2; exit 1; }
out=$(bash host_example.sh 2>host_example.err)
[ "$out" = "R/G 0.596285, B/G 0.579668, Gr/Gb 1.000000" ] ||
    { echo "the README's host example printed: $out" >&2; exit 1; }
# The sample lot, as printed.
awk '/^After the main job the tool is/ { s = 1 } s && /^```sh$/ { i = 1; next } i && /^```$/ { exit }
     i { print }' README.md >sample_lot.sh
bash sample_lot.sh >lot.out 2>&1 || { cat lot.out; exit 1; }
[ -s lot.png ] && head -n 1 lot.csv | grep -q '^file,verdict' && grep -q '<!DOCTYPE html>' lot.html ||
    { echo "the sample lot wrote no picture, rows or report" >&2; exit 1; }
grep -q '^lot: PASS$' lot.out || { echo "the sample lot ended without its verdict:" >&2; cat lot.out; exit 1; }
# The install, as printed, into a prefix of this test's own instead of ~/.local.
awk '/^To install the tool/ { s = 1 } s && /^```sh$/ { i = 1; next } i && /^```$/ { exit }
     i { print }' README.md | sed "s|~/.local|$work/prefix|g" >install.sh
bash install.sh >install.out 2>&1 || { cat install.out; exit 1; }
grep -q "^library $work/prefix/lib/" install.out ||
    { echo "the installed tool did not load the installed library:" >&2; cat install.out; exit 1; }
[ -s "$work/prefix/share/man/man1/s5k4h7-otp.1" ] && [ -s "$work/prefix/include/kolvar_s5k4h7_otp.h" ] ||
    { echo "the install lacks the manual page or the header" >&2; exit 1; }
"$work/prefix/bin/s5k4h7-otp" create --lot 20 -o "$work/installed-lot" >installed.out
"$work/prefix/bin/s5k4h7-otp" lot "$work/installed-lot" --plot "$work/installed.png" >>installed.out
[ -s "$work/installed.png" ] || { echo "the installed tool drew no picture" >&2; exit 1; }
echo "README.md's commands work as printed after the main job alone, and after an install"
