#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Builds the Android artifact from the compile and link commands the platform's build code
generates for our module, run with Debian's clang and lld.

Usage: build_artifact.py --checker check_android_bp --tree TREE --out DIR

check_android_bp writes the build.ninja of our Android.bp; `ninja -t commands` expands the
compile and link commands of the library. They name the tree's prebuilt clang and its crt
objects and stub libraries: the clang becomes Debian's, and the inputs the tree would supply are
built here from their documented job (crtbegin_so.c, crtend_so.S, the liblog and libc stubs with
the platform's symbol versions), at the paths the commands name.

DIR then holds:
  com.zanthe.eeprom.kolvar_s5k4h7_otp.so   the artifact, as the platform links it (unstripped)
  arm64/...                                the arm64 variant's artifact, object, compile line,
                                           stubs and stack usage, laid out the same way
  kolvar_s5k4h7_otp.o, compile-line.txt    its object and the exact compile command
  stubs/liblog.so, stubs/libc.so           the link stubs, for the artifact checks
  crt/crtbegin_so.o, crt/crtend_so.o       the crt objects
  ndk-standin-sysroot/usr/...              log.h, the stubs and crt objects laid out as an NDK's
                                           sysroot, for the project's Android branch
  glibc-run/...so                          a copy that glibc's loader can run (see below)
  fixtures/NAME/...so                      copies with one change each, which the checks refuse
  stack-usage/kolvar_s5k4h7_otp.su         the compile line plus -fstack-usage, for the figures
"""

import argparse
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys

LIB = None  # the library's file name, as the build names it (--library-file-name)
TRIPLE = "armv7a-linux-androideabi32"
TRIPLE64 = "aarch64-linux-android32"
API_LEVEL = "32"
TREE_LIBLOG_HEADERS = "system/logging/liblog/include"
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tree_inputs")


def run(cmd, cwd=None):
    result = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(" ".join(shlex.quote(c) for c in cmd) + "\n" + result.stdout + result.stderr)
        sys.exit(f"build_artifact.py: command failed ({result.returncode})")
    return result.stdout


def ninja_command(build_ninja, target):
    """The last command ninja would run for `target`, every variable expanded."""
    out = run(["ninja", "-w", "dupbuild=warn", "-f", build_ninja, "-t", "commands", target])
    lines = [l for l in out.splitlines() if l.strip() and not l.startswith("ninja:")]
    return lines[-1]


def localise(command, clang_bin, liblog_headers):
    """The tree's command, run with Debian's compilers: the prebuilt clang becomes ours, the
    -B folder of the tree's GNU binutils (not used by lld) goes, and liblog's headers are
    Debian's copy of the platform's own."""
    words = shlex.split(command)
    out = []
    for w in words:
        if w.startswith("PWD="):
            continue
        m = re.fullmatch(r"prebuilts/clang/host/[^/]+/clang-[^/]+/bin/(clang\+\+|clang)", w)
        if m:
            out.append(os.path.join(clang_bin, m.group(1)))
        elif w.startswith("-Bprebuilts/"):
            continue
        elif w == "-I" + TREE_LIBLOG_HEADERS:
            out.append("-I" + liblog_headers)
        else:
            out.append(w)
    return out


def replace_word(words, old, new):
    if old not in words:
        sys.exit(f"build_artifact.py: {old} is not on the platform's command line")
    return [new if w == old else w for w in words if not (new is None and w == old)]


def add_tree_options(p):
    """The options of every script that builds from the platform's own command lines."""
    p.add_argument("--checker", required=True)
    p.add_argument("--tree", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--clang-bin", default="/usr/bin")


def platform_commands(a):
    """Has the checker write the platform's command lines for the tree into the output folder:
    the tree and that folder as absolute paths, and what targets.txt lists, (kind, path) in its
    order."""
    tree, out = os.path.abspath(a.tree), os.path.abspath(a.out)
    os.makedirs(out, exist_ok=True)
    run([a.checker, "commands", tree, out])
    with open(os.path.join(out, "targets.txt")) as f:
        listed = [line.split(" ", 1) for line in f]
    return tree, out, [(key, value.strip()) for key, value in listed]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_tree_options(p)
    p.add_argument("--liblog-headers", default="/usr/include/android")
    p.add_argument("--library-file-name", required=True)
    a = p.parse_args()
    global LIB
    LIB = a.library_file_name
    tree, out, listed = platform_commands(a)
    targets = {}
    for key, value in listed:
        targets.setdefault(key, []).append(value)
    build_ninja = os.path.join(out, "build.ninja")
    common, stub, library, link_words = build_variant(a, tree, out, targets, build_ninja, "",
                                                      [f"--target={TRIPLE}", "-mthumb"])

    def relink(dest_dir, words):
        os.makedirs(dest_dir, exist_ok=True)
        run(replace_word(words, library, os.path.join(dest_dir, LIB)), cwd=tree)
        return os.path.join(dest_dir, LIB)

    # A copy glibc's loader can run: without Android's packed relocations, which it ignores (and
    # would then crash at unload), and marked hard-float, which glibc on armhf requires. Sound for
    # this interface alone: no routine of it passes or returns a float in a register.
    glibc_words = replace_word(link_words, "-Wl,--pack-dyn-relocs=android+relr",
                               "-Wl,--pack-dyn-relocs=none")
    glibc_words = replace_word(glibc_words, "-Wl,--use-android-relr-tags", None)
    glibc_copy = relink(os.path.join(out, "glibc-run"), glibc_words)
    with open(glibc_copy, "r+b") as f:
        f.seek(36)  # e_flags of an ELF32 header
        flags = struct.unpack("<I", f.read(4))[0]
        if flags != 0x05000200:
            sys.exit(f"build_artifact.py: unexpected e_flags {flags:#x}")
        f.seek(36)
        f.write(struct.pack("<I", 0x05000400))

    # Fixtures: the platform link with one change each, for the checks to refuse.
    fixtures = os.path.join(out, "fixtures")
    relink(os.path.join(fixtures, "lazy-binding"), replace_word(link_words, "-Wl,-z,now", "-Wl,-z,lazy"))
    relink(os.path.join(fixtures, "rpath"), link_words + ["-Wl,-rpath,/vendor/lib/camera"])
    relink(os.path.join(fixtures, "executable-stack"), link_words + ["-Wl,-z,execstack"])
    # An absolute address in the code section: a text relocation, which the platform's
    # --warn-shared-textrel with --fatal-warnings would refuse, so those two go as well.
    textrel_obj = os.path.join(fixtures, "textrel.o")
    os.makedirs(fixtures, exist_ok=True)
    with open(os.path.join(fixtures, "textrel.S"), "w") as f:
        f.write(".text\n.global otp_textrel_word\n.hidden otp_textrel_word\n"
                "otp_textrel_word:\n.word GetEEPROMLibraryAPIs\n")
    run(common + ["-c", os.path.join(fixtures, "textrel.S"), "-o", textrel_obj])
    textrel_words = replace_word(link_words, "-Wl,--fatal-warnings", None)
    textrel_words = replace_word(textrel_words, "-Wl,--warn-shared-textrel", None)
    relink(os.path.join(fixtures, "text-relocations"), textrel_words + [textrel_obj, "-Wl,-z,notext"])
    # Linked against a liblog whose __android_log_print carries a version the device lacks.
    future_map = os.path.join(out, "fixture-stubs", "liblog-future.map.txt")
    os.makedirs(os.path.dirname(future_map), exist_ok=True)
    with open(future_map, "w") as f:
        f.write("LIBLOG_FUTURE {\n  global:\n    __android_log_print;\n  local:\n    *;\n};\n")
    future_stub = os.path.join(out, "fixture-stubs", "liblog-future", "liblog.so")
    stub("liblog.so", "liblog_stub.c", future_map, future_stub)
    log_stub = [s for s in targets["stub"] if os.path.basename(s) == "liblog.so"][0]
    relink(os.path.join(fixtures, "liblog-version-the-device-lacks"),
           replace_word(link_words, log_stub, future_stub))
    relink(os.path.join(fixtures, "never-unloaded"), link_words + ["-Wl,-z,nodelete"])

    def crtbegin_for(level):
        dest = os.path.join(fixtures, f"crtbegin_so-api{level}.o")
        run(common + [f'-DOTP_ANDROID_API_LEVEL="{level}"', "-c",
                      os.path.join(HERE, "crtbegin_so.c"), "-o", dest])
        return dest

    crtbegin = targets["crtbegin"][0]
    relink(os.path.join(fixtures, "api-level-below-the-minimum"),
           replace_word(link_words, crtbegin, crtbegin_for(31)))
    # A current tree's link: standard RELR instead of Android's own tags, its extra note and
    # second finaliser, and the ABI note of its own API level (35 for Android 15).
    extras = os.path.join(fixtures, "current_tree_extras.o")
    run(common + ["-c", os.path.join(HERE, "current_tree_extras.S"), "-o", extras])
    current_words = replace_word(link_words, "-Wl,--pack-dyn-relocs=android+relr",
                                 "-Wl,--pack-dyn-relocs=relr")
    current_words = replace_word(current_words, "-Wl,--use-android-relr-tags", None) + [extras]
    relink(os.path.join(fixtures, "current-tree"),
           replace_word(current_words, crtbegin, crtbegin_for(35)))
    relink(os.path.join(fixtures, "standard-relr-below-api-30"),
           replace_word(current_words, crtbegin, crtbegin_for(29)))
    # A hash table whose bloom filter is 3 words long: bionic refuses the library at load
    # ("invalid maskwords"). No link flag makes one, so the one change is made in a copy.
    bad_hash = os.path.join(fixtures, "gnu-hash-bloom-not-a-power-of-two")
    os.makedirs(bad_hash, exist_ok=True)
    shutil.copy(library, os.path.join(bad_hash, LIB))
    sections = run(["readelf", "-W", "-S", os.path.join(bad_hash, LIB)])
    m = re.search(r"\.gnu\.hash\s+GNU_HASH\s+[0-9a-f]+\s+([0-9a-f]+)", sections)
    with open(os.path.join(bad_hash, LIB), "r+b") as f:
        f.seek(int(m.group(1), 16) + 8)  # nbuckets, symoffset, then the bloom filter's words
        f.write(struct.pack("<I", 3))
    # The arm64 variant, laid out the same way under arm64/.
    common64, _, library64, link_words64 = build_variant(
        a, tree, os.path.join(out, "arm64"), targets, build_ninja, "64", [f"--target={TRIPLE64}"])

    # Fixtures made the same way for both ABIs: code run at load or unload without the init
    # array.
    for root, flags, lib, words in ((out, common, library, link_words),
                                    (os.path.join(out, "arm64"), common64, library64,
                                     link_words64)):
        both = os.path.join(root, "fixtures")
        os.makedirs(both, exist_ok=True)

        def relink_variant(name, extra_words, lib=lib, words=words, both=both):
            dest = os.path.join(both, name)
            os.makedirs(dest, exist_ok=True)
            run(replace_word(words, lib, os.path.join(dest, LIB)) + extra_words, cwd=tree)

        relink_variant("dt-init", ["-Wl,-init,GetEEPROMLibraryAPIs"])
        relink_variant("dt-fini", ["-Wl,-fini,GetEEPROMLibraryAPIs"])
    # The arm64 link of a tree that aligns to 4 KiB pages: refused where 16 KiB pages are due.
    dest = os.path.join(out, "arm64", "fixtures", "4k-pages")
    os.makedirs(dest, exist_ok=True)
    run(replace_word(link_words64, library64, os.path.join(dest, LIB)) +
        ["-Wl,-z,max-page-size=4096"], cwd=tree)
    ndk_standin_sysroot(out, a.liblog_headers)
    print(os.path.join(out, LIB))


def ndk_standin_sysroot(out, liblog_headers):
    """The 32-bit sysroot the project's Android branch is built against with the NDK's toolchain
    file stood in for (cmake/ndk_standin.cmake): log.h, and the stubs and crt objects built above
    as an NDK's usr/lib holds them."""
    sysroot = os.path.join(out, "ndk-standin-sysroot")
    include, lib = os.path.join(sysroot, "usr", "include", "android"), os.path.join(sysroot, "usr", "lib")
    os.makedirs(include, exist_ok=True)
    os.makedirs(lib, exist_ok=True)
    shutil.copy(os.path.join(liblog_headers, "android", "log.h"), include)
    for made in ("stubs/liblog.so", "stubs/libc.so", "crt/crtbegin_so.o", "crt/crtend_so.o"):
        shutil.copy(os.path.join(out, made), lib)


def build_variant(a, tree, out, targets, build_ninja, suffix, target_flags):
    """One variant (targets' keys end in `suffix`: "" for 32-bit ARM, "64" for arm64), into
    `out`: what the tree would supply (crt objects and versioned stubs, at the paths its link line
    names), the compile exactly as the tree runs it (relative paths: from the top of the tree),
    its line and stack usage, and the link. Returns the flags the tree's inputs were built with,
    a function that builds a stub, the library's path on the link line and the link command."""
    common = [os.path.join(a.clang_bin, "clang"), *target_flags, "-fPIC", "-O2", "-fno-addrsig"]
    crt, stubs = os.path.join(out, "crt"), os.path.join(out, "stubs")
    os.makedirs(crt, exist_ok=True)
    os.makedirs(stubs, exist_ok=True)
    run(common + [f'-DOTP_ANDROID_API_LEVEL="{API_LEVEL}"', "-c",
                  os.path.join(HERE, "crtbegin_so.c"), "-o", os.path.join(crt, "crtbegin_so.o")])
    run(common + ["-c", os.path.join(HERE, "crtend_so.S"), "-o", os.path.join(crt, "crtend_so.o")])

    def stub(name, source, version_script, dest):
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        run(common + ["-ffreestanding", "-shared", "-nostdlib", "-fuse-ld=lld",
                      f"-Wl,-soname,{name}", f"-Wl,--version-script,{version_script}",
                      os.path.join(HERE, source), "-o", dest])

    stub("liblog.so", "liblog_stub.c", os.path.join(HERE, "liblog.map.txt"),
         os.path.join(stubs, "liblog.so"))
    stub("libc.so", "libc_stub.c", os.path.join(HERE, "libc.map.txt"), os.path.join(stubs, "libc.so"))
    for key, name in (("crtbegin", "crtbegin_so.o"), ("crtend", "crtend_so.o")):
        os.makedirs(os.path.dirname(targets[key + suffix][0]), exist_ok=True)
        shutil.copy(os.path.join(crt, name), targets[key + suffix][0])
    for path in targets["stub" + suffix]:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(os.path.join(stubs, os.path.basename(path)), path)

    obj = targets["object" + suffix][0]
    compile_words = localise(ninja_command(build_ninja, obj), a.clang_bin, a.liblog_headers)
    os.makedirs(os.path.dirname(obj), exist_ok=True)
    run(compile_words, cwd=tree)
    with open(os.path.join(out, "compile-line.txt"), "w") as f:
        f.write(" ".join(shlex.quote(w) for w in compile_words) + "\n")
    shutil.copy(obj, os.path.join(out, "kolvar_s5k4h7_otp.o"))
    su_dir = os.path.join(out, "stack-usage")
    os.makedirs(su_dir, exist_ok=True)
    run(replace_word(compile_words, obj, os.path.join(su_dir, "kolvar_s5k4h7_otp.o"))
        + ["-fstack-usage"], cwd=tree)

    # The link; its response file holds the objects.
    library = targets["library" + suffix][0]
    link_words = localise(ninja_command(build_ninja, library), a.clang_bin, a.liblog_headers)
    rsp = [w for w in link_words if w.startswith("@")]
    if len(rsp) != 1:
        sys.exit("build_artifact.py: expected one response file on the link line")
    os.makedirs(os.path.dirname(rsp[0][1:]), exist_ok=True)
    with open(rsp[0][1:], "w") as f:
        f.write(" ".join(targets["link_input" + suffix]) + "\n")
    os.makedirs(os.path.dirname(library), exist_ok=True)
    run(link_words, cwd=tree)
    shutil.copy(library, os.path.join(out, LIB))
    return common, stub, library, link_words


if __name__ == "__main__":
    main()
