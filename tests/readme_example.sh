#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Compiles and runs README.md's host example exactly as the README shows it, so that the two
# cannot drift apart: the first C block under "How a camera host uses it".
#
# Usage: tests/readme_example.sh SOURCE-TREE LIBRARY-FOLDER LIBLOG-FOLDER
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
tree=$1 libdir=$2 logdir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^## How a camera host uses it/ { section = 1 }
     section && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$tree/README.md" >"$work/host_example.c"
[ -s "$work/host_example.c" ] || { echo "no C example in README.md" >&2; exit 1; }
cc -std=c11 -Wall -Wextra -Werror -I "$tree/include" -o "$work/host_example" \
    "$work/host_example.c" -ldl
out=$(LD_LIBRARY_PATH="$libdir:$logdir" "$work/host_example" "$tree/samples/good-module.bin" 2>"$work/stderr.txt")
[ "$out" = "R/G 0.596285, B/G 0.579668, Gr/Gb 1.000000" ] ||
    { echo "the example printed: $out" >&2; exit 1; }
# Without liblog on the loader's path it must say so, not crash.
if LD_LIBRARY_PATH="$libdir" "$work/host_example" "$tree/samples/good-module.bin" \
        >"$work/out" 2>"$work/err"; then
    echo "the example worked without liblog: the check proves nothing" >&2
    exit 1
fi
grep -q 'liblog' "$work/err" || { echo "no dlopen error: $(cat "$work/err")" >&2; exit 1; }
echo "README.md's host example compiles, runs and decodes the sample"
