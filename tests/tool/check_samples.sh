#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# The shipped samples must be exactly what scripts/make_samples.sh makes with today's tool.
# Usage: check_samples.sh TOOL SOURCE-DIR
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
tool=$1 src=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$src/scripts/make_samples.sh" "$tool" "$out"
status=0
for made in "$out"/*; do
    name=$(basename "$made")
    if ! cmp "$made" "$src/samples/$name"; then
        echo "samples/$name differs from what make_samples.sh makes; rerun it" >&2
        status=1
    fi
done
for shipped in "$src"/samples/*.bin; do
    [ -e "$out/$(basename "$shipped")" ] || { echo "$shipped is not made by make_samples.sh" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "samples match"
exit "$status"
