#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# The main job end to end: installs what the build needs, builds the shared object and the tool
# for the host, and decodes a sample OTP image through the real shared object, as the camera
# host would.
#
# Usage: scripts/decode_sample.sh [IMAGE...]   (default: samples/good-module.bin)
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
# FILE is the caller's, relative to where the script was started, not to the checkout; written
# as an absolute path without . or .. (links kept as they are).
files=()
for f in "$@"; do
    case "$f" in
        -*) files+=("$f") ;;
        *) files+=("$(realpath -ms -- "$f")") ;;
    esac
done
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh decode
# The build's own chatter goes to its logs, so that only the decode is on the terminal.
mkdir -p build/sample
cmake -S . -B build/sample -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOTP_BUILD_TESTS=OFF \
    -DOTP_BUILD_BENCHMARKS=OFF -DOTP_PLATFORM_BUILD=OFF >build/sample/configure.log ||
    { cat build/sample/configure.log >&2; exit 2; }
cmake --build build/sample -j"$(nproc)" >build/sample/build.log ||
    { cat build/sample/build.log >&2; exit 2; }
[ "${#files[@]}" -gt 0 ] || files=(samples/good-module.bin)
exec build/sample/s5k4h7-otp decode "${files[@]}"
