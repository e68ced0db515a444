#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Makes the sample images under samples/ with the tool's own create verb, so that the samples
# always say what the tool (and so the image model) says a module holds.
#
# Usage: scripts/make_samples.sh TOOL [DIR]   (DIR defaults to samples/)
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
    echo "usage: $0 TOOL [DIR]   (TOOL: the s5k4h7-otp to make them with; DIR: samples/)" >&2
    exit 2
fi
tool=$1
dir=${2:-"$(dirname "$0")/../samples"}
mkdir -p "$dir"

# A good module: page 0 written and consistent, pages 1 and 2 unburned.
"$tool" create --force -o "$dir/good-module.bin" --pages 0 --fill 0x00

# Page 0 was burned but its checksum does not hold; the module's second copy in page 1 is good.
"$tool" create --force -o "$dir/corrupted-page0.bin" --pages 0,1 --bad-checksum 0 --fill 0x00

# A module whose OTP was never burned: every byte 0x00.
"$tool" create --force -o "$dir/blank-module.bin" --pages none --fill 0x00
