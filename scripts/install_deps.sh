#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Installs the Debian packages the build and the tests need. As root it runs apt-get itself;
# otherwise it prints the exact command to run and stops.
#
# Usage: scripts/install_deps.sh [decode|all]
#   decode  what the host build of the library and the tool needs (the sample decode)
#   all     everything the test command uses: the armhf cross build, qemu, the analysers
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail

what=${1:-all}
host_packages=(cmake make gcc g++ binutils python3 android-liblog-dev libcli11-dev nlohmann-json3-dev
    libssl-dev libarchive-dev zlib1g-dev python3-matplotlib python3-scipy libsqlite3-dev libpq-dev)
test_packages=(clang lld llvm libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
    libc++-14-dev valgrind cppcheck clang-tidy clang-format
    g++-arm-linux-gnueabihf qemu-user android-liblog-dev:armhf libgtest-dev:armhf
    libgmock-dev:armhf libssl-dev:armhf
    g++-aarch64-linux-gnu android-liblog-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
    libssl-dev:arm64
    golang-go golang-android-soong-dev golang-github-google-blueprint-dev
    golang-github-golang-protobuf-1-3-dev ninja-build
    xxd bsdextrautils bsdutils time git zip xz-utils zstd srecord
    chromium chromium-driver python3-selenium postgresql groff-base)
case "$what" in
    decode) packages=("${host_packages[@]}") ;;
    all) packages=("${host_packages[@]}" "${test_packages[@]}") ;;
    *) echo "usage: $0 [decode|all]" >&2; exit 2 ;;
esac

# The cross builds' libraries come from Debian's armhf and arm64 archives.
foreign=()
if [ "$what" = all ]; then
    for arch in armhf arm64; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || foreign+=("$arch")
    done
fi
missing=()
for p in "${packages[@]}"; do
    # dpkg-query's complaint about a package it does not know never matches the line sought.
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>&1 | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
[ "${#missing[@]}" -eq 0 ] && [ "${#foreign[@]}" -eq 0 ] && exit 0

command_text="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
for arch in "${foreign[@]}"; do
    command_text="dpkg --add-architecture $arch && $command_text"
done
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Run this as root (a fresh Debian has no sudo: su -c '...' asks for root's password)," \
        "then try again:" >&2
    echo "  su -c '$command_text'" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
for arch in "${foreign[@]}"; do dpkg --add-architecture "$arch"; done
export DEBIAN_FRONTEND=noninteractive
# Another install (an unattended upgrade, a second checkout's script) may hold the package lock:
# wait for it rather than fail.
lock_wait=(-o DPkg::Lock::Timeout=600)
apt-get "${lock_wait[@]}" update -q
apt-get "${lock_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
