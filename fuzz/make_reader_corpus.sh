#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Makes the reader fuzz target's seed corpus: images made by the tool's create verb, dumped by
# the real tools in every form the reader knows (and in UTF-16 and with CR LF). Each seed is a
# byte that picks how it is read (0: automatically) and then the dump's bytes.
# Usage: fuzz/make_reader_corpus.sh TOOL [DIR]   (DIR defaults to fuzz/reader_corpus)
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
tool=$1
dir=${2:-"$(dirname "$0")/reader_corpus"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir"
"$tool" create -o "$work/good.bin"
"$tool" create -o "$work/short.bin" --pages 1 --fill 0xff
head -c 40 "$work/short.bin" >"$work/40.bin"
n=0
for image in good 40; do
    f=$work/$image.bin
    for cmd in "xxd" "xxd -g 4" "xxd -e" "xxd -p" "xxd -i" "xxd -a" "hexdump -C" "hexdump" \
            "od -t x1" "od -A x -t x1z" "od -x" "od -An -v -tx1" "base64" "xxd -b" "xxd -i -C" \
            "od" "od -b" "od -t u1" "od -t d1" "od -t d2" "hexdump -x" "hexdump -d" "hexdump -b"; do
        n=$((n + 1))
        { printf '\000'; $cmd "$f"; } >"$dir/$image-$n"
    done
    objcopy -I binary -O ihex "$f" "$work/o.hex" && { printf '\000'; cat "$work/o.hex"; } >"$dir/$image-ihex"
    objcopy -I binary -O srec "$f" "$work/o.srec" && { printf '\000'; cat "$work/o.srec"; } >"$dir/$image-srec"
    { printf '\000'; srec_cat "$f" -Binary -o - -Motorola; } >"$dir/$image-srec_cat"
    { printf '\000'; srec_cat "$f" -Binary -o - -C-Array; } >"$dir/$image-srec_cat-c-array"
    for form in HEX_Dump ASCII_Hex Texas_Instruments_TeXT; do
        { printf '\000'; srec_cat "$f" -Binary -o - -$form; } >"$dir/$image-srec_cat-$form"
    done
    { printf '\000\377\376'; xxd "$f" | iconv -t UTF-16LE; } >"$dir/$image-utf16le"
    { printf '\000'; hexdump -C "$f" | iconv -t UTF-16BE; } >"$dir/$image-utf16be-nomark"
    { printf '\000'; xxd "$f" | sed 's/$/\r/'; } >"$dir/$image-crlf"
    { printf '\000'; cat "$f"; } >"$dir/$image-raw"
    { printf '\000'; xxd "$f" | gzip -n; } >"$dir/$image-xxd-gzip"
    { printf '\000'; gzip -nc "$f"; } >"$dir/$image-raw-gzip"
    { printf '\000'; echo "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef"
        hexdump -v -e '"%04_ax: " 16/1 "%02x " "   "' -e '16/1 "%_p" "\n"' "$f"; } >"$dir/$image-i2cdump"
    { printf '\000'; hexdump -v -e '"0x%04_ax " 1/1 "0x%02x" "\n"' "$f"; } >"$dir/$image-address-log"
    { printf '\000'; od -t x1 "$f" | tr ' ' '\t'; } >"$dir/$image-tabs"
    for cmd in "xxd" "hexdump -C" "od -A x -t x1z"; do
        { printf '\000'; $cmd "$f" | sed 's/ \+/\t/g'; } >"$dir/$image-tab-runs-${cmd// /_}"
        { printf '\000'; $cmd "$f" | unexpand -a; } >"$dir/$image-unexpand-${cmd// /_}"
    done
done
