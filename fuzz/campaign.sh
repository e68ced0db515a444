#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# A long fuzz campaign: several jobs for a time budget, then the new finds that add coverage are
# merged into the checked-in corpus (review and commit them). Prints the figures the README
# quotes: inputs, inputs per second, coverage and peak memory.
#
# Usage: fuzz/campaign.sh [--target inprocess_fuzzer|format_fuzzer|reader_fuzzer] [--seconds N]
#                        [--jobs N]
#   inprocess_fuzzer (default) is guided by the library's own branches; format_fuzzer goes
#   through the shared object, loaded afresh for every input; reader_fuzzer is the tool's reader
#   of images and dumps, with its own corpus (fuzz/reader_corpus).
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
cd "$(dirname "$0")/.."
target=inprocess_fuzzer seconds=3600 jobs=$(nproc)
while [ $# -gt 0 ]; do
    case "$1" in
        --target) target=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        *) echo "usage: $0 [--target inprocess_fuzzer|format_fuzzer|reader_fuzzer] [--seconds N] [--jobs N]" >&2
           exit 2 ;;
    esac
done
corpus=fuzz/corpus
case "$target" in
    inprocess_fuzzer|format_fuzzer) ;;
    reader_fuzzer) corpus=fuzz/reader_corpus ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
esac

build=build/asan
if [ ! -x "$build/fuzz/$target" ]; then
    mkdir -p "$build"
    CC=clang CXX=clang++ cmake -S . -B "$build" -DOTP_SANITIZE=address,undefined -DOTP_FUZZ=ON \
        >"$build/campaign-configure.log"
    cmake --build "$build" -j"$(nproc)" --target "$target" >"$build/campaign-build.log"
fi
work=build/fuzz-campaign/$target
rm -rf "$work" && mkdir -p "$work/new" "$work/artifacts"
log=$work/campaign.log
echo "$target: $jobs jobs for $seconds s; log in $log"
# fork mode: a crash or a leak in one job is saved and reported, and the others go on.
/usr/bin/time -f 'peak memory %M KB' "$build/fuzz/$target" -fork="$jobs" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/new" "$corpus" >"$log" 2>&1 || { tail -n 30 "$log"; exit 1; }

before=$(ls "$corpus" | wc -l)
"$build/fuzz/$target" -merge=1 "$corpus" "$work/new" >>"$log" 2>&1
after=$(ls "$corpus" | wc -l)
last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1)
inputs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
echo "inputs:         $inputs ($(( inputs / seconds )) a second, all jobs)"
# Fork mode's status line merges the jobs' feature sets and prints that count as "cov" too; the
# edges are what one process counts over the merged corpus ("INITED cov: edges ft: features").
inited=$("$build/fuzz/$target" -runs=0 "$corpus" 2>&1 | grep -E 'INITED cov: ' | tail -n 1)
echo "coverage:       $(sed -E 's/.* cov: ([0-9]+) ft: ([0-9]+).*/\1 edges, \2 features/' <<<"$inited") (one process over the merged corpus)"
echo "$(grep -o 'peak memory [0-9]* KB' "$log" | tail -n 1) (the largest job)"
echo "crashes:        $(ls "$work/artifacts" | wc -l)"
echo "corpus:         $before inputs before, $after after the merge"
