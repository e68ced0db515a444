#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Every external command the scripts and tests call, with the Debian package that brings it:
# each package must be one the install step installs, or one every Debian system has
# (Essential, or of priority required), and each command must be there once the install step has run. A command added to
# a script without its package here, or a package dropped from the install step, fails here, not
# on a fresh machine six minutes into the test command.
#
# Usage: scripts/check_install_list.sh
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
cd "$(dirname "$0")/.."
# command package (as the install step names it)
commands="
cmake cmake
make make
g++ g++
cc gcc
clang clang
clang++ clang
ld.lld lld
llvm-cov llvm
llvm-profdata llvm
readelf binutils
objcopy binutils
python3 python3
arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
qemu-arm qemu-user
qemu-aarch64 qemu-user
valgrind valgrind
cppcheck cppcheck
clang-tidy clang-tidy
clang-format clang-format
go golang-go
ninja ninja-build
git git
xxd xxd
hexdump bsdextrautils
script bsdutils
/usr/bin/time time
od coreutils
base64 coreutils
sha256sum coreutils
timeout coreutils
realpath coreutils
mktemp coreutils
seq coreutils
iconv libc-bin
tar tar
gzip gzip
zip zip
xz xz-utils
zstd zstd
srec_cat srecord
diff diffutils
cmp diffutils
find findutils
xargs findutils
sed sed
grep grep
awk mawk
psql postgresql
runuser util-linux
chromium chromium
chromedriver chromium-driver
groff groff-base
"
listed=$(sed -n '/^host_packages=(/,/^case/p' scripts/install_deps.sh | tr -s ' ()\n' '\n' | grep -v '=' || true)
problems=0
while read -r command package; do
    [ -n "$command" ] || continue
    base=$(dpkg-query -W -f='${Essential} ${Priority}' "$package" 2>&1 || true)
    if [ "$base" != "yes required" ] && [ "${base#* }" != required ] &&
        ! grep -qx "$package" <<<"$listed"; then
        echo "$command: its package $package is neither installed by scripts/install_deps.sh nor essential"
        problems=$((problems + 1))
    fi
    if [ -z "$(command -v "$command")" ]; then
        echo "$command: not found after the install step"
        problems=$((problems + 1))
    fi
done <<<"$commands"
[ "$problems" -eq 0 ] || exit 1
echo "every command the scripts and tests call comes from a package the install step installs or every Debian system has"
