#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Proves the Android artifact checks can say no, for both ABIs: each fixture is the platform
link with one change, and the checker must refuse it with exactly the one check that change
breaks (the arm64 artifact checked as the test command checks it, at 16 KiB pages).

Usage: check_fixtures.py [--readelf PATH] PLATFORM-OUT
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# name: (the one failing check, the lowest API level the check is asked for)
FIXTURES = {
    "lazy-binding": ("FAIL immediate binding (full RELRO)", 32),
    "rpath": ("FAIL no RPATH or RUNPATH", 32),
    "executable-stack": ("FAIL non-executable stack", 32),
    "text-relocations": ("FAIL no text relocations", 32),
    "liblog-version-the-device-lacks":
        ("FAIL every versioned import exists with its version in its library", 32),
    "never-unloaded": ("FAIL can be unloaded (no DF_1_NODELETE)", 32),
    "gnu-hash-bloom-not-a-power-of-two": ("FAIL a GNU hash header the loader accepts", 32),
    "api-level-below-the-minimum": ("FAIL the Android ABI note names API level 32 or above", 32),
    # Standard RELR, which the loader reads from API 30, in a library that says it runs on 29.
    "standard-relr-below-api-30": ("FAIL relocation forms the API level supports", 29),
    # A current tree's link (standard RELR, the pad-segment note, two finalisers, API 35): the
    # checks must accept it.
    "current-tree": (None, 32),
}
# Made for both ABIs.
BOTH = {
    "dt-init": ("FAIL no DT_INIT, DT_FINI or DT_PREINIT_ARRAY", 32),
    "dt-fini": ("FAIL no DT_INIT, DT_FINI or DT_PREINIT_ARRAY", 32),
}
ARM64_ONLY = {
    "4k-pages": ("FAIL LOAD segments aligned to 16384 bytes or more", 32),
}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--readelf", default="readelf")
    p.add_argument("--file-name", required=True, help="the library's file name (the build's)")
    p.add_argument("platform_out")
    a = p.parse_args()
    out = a.platform_out
    failures = 0
    cases = [("android", out, name, want) for name, want in {**FIXTURES, **BOTH}.items()]
    cases += [("android64", os.path.join(out, "arm64"), name, want)
              for name, want in {**BOTH, **ARM64_ONLY}.items()]
    for kind, root, name, (want, api) in cases:
        name_shown = f"{kind} {name}"
        result = subprocess.run(
            [sys.executable, os.path.join(HERE, "check_shared_object.py"), "--readelf", a.readelf,
             "--kind", kind, "--api", str(api), "--file-name", a.file_name,
             "--page-size", "16384" if kind == "android64" else "4096",
             "--provided", os.path.join(root, "stubs", "liblog.so"),
             "--provided", os.path.join(root, "stubs", "libc.so"),
             "--compile-line", os.path.join(root, "compile-line.txt"),
             os.path.join(root, "fixtures", name, a.file_name)], capture_output=True, text=True)
        failed = [l for l in result.stdout.splitlines() if l.startswith("FAIL")]
        if want is None:
            ok = result.returncode == 0 and not failed
            print(("ok   " if ok else "FAIL ") + f"{name_shown}: accepted" +
                  ("" if ok else ", but refused by " + "; ".join(failed)))
        else:
            ok = result.returncode == 1 and len(failed) == 1 and failed[0].startswith(want)
            print(("ok   " if ok else "FAIL ") + f"{name_shown}: refused by " +
                  "; ".join(failed or ["none"]))
        failures += not ok
    print(f"{failures} failed" if failures else
          "every fixture refused by the one check it breaks, and the current tree's shape accepted")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
