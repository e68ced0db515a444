#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Runs the platform-built library's machine code under qemu-arm through glibc's loader, and
# checks that it decodes every image to the same log lines and record bits as the armhf build.
#
# What it proves: clang's soft-float Thumb code, compiled and linked by the platform's command
# lines, gives our results. What it does not: bionic's loader, linker namespaces, or the loader's
# version checks (glibc's shims stand in for the device's libc.so and liblog.so).
#
# Usage: platform_build/qemu/run_under_qemu.sh ARMHF-BUILD PLATFORM-OUT IMAGE...
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
armhf=$1 platform=$2
shift 2
shims=$platform/glibc-shims
mkdir -p "$shims"
cc=(arm-linux-gnueabihf-gcc -O2 -fPIC -shared -Wall -Wextra -Werror)
"${cc[@]}" -I/usr/include/android -Wl,-soname,liblog.so \
    -Wl,--version-script,"$here/../artifact/tree_inputs/liblog.map.txt" -o "$shims/liblog.so" \
    "$here/glibc_shims/liblog_shim.c" -L/usr/lib/arm-linux-gnueabihf/android -llog
"${cc[@]}" -Wl,-soname,libc.so -Wl,--version-script,"$here/glibc_shims/libc_shim.map.txt" \
    -o "$shims/libc.so" "$here/glibc_shims/libc_shim.c"

lib=$(cat "$armhf/library-file-name")
qemu=(qemu-arm -L /usr/arm-linux-gnueabihf)
"${qemu[@]}" "$armhf/tests/sample_decoder" "$armhf/$lib" "$@" >"$platform/decoded-armhf.txt"
"${qemu[@]}" -E LD_LIBRARY_PATH="$shims" "$armhf/tests/sample_decoder" \
    "$platform/glibc-run/$lib" "$@" >"$platform/decoded-platform.txt"
if ! diff -u "$platform/decoded-armhf.txt" "$platform/decoded-platform.txt"; then
    echo "the platform-built code decodes differently from the armhf build (above)" >&2
    exit 1
fi
if ! grep -q '^record 00000001 00000003 ' "$platform/decoded-platform.txt"; then
    echo "no image was decoded to a filled record: the comparison proves nothing" >&2
    exit 1
fi
echo "platform-built code under qemu-arm: $(grep -c '^== ' "$platform/decoded-platform.txt")" \
    "images, the same lines and record bits as the armhf build"
