# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""How much the library occupies: a shared object's stripped size and sections, its own .data
and .bss from its object file, and each routine's stack (-fstack-usage), as a table row."""

import os
import re
import shutil
import tempfile

from commands import run


def sections(path):
    sizes = {}
    for line in run("readelf", "-SW", path).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            sizes[m.group(1)] = int(m.group(2), 16)
    return sizes


def stripped_size(path):
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "lib.so")
        shutil.copy(path, copy)
        run("llvm-strip", "--strip-all", copy)
        return os.path.getsize(copy)


def stack_usage(su_files):
    usage = []
    for su in su_files:
        for line in open(su):
            where, size, kind = line.rstrip("\n").split("\t")
            name = where.rsplit(":", 1)[-1]
            # gcc writes "void name(args)", clang the mangled name "_ZN12_GLOBAL__N_1<len>name..."
            m = re.search(r"N12_GLOBAL__N_1(\d+)", name)
            if m:
                start = m.end()
                name = name[start:start + int(m.group(1))]
            else:
                name = re.sub(r"\(.*", "", name).split()[-1]
            usage.append((name, int(size), kind))
    return usage


def deepest(usage):
    """The deepest stack of the library's own frames: the formatting routine, then whichever of
    its callees the compiler kept as functions of their own (an inlined one adds nothing)."""
    frame = {n: b for n, b, _ in usage}
    below = max(frame.get("is_buf_size_valid", 0),
                frame.get("s5k4h7_select_wb_page", 0) + frame.get("checksum_otp", 0),
                frame.get("checksum_otp", 0))
    return frame.get("s5k4h7_otp_format_wbdata", 0) + below


def footprint(label, so, obj, su_files):
    s, o = sections(so), sections(obj)
    # -fdata-sections (the platform's) gives each variable a section of its own.
    own = sum(size for name, size in o.items()
              if name in (".data", ".bss") or name.startswith((".data.", ".bss.")))
    usage = stack_usage(su_files)
    stack = ", ".join(f"`{n}` {b} B ({k})" for n, b, k in usage)
    return (f"| {label} | {stripped_size(so)} | {s.get('.text', 0)} | {s.get('.rodata', 0)} | "
            f"{s.get('.data', 0)} | {s.get('.bss', 0)} | {own} | {stack} | {deepest(usage)} B |")
