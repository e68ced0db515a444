#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# The lot's whole matrix: every input kind (folder, path list, zip, tar.gz, tar.xz) with every
# set of outputs, at --jobs 1, 3 and 9 and paths of about 0, 300 and 600 bytes, each run's rows
# against the folder's. The test command runs a share of it that changes by the day.
#
# Usage: scripts/lot_matrix.sh [BUILD-DIR]     (default build/gcc, made by scripts/test.sh)
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/gcc}
OTP_LOT_MATRIX=all "$build/tests/tool_test" --gtest_filter='LotMatrix.*'
