#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Checks a built plug-in the way the device's loader and a reviewer would, with readelf.

Usage: check_shared_object.py [--readelf PATH] --kind host|armhf|aarch64|android|android64 [--api N]
                              [--provided LIB.so ...] [--compile-line FILE] FILE.so

--provided names the libraries the artifact is linked against (for an Android build, the
device's libraries or their link stubs): every undefined symbol must then be defined by one of
them, with the symbol version the artifact asks for. --compile-line names a file holding the
command that compiled the library, which proves stack protection where the compiler recorded no
switches (a platform build records none). --api names the lowest Android API level the artifact
must run on (32, the library's target, by default): the ABI note a tree stamps may name any level
at or above it, and the relocation forms must be ones the note's level reads.

Every check prints one line; the exit status is 1 when any of them fails.
"""

import argparse
import os
import re
import struct
import subprocess
import sys

ENTRY = "GetEEPROMLibraryAPIs"

# What the library may take from outside itself: the log call, and from the C library only what
# the compiler and the start-up files bring (stack protection, the finaliser, weak hooks).
ALLOWED_UNDEFINED = {
    "__android_log_print",
    "__stack_chk_fail",
    "__stack_chk_guard",
    "__cxa_finalize",
    "__cxa_atexit",
    "__gmon_start__",
    "_ITM_registerTMCloneTable",
    "_ITM_deregisterTMCloneTable",
    "_Jv_RegisterClasses",
}
ALLOWED_NEEDED = {
    "host": {"liblog.so.0", "libc.so.6"},
    "armhf": {"liblog.so.0", "libc.so.6"},
    "aarch64": {"liblog.so.0", "libc.so.6"},
    "android": {"liblog.so", "libc.so"},
    "android64": {"liblog.so", "libc.so"},
}


class Checker:
    def __init__(self):
        self.failures = 0

    def check(self, ok, what, detail=""):
        print(("ok   " if ok else "FAIL ") + what + (f": {detail}" if detail else ""))
        if not ok:
            self.failures += 1


def readelf(tool, *args):
    result = subprocess.run([tool, "-W", *args], capture_output=True, text=True, check=True)
    return result.stdout


def dynamic_symbols(tool, path):
    """(name, value, type, bind, visibility, section) of each dynamic symbol."""
    return [s[:6] for s in versioned_symbols(tool, path)]


def versioned_symbols(tool, path):
    """(name, value, type, bind, visibility, section, version) of each dynamic symbol; the
    version is "" for an unversioned one."""
    symbols = []
    for line in readelf(tool, "--dyn-syms", path).splitlines():
        parts = line.split()
        if len(parts) < 8 or not parts[0].rstrip(":").isdigit():
            continue
        name, _, version = parts[7].partition("@")
        if not name:
            continue
        symbols.append((name, int(parts[1], 16), parts[3], parts[4], parts[5], parts[6],
                        version.lstrip("@")))
    return symbols


def version_needs(tool, path):
    """{version name: the soname it is needed from}, from .gnu.version_r."""
    needs, current = {}, None
    for line in readelf(tool, "-V", path).splitlines():
        m = re.search(r"Version: \d+\s+File: (\S+)", line)
        if m:
            current = m.group(1)
            continue
        m = re.search(r"Name: (\S+)\s+Flags", line)
        if m and current:
            needs[m.group(1)] = current
    return needs


def dynamic_tags(dynamic):
    """The tag numbers present in the dynamic section."""
    return {int(m.group(1), 16) for m in re.finditer(r"^\s*0x([0-9a-f]+)\s+\(", dynamic, re.M)}


def notes(tool, path):
    """(owner, type text, description bytes) of each ELF note."""
    try:
        text = readelf(tool, "-n", path)
    except subprocess.CalledProcessError:
        return []
    found = []
    for m in re.finditer(r"^\s+(\S+)\s+0x[0-9a-f]+\s+(.*?)\s+description data:((?:\s[0-9a-f]{2})*)",
                         text, re.M):
        found.append((m.group(1), m.group(2).strip(), bytes.fromhex("".join(m.group(3).split()))))
    return found


def android_api_level(tool, path):
    """The API level the Android ABI note (type 1) names, or None when there is no note. A
    current tree adds other Android notes beside it (type 5 marks segment padding)."""
    for owner, kind, data in notes(tool, path):
        if owner == "Android" and kind.startswith("NT_VERSION") and len(data) == 4:
            return int.from_bytes(data, "little")
    return None


def gnu_hash_header(tool, path, pointer):
    """What bionic's loader checks of the GNU hash table's header, as failures (empty if sound):
    at least one bucket, a bloom filter whose word count is a power of two (bionic refuses the
    library otherwise), and a bloom shift below the word's width."""
    sections = readelf(tool, "-S", path)
    m = re.search(r"\.gnu\.hash\s+GNU_HASH\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)", sections)
    if not m:
        return ["no .gnu.hash section"]
    offset, size = int(m.group(1), 16), int(m.group(2), 16)
    with open(path, "rb") as f:
        f.seek(offset)
        header = f.read(16)
    if len(header) < 16 or size < 16:
        return ["header cut short"]
    nbuckets, _symoffset, maskwords, shift = struct.unpack("<4I", header)
    problems = []
    if nbuckets == 0:
        problems.append("no buckets")
    if maskwords == 0 or maskwords & (maskwords - 1):
        problems.append(f"bloom filter of {maskwords} words, not a power of two")
    if shift >= pointer * 8:
        problems.append(f"bloom shift {shift}")
    if size < 16 + maskwords * pointer + nbuckets * 4:
        problems.append("section shorter than its header says")
    return problems


# The relative-relocation forms and the API level from which Android's loader reads them.
DT_ANDROID_REL, DT_ANDROID_RELA = 0x6000000F, 0x60000011
DT_ANDROID_RELR, DT_RELR = 0x6FFFE000, 0x24
RELOCATION_FORMS = [(DT_ANDROID_REL, "Android-packed REL", 23),
                    (DT_ANDROID_RELA, "Android-packed RELA", 23),
                    (DT_ANDROID_RELR, "Android-packed RELR", 28), (DT_RELR, "standard RELR", 30)]
DT_HASH, DT_GNU_HASH = 0x4, 0x6FFFFEF5
API_LEVEL = 32


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--kind", choices=sorted(ALLOWED_NEEDED), required=True)
    parser.add_argument("--provided", action="append", default=[])
    parser.add_argument("--compile-line")
    parser.add_argument("--api", type=int, default=API_LEVEL)
    parser.add_argument("--page-size", type=int, default=4096,
                        help="the largest page size the artifact must load on (16384 for arm64)")
    parser.add_argument("--file-name", required=True,
                        help="the library's file name (the build passes its own)")
    parser.add_argument("library")
    args = parser.parse_args()
    tool, path, kind = args.readelf, args.library, args.kind
    c = Checker()

    header = readelf(tool, "-h", path)
    dynamic = readelf(tool, "-d", path)
    segments = readelf(tool, "-l", path)
    sections = readelf(tool, "-S", path)
    symbols = dynamic_symbols(tool, path)

    c.check(os.path.basename(path) == args.file_name, "file name", os.path.basename(path))
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[(.*)\]", dynamic)
    c.check(soname == [args.file_name], "SONAME equals the file name",
            ", ".join(soname) or "none")

    exported = sorted(name for name, _, _, bind, vis, ndx in symbols
                      if ndx != "UND" and bind in ("GLOBAL", "WEAK", "UNIQUE")
                      and vis in ("DEFAULT", "PROTECTED"))
    c.check(exported == [ENTRY], "exactly one exported symbol", ", ".join(exported))
    entry = [s for s in symbols if s[0] == ENTRY and s[5] != "UND"]
    c.check(len(entry) == 1 and entry[0][2] == "FUNC", f"{ENTRY} is a function")

    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
    android = kind.startswith("android")
    log_soname = "liblog.so" if android else "liblog.so.0"
    c.check(log_soname in needed and set(needed) <= ALLOWED_NEEDED[kind],
            "NEEDED is the log library and the C library only", ", ".join(needed))
    if android:
        # Android's crtbegin_so always imports __cxa_finalize, so every Android build needs libc.
        c.check(set(needed) == ALLOWED_NEEDED[kind], "NEEDED is libc.so and liblog.so",
                ", ".join(needed))
    c.check(all("/" not in n for n in needed), "NEEDED entries are plain sonames")
    c.check("(RPATH)" not in dynamic and "(RUNPATH)" not in dynamic, "no RPATH or RUNPATH")

    undefined = sorted({name for name, _, _, _, _, ndx in symbols if ndx == "UND"})
    stray = [u for u in undefined if u not in ALLOWED_UNDEFINED]
    c.check(not stray, "undefined symbols are provided by liblog and libc", ", ".join(stray))
    if args.provided:
        defined = {name for lib in args.provided for name, _, _, bind, _, ndx
                   in dynamic_symbols(tool, lib) if ndx != "UND" and bind != "LOCAL"}
        missing = [u for u in undefined if u not in defined]
        c.check(not missing, "every undefined symbol is provided by "
                + ", ".join(os.path.basename(p) for p in args.provided), ", ".join(missing))
        # The loader binds a versioned import only to that version in the library that the
        # version's entry names: a version the device's library lacks fails the load.
        provides = {}  # soname -> {(symbol, version)}
        for lib in args.provided:
            lib_soname = re.findall(r"\(SONAME\)\s+Library soname: \[(.*)\]",
                                    readelf(tool, "-d", lib)) or [os.path.basename(lib)]
            provides[lib_soname[0]] = {(name, version) for name, _, _, bind, _, ndx, version
                                       in versioned_symbols(tool, lib)
                                       if ndx != "UND" and bind != "LOCAL"}
        needs = version_needs(tool, path)
        unmet = []
        for name, _, _, _, _, ndx, version in versioned_symbols(tool, path):
            if ndx != "UND" or not version:
                continue
            source = needs.get(version)
            if source is None or (name, version) not in provides.get(source, set()):
                unmet.append(f"{name}@{version} from {source or 'no library'}")
        c.check(not unmet, "every versioned import exists with its version in its library",
                ", ".join(unmet))
    heap = [u for u in undefined if re.fullmatch(r"(malloc|calloc|realloc|free|_Zn[wa].*|_Zd[la].*|"
                                                 r"posix_memalign|aligned_alloc|memalign)", u)]
    c.check(not heap, "no heap allocation (no allocator imported)", ", ".join(heap))
    # _FORTIFY_SOURCE guards the C library's memory and string calls; the library imports none,
    # so there is nothing left unguarded for it to redirect.
    unguarded = [u for u in undefined
                 if re.fullmatch(r"(mem|str|stp|w?cs|v?s?n?printf|gets|read|fgets).*", u)]
    c.check(not unguarded, "no C library call that _FORTIFY_SOURCE would guard",
            ", ".join(unguarded))

    is_arm = kind in ("armhf", "android")
    is_arm64 = kind in ("aarch64", "android64")
    if is_arm64:
        c.check("ELF64" in header, "ELF64")
        c.check(re.search(r"Machine:\s+AArch64\b", header) is not None, "machine AArch64")
        # Where the tree's flags ask for branch protection, the property note must say so, or
        # the loader maps the code without BTI.
        if args.compile_line and "-mbranch-protection=" in open(args.compile_line).read():
            properties = " ".join(kind for owner, kind, _ in notes(tool, path) if owner == "GNU")
            line = open(args.compile_line).read()
            note = readelf(tool, "-n", path)
            wants_pac = re.search(r"-mbranch-protection=(standard|\S*pac-ret)", line) is not None
            wants_bti = re.search(r"-mbranch-protection=(standard|\S*bti)", line) is not None
            c.check((not wants_bti or re.search(r"AArch64 feature:.*\bBTI\b", note) is not None)
                    and (not wants_pac or re.search(r"AArch64 feature:.*\bPAC\b", note)
                         is not None),
                    "the BTI and PAC property note the compile line asks for", properties)
    elif is_arm:
        c.check("ELF32" in header, "ELF32")
        c.check(re.search(r"Machine:\s+ARM\b", header) is not None, "machine ARM")
        c.check(len(entry) == 1 and entry[0][1] & 1 == 1, f"{ENTRY} is Thumb code (bit 0 set)",
                hex(entry[0][1]) if entry else "missing")
        flags = re.search(r"Flags:\s+(.*)", header).group(1)
        float_abi = "soft-float ABI" if kind == "android" else "hard-float ABI"
        c.check("Version5 EABI" in flags and float_abi in flags, f"EABI5, {float_abi}", flags)
    else:
        c.check("ELF64" in header and "X86-64" in header.upper(), "ELF64 x86-64")

    # Static constructors would run the library's code at load, before the host asks for it.
    # The glibc builds' start-up code brings one entry of its own (frame_dummy); the Android-ABI
    # build is linked without start-up files and may have none.
    init = re.search(r"\(INIT_ARRAYSZ\)\s+(\d+)", dynamic)
    init_size = int(init.group(1)) if init else 0
    pointer = 4 if "ELF32" in header else 8
    allowed = 0 if android else pointer
    c.check(init_size <= allowed, "no static constructors", f"init array of {init_size} bytes")
    if android:
        # The other ways to run code at load and unload; the glibc builds' crti brings _init and
        # _fini, the Android link has no start-up code of its own that would.
        other = [t for t in ("INIT", "FINI", "PREINIT_ARRAY", "PREINIT_ARRAYSZ")
                 if re.search(rf"\({t}\)", dynamic)]
        c.check(not other, "no DT_INIT, DT_FINI or DT_PREINIT_ARRAY", ", ".join(other))

    # What a loader enforces, and the hardening we promise on every build.
    c.check("There are no sections" not in sections and "[ 1]" in sections,
            "section headers present")
    c.check("TEXTREL" not in dynamic, "no text relocations")
    c.check("GNU_RELRO" in segments, "RELRO segment")
    # Marked never to be unloaded, a library would keep its page choice across an unload and a
    # reload, and a host could no longer make the choice anew.
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:(.*)", dynamic)
    c.check(not (flags_1 and "NODELETE" in flags_1.group(1).split()),
            "can be unloaded (no DF_1_NODELETE)", flags_1.group(1).strip() if flags_1 else "")
    c.check(re.search(r"\(FLAGS\)\s+.*\bBIND_NOW\b", dynamic) is not None
            or re.search(r"\(FLAGS_1\)\s+.*\bNOW\b", dynamic) is not None,
            "immediate binding (full RELRO)")
    try:
        switches = readelf(tool, "-p", ".GCC.command.line", path)
    except subprocess.CalledProcessError:
        switches = ""
    if args.compile_line:
        # The last stack-protector switch on the line is the one the compiler obeys.
        with open(args.compile_line) as f:
            chosen = re.findall(r"-f(no-)?stack-protector(-strong|-all)?\b", f.read())
        from_line = bool(chosen) and chosen[-1][0] == "" and chosen[-1][1] in ("-strong", "-all")
    else:
        from_line = False
    c.check(from_line or "-fstack-protector-strong" in switches
            or "-fstack-protector-all" in switches or "__stack_chk_fail" in undefined,
            "built with stack protection")
    load_flags = []
    stack = None
    for line in segments.splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] in ("LOAD", "GNU_STACK"):
            flags = "".join(p for p in parts if re.fullmatch(r"R?W?E?", p) and p)
            if parts[0] == "GNU_STACK":
                stack = flags
            else:
                load_flags.append(flags)
    c.check(stack is not None and "E" not in stack, "non-executable stack", stack or "no GNU_STACK")
    c.check(all(not ("W" in f and "E" in f) for f in load_flags),
            "no segment both writable and executable", " ".join(load_flags))

    tags = dynamic_tags(dynamic)
    c.check(DT_GNU_HASH in tags or DT_HASH in tags, "a symbol hash table",
            "GNU" if DT_GNU_HASH in tags else "SysV" if DT_HASH in tags else "none")
    if DT_GNU_HASH in tags:
        hash_problems = gnu_hash_header(tool, path, pointer)
        c.check(not hash_problems, "a GNU hash header the loader accepts", "; ".join(hash_problems))
    misaligned = []
    for line in segments.splitlines():
        parts = line.split()
        if parts and parts[0] == "LOAD":
            offset, vaddr, align = int(parts[1], 16), int(parts[2], 16), int(parts[-1], 16)
            if align < args.page_size or align & (align - 1) or offset % align != vaddr % align:
                misaligned.append(f"offset {offset:#x} address {vaddr:#x} align {align:#x}")
    c.check(not misaligned,
            f"LOAD segments aligned to {args.page_size} bytes or more, offsets congruent to "
            "addresses", "; ".join(misaligned))

    # Relocations a PIC shared object needs: relative, GOT and PLT entries, and the
    # architecture's absolute word. A copy relocation, a TLS one or any other is a build fault.
    machine = "AARCH64" if is_arm64 else "ARM" if is_arm else "X86_64"
    allowed_relocations = {f"R_{machine}_{t}" for t in ("RELATIVE", "GLOB_DAT", "JUMP_SLOT")}
    allowed_relocations.add({"AARCH64": "R_AARCH64_ABS64", "ARM": "R_ARM_ABS32",
                             "X86_64": "R_X86_64_64"}[machine])
    seen = set(re.findall(r"\b(R_[A-Z0-9_]+)\b", readelf(tool, "-rW", path)))
    c.check(not seen - allowed_relocations, "relocation types a PIC library needs, no other",
            ", ".join(sorted(seen - allowed_relocations)) or ", ".join(sorted(seen)))
    if android:
        api = android_api_level(tool, path)
        c.check(api is not None and api >= args.api,
                f"the Android ABI note names API level {args.api} or above",
                "no note" if api is None else str(api))
        forms = [(name, since) for tag, name, since in RELOCATION_FORMS if tag in tags]
        too_new = [f"{name} needs API {since}" for name, since in forms if since > (api or 0)]
        c.check(not too_new, "relocation forms the API level supports",
                ", ".join(too_new) or ", ".join(n for n, _ in forms) or "plain REL")

    print(f"{c.failures} failed" if c.failures else "all checks passed")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
