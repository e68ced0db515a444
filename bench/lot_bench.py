#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Measures `s5k4h7-otp lot` on generated lots against its floor, in one run on one machine.

Usage: bench/lot_bench.py --host-build DIR [--sizes 10000,100000,1000000] [--quick]

The floor of a lot is one fresh load of the library per module: load, entry point, one call,
unload, timed for the same number of modules in one process (`callgrind_driver choice N`, run
natively), with as many such processes side by side as the lot has workers. The lot is made by
`s5k4h7-otp create --lot N --seed 1 --faulty 0.1`. Reported for each size and for --jobs 1, 4
and all the CPUs the process may use: modules per second against that floor, peak memory and
the size of the text summary.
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


def floors(driver, size, processes):
    """Seconds for `processes` processes of fresh loads side by side, `size` modules in all."""
    start = time.monotonic()
    share = [subprocess.Popen([driver, "choice", str(max(1, size // processes))])
             for _ in range(processes)]
    if any(p.wait() != 0 for p in share):
        sys.exit("lot_bench.py: the floor failed")
    return time.monotonic() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host-build", required=True)
    p.add_argument("--sizes", default="10000,100000",
                   help="lot sizes, comma-separated (e.g. 10000,100000,1000000)")
    p.add_argument("--quick", action="store_true", help="a small lot: prove the measuring works")
    a = p.parse_args()
    sizes = [2000] if a.quick else [int(n) for n in a.sizes.split(",")]
    tool = os.path.join(a.host_build, "s5k4h7-otp")
    driver = os.path.join(a.host_build, "bench", "callgrind_driver")
    cpus = len(os.sched_getaffinity(0))
    jobs = sorted({1, min(4, cpus), cpus})
    rows = []
    with tempfile.TemporaryDirectory(dir=a.host_build) as tmp:
        for size in sizes:
            lot = os.path.join(tmp, f"lot-{size}")
            subprocess.run([tool, "create", "--lot", str(size), "--seed", "1", "--faulty", "0.1",
                            "-o", lot], check=True)
            floor, floor_mb = timed([driver, "choice", str(size)])
            results = []
            for j in jobs:
                seconds, mb = timed([tool, "lot", lot, "--jobs", str(j), "--csv",
                                     os.path.join(tmp, "lot.csv")])
                results.append((j, seconds, mb, floors(driver, size, j) if j > 1 else floor))
            summary = subprocess.run([tool, "lot", lot, "--jobs", str(cpus)],
                                     capture_output=True).stdout
            rows.append((size, floor, floor_mb, results, len(summary)))
            subprocess.run(["rm", "-rf", lot], check=True)
    print(f"`python3 bench/lot_bench.py --host-build {a.host_build}"
          f"{' --quick' if a.quick else ' --sizes ' + a.sizes}`, {cpus} CPUs usable, "
          f"{time.strftime('%Y-%m-%d')}, generated lots (seed 1, a tenth faulty):")
    print()
    print("| modules | `--jobs` | modules a second | the floor, as many processes side by side | "
          "lot / floor | peak memory | text summary |")
    print("|---|---|---|---|---|---|---|")
    for size, floor, floor_mb, results, summary_bytes in rows:
        for j, seconds, mb, side_by_side in results:
            print(f"| {size:,} | {j} | {size / seconds:,.0f} | {size / side_by_side:,.0f} | "
                  f"{seconds / side_by_side:.2f} | {mb:.1f} MB (floor {floor_mb:.1f} MB) | "
                  f"{summary_bytes:,} bytes |")


if __name__ == "__main__":
    main()
