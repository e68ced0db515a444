#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# The build check on a reformatted Android.bp (a list folded onto one line, another unfolded, a
# property moved): the same assertions and the same table of broken copies must pass, since the
# copies are made from the parsed file, not from its text.
#
# Usage: platform_build/check_android_bp/check_reformatted.sh CHECKER TREE
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
checker=$1 tree=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$tree" && tar cf - Android.bp CMakeLists.txt include src tests host_harness otp_image) |
    (cd "$work" && tar xf -)
python3 - "$work/Android.bp" <<'PY'
import re, sys
p = sys.argv[1]
s = open(p).read()
s2 = re.sub(r'cflags: \[\n((?:\s+"[^"]*",\n)+)\s+\],',
            lambda m: "cflags: [" + " ".join(x.strip() for x in m.group(1).splitlines()) + "],",
            s, count=1)
s2 = s2.replace('test_suites: ["device-tests"],', 'test_suites: [\n        "device-tests",\n    ],')
s2 = s2.replace('    compile_multilib: "both",\n', '')
s2 = s2.replace('    cpp_std: "c++17",\n', '    cpp_std: "c++17",\n    compile_multilib: "both",\n')
if s2 == s:
    sys.exit("the reformatting changed nothing")
open(p, "w").write(s2)
PY
"$checker" check "$work" >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
grep -c '^ok   a broken copy is refused' "$work/out" | xargs printf \
    'a reformatted Android.bp passes the same checks, %s broken copies refused\n'
