#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Makes the fuzz target's seed corpus from images made by the tool's create verb. Each seed is:
# a byte for the number of calls, then per call a mode byte and the 126 page bytes (see the
# layout in fuzz_input.h).
# Usage: fuzz/make_corpus.sh TOOL [DIR]   (DIR defaults to fuzz/corpus)
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
tool=$1
dir=${2:-"$(dirname "$0")/corpus"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir"

image() {  # NAME CREATE-OPTIONS...
    local name=$1; shift
    "$tool" create -o "$work/$name.bin" "$@"
    head -c 126 "$work/$name.bin" >"$work/$name.pages"
}
image good --pages 0
image good1 --pages 1
image bad0 --pages 0,1 --bad-checksum 0
image bad1 --pages 1,2 --bad-checksum 1
image blank --pages none
image c0 --pages 0,2 --flag 0=0xc0
image unflagged --pages 0 --flag 0=blank
image extremes --pages 2 --unit-raw 0xffff,0x8000,0x0200 --golden-raw 0,0x3ff,0xffff

seed() {  # NAME CALLS (MODE PAGES)...
    local name=$1 calls=$2; shift 2
    { printf "\\x$calls"; while [ "$#" -gt 0 ]; do printf "\\x$1"; cat "$work/$2.pages"; shift 2; done; } \
        >"$dir/$name"
}
seed good-once 00 00 good
seed good-then-corrupted 02 00 good 00 bad0 00 good1
seed corrupted-first-page 01 00 bad0 00 bad1
seed blank-then-good 01 00 blank 00 good
seed wrong-sizes-first 03 02 good 06 good 0a good 00 good
seed null-pointers 03 07 good 0b good 0f good 00 good
seed flag-c0 01 00 c0 00 c0
seed flag-gone-later 01 00 good 00 unflagged
seed extreme-ratios 00 00 extremes
