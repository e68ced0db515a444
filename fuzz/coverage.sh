#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Reports which of the library's branches the fuzz inputs reach: builds the library and the
# replay driver with clang's source coverage, replays the given folders (default: the checked-in
# corpus) and prints llvm-cov's summary for the library's source.
# Usage: fuzz/coverage.sh [CORPUS-DIR...]
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=build/coverage
[ "$#" -gt 0 ] || set -- "$root/fuzz/corpus"
flags="-fprofile-instr-generate -fcoverage-mapping"
mkdir -p "$out"
CC=clang CXX=clang++ cmake -S . -B "$out" -DOTP_BUILD_TOOLS=OFF -DOTP_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >"$out/configure.log"
cmake --build "$out" -j"$(nproc)" --target kolvar_s5k4h7_otp fuzz_replay >"$out/build.log"
lib=$out/$(cat "$out/library-file-name")
rm -f "$out"/*.profraw
# %m merges the counts of every load: the replay loads the library afresh for each input.
LLVM_PROFILE_FILE="$root/$out/replay-%m.profraw" "$out/fuzz/fuzz_replay" "$@"
llvm-profdata merge -o "$out/replay.profdata" "$out"/*.profraw
llvm-cov report "$lib" -instr-profile="$out/replay.profdata" \
    --show-branch-summary src/kolvar_s5k4h7_otp.cpp
llvm-cov show "$lib" -instr-profile="$out/replay.profdata" \
    --show-branches=count src/kolvar_s5k4h7_otp.cpp | grep -E 'Branch .*(True: 0|False: 0)' || true
