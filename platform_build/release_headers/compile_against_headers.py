#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Runs the compile commands the platform's build code generates for the library and for every
source of the device test against the headers of real platform releases, warnings as errors.

Usage: compile_against_headers.py --checker check_android_bp --tree TREE --out DIR HEADERS...

Each HEADERS is one of:
  a platform tree's top folder      bionic/libc/include, system/logging/liblog/include and
                                    external/googletest/... are taken from it
  a release's header folder         libc/include, liblog/include and googletest/... (the layout
                                    of the release header archives)
  a release's header archive        android-<release>.tar.xz, unpacked into DIR first
  a folder of archives or folders   each of them, by name
The compiler is Debian's clang; for C++ the device test gets Debian's libc++ headers in place of
the tree's, with a one-line stand-in for the NDK's <android/ndk-version.h> that they include on
an Android target. Prints one line per release and source; exit 1 when any compile fails.
"""

import argparse
import glob
import os
import shlex
import subprocess
import sys
import tarfile

# The artifact's own rewriting of the generated commands, so that both run the same lines.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "artifact"))
import build_artifact  # noqa: E402

LIBCXX_HEADERS = "/usr/lib/llvm-14/include/c++/v1"
TREE_GTEST_HEADERS = "external/googletest/googletest/include"
TREE_GMOCK_HEADERS = "external/googletest/googlemock/include"


class Headers:
    """Where one release keeps each set of headers."""

    def __init__(self, name, libc, liblog, googletest):
        self.name, self.libc, self.liblog, self.googletest = name, libc, liblog, googletest

    def system_flags(self, arch_uapi):
        # The order a platform compile of a vendor module uses.
        return ["-isystem", os.path.join(self.libc, "include"),
                "-isystem", os.path.join(self.libc, "kernel", "uapi", arch_uapi),
                "-isystem", os.path.join(self.libc, "kernel", "uapi"),
                "-isystem", os.path.join(self.libc, "kernel", "android", "uapi")]


def release_layout(path):
    name = os.path.basename(os.path.normpath(path))
    if os.path.isdir(os.path.join(path, "bionic", "libc", "include")):
        return Headers(name, os.path.join(path, "bionic", "libc"),
                       os.path.join(path, "system", "logging", "liblog", "include"),
                       os.path.join(path, "external", "googletest"))
    if os.path.isdir(os.path.join(path, "libc", "include")):
        return Headers(name, os.path.join(path, "libc"), os.path.join(path, "liblog", "include"),
                       os.path.join(path, "googletest"))
    return None


def find_releases(paths, unpack_dir):
    releases = []
    for path in paths:
        if os.path.isfile(path) and path.endswith((".tar.xz", ".tar.gz", ".tar")):
            name = os.path.basename(path).split(".tar")[0]
            dest = os.path.join(unpack_dir, name)
            if not os.path.isdir(dest):
                os.makedirs(unpack_dir, exist_ok=True)
                with tarfile.open(path) as archive:
                    # Only plain files and folders below the archive's own top folder.
                    members = [m for m in archive.getmembers()
                               if (m.isfile() or m.isdir()) and not m.name.startswith(("/", ".."))
                               and ".." not in m.name.split("/")]
                    archive.extractall(unpack_dir, members)
            found = release_layout(dest)
            if found is None:
                sys.exit(f"compile_against_headers.py: {path} holds no release headers")
            releases.append(found)
            continue
        if not os.path.isdir(path):
            sys.exit(f"compile_against_headers.py: no such headers: {path}")
        found = release_layout(path)
        if found:
            releases.append(found)
            continue
        inner = sorted(glob.glob(os.path.join(path, "*.tar.*")) +
                       [d for d in glob.glob(os.path.join(path, "*")) if release_layout(d)])
        if not inner:
            sys.exit(f"compile_against_headers.py: {path} is neither a tree, a release's headers "
                     "nor a folder of them")
        releases += find_releases(inner, unpack_dir)
    return releases


def localise(words, headers, clang_bin):
    """The tree's command with this release's headers in place of the tree's paths."""
    mapped = {
        "-I" + TREE_GTEST_HEADERS: "-I" + os.path.join(headers.googletest, "googletest", "include"),
        "-I" + TREE_GMOCK_HEADERS: "-I" + os.path.join(headers.googletest, "googlemock", "include"),
    }
    words = build_artifact.localise(" ".join(shlex.quote(w) for w in words), clang_bin,
                                   headers.liblog)
    return [mapped.get(w, w) for w in words]


def compile_one(words, arch, headers, standin, scratch, clang_bin, cwd):
    words = localise(words, headers, clang_bin)
    out = []
    skip = 0
    for i, w in enumerate(words):
        if skip:
            skip -= 1
            continue
        if w in ("-MD",):
            continue
        if w in ("-MF", "-o"):
            skip = 1
            continue
        out.append(w)
    source = out[-1]
    system = []
    if out[0].endswith("++"):
        # libc++ first: its headers reach bionic's through #include_next.
        system += ["-isystem", LIBCXX_HEADERS, "-isystem", standin]
    system += headers.system_flags(arch)
    command = out[:-1] + system + ["-fno-color-diagnostics", "-o", os.path.join(scratch, "out.o"), source]
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    return source, result


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build_artifact.add_tree_options(p)
    p.add_argument("headers", nargs="+")
    a = p.parse_args()
    os.makedirs(os.path.abspath(a.out), exist_ok=True)
    releases = find_releases([os.path.abspath(h) for h in a.headers],
                             os.path.join(os.path.abspath(a.out), "unpacked"))

    tree, out, listed = build_artifact.platform_commands(a)
    objects = []  # (object, the kernel headers' architecture)
    for key, value in listed:
        if key in ("object", "test_object"):
            objects.append((value, "asm-arm"))
        elif key in ("object64", "test_object64"):
            objects.append((value, "asm-arm64"))
    build_ninja = os.path.join(out, "build.ninja")
    commands = [(shlex.split(build_artifact.ninja_command(build_ninja, o)), arch)
                for o, arch in objects]

    standin = os.path.join(out, "ndk-version-standin")
    os.makedirs(os.path.join(standin, "android"), exist_ok=True)
    with open(os.path.join(standin, "android", "ndk-version.h"), "w") as f:
        f.write("/* Stand-in: the tree's libc++ needs no NDK version. */\n")
    scratch = os.path.join(out, "objects")
    os.makedirs(scratch, exist_ok=True)

    failures = 0
    for headers in releases:
        for words, arch in commands:
            source, result = compile_one(words, arch, headers, standin, scratch, a.clang_bin, tree)
            errors = sum(1 for l in result.stderr.splitlines() if ": error: " in l or ": fatal error: " in l)
            warnings = sum(1 for l in result.stderr.splitlines() if ": warning: " in l)
            ok = result.returncode == 0 and errors == 0
            print(("ok   " if ok else "FAIL ") + f"{headers.name} {arch[4:]}: {source}: "
                  f"{errors} errors, {warnings} warnings")
            if not ok:
                failures += 1
                sys.stdout.write("".join(result.stderr.splitlines(True)[:40]))
    print(f"{failures} failed" if failures else
          f"every source compiles against the headers of {len(releases)} releases")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
