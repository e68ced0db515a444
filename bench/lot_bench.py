#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Measures `s5k4h7-otp lot` on generated lots against its floor, in one run on one machine.

Usage: bench/lot_bench.py --host-build DIR [--modules N] [--quick]

The floor of a lot is one fresh load of the library per module: load, entry point, one call,
unload, timed for the same number of modules in one process (`callgrind_driver choice N`, run
natively). The lot is made by `s5k4h7-otp create --lot N --seed 1 --faulty 0.1`. Reported:
modules per second at --jobs 1 and --jobs 4, the floor, peak memory, and the cost per module at
a tenth of the lot and at the whole lot (linear growth keeps it the same).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time


def timed(cmd):
    """(seconds, peak resident memory in MB) of one run of `cmd`."""
    start = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], capture_output=True, text=True)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        sys.exit(f"lot_bench.py: {' '.join(cmd)} failed:\n{result.stderr}")
    return seconds, int(result.stderr.strip().splitlines()[-1]) / 1024


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host-build", required=True)
    p.add_argument("--modules", type=int, default=100000)
    p.add_argument("--quick", action="store_true", help="a small lot: prove the measuring works")
    a = p.parse_args()
    n = 2000 if a.quick else a.modules
    tool = os.path.join(a.host_build, "s5k4h7-otp")
    driver = os.path.join(a.host_build, "bench", "callgrind_driver")
    rows = []
    with tempfile.TemporaryDirectory(dir=a.host_build) as tmp:
        for size in (n // 10, n):
            lot = os.path.join(tmp, f"lot-{size}")
            subprocess.run([tool, "create", "--lot", str(size), "--seed", "1", "--faulty", "0.1",
                            "-o", lot], check=True)
            floor, floor_mb = timed([driver, "choice", str(size)])
            # Four floors side by side, a quarter of the modules each: what four processes of
            # fresh loads reach on this machine at best.
            start = time.monotonic()
            quarter = [subprocess.Popen([driver, "choice", str(size // 4)]) for _ in range(4)]
            if any(p.wait() != 0 for p in quarter):
                sys.exit("lot_bench.py: the floor failed")
            floor4 = time.monotonic() - start
            one, one_mb = timed([tool, "lot", lot, "--jobs", "1", "--csv",
                                 os.path.join(tmp, "one.csv")])
            four, four_mb = timed([tool, "lot", lot, "--jobs", "4", "--csv",
                                   os.path.join(tmp, "four.csv")])
            rows.append((size, floor, floor_mb, one, one_mb, four, four_mb, floor4))
    print(f"`python3 bench/lot_bench.py --host-build {a.host_build}"
          f"{' --quick' if a.quick else f' --modules {n}'}`, {os.cpu_count()} cores, "
          "generated lots (seed 1, a tenth faulty):")
    print()
    print("| modules | floor: fresh loads in one process | `--jobs 1` | `--jobs 1` / floor | "
          "four floors side by side | `--jobs 4` | `--jobs 4` speed-up over `--jobs 1` "
          "(four floors' over one) | peak memory `--jobs 1` / `--jobs 4` / floor |")
    print("|---|---|---|---|---|---|---|---|")
    for size, floor, floor_mb, one, one_mb, four, four_mb, floor4 in rows:
        print(f"| {size} | {size / floor:,.0f} a second ({1e6 * floor / size:.1f} µs each) | "
              f"{size / one:,.0f} a second ({1e6 * one / size:.1f} µs each) | {one / floor:.2f} | "
              f"{size / floor4:,.0f} a second | {size / four:,.0f} a second | "
              f"{one / four:.2f} ({floor / floor4:.2f}) | "
              f"{one_mb:.0f} / {four_mb:.0f} / {floor_mb:.0f} MB |")


if __name__ == "__main__":
    main()
