#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Measures `s5k4h7-otp lot` on generated lots against its floor, side by side in one run.

Usage: bench/lot_bench.py --host-build DIR [--sizes 20000,200000,1000000] [--repeat 3]
                          [--quick] [--update-readme bench/README.md]

The floor is the one of the tool's own design: one fresh load per module (load, entry point, one
decode, unload) in long-lived processes that each load their own private copy of the library's
file (`callgrind_driver choice-private N`), as many side by side as the lot has workers, the
lot's modules shared among them. The lot is made by `s5k4h7-otp create --lot N --seed 1
--faulty 0.1` and judged with `--csv`. Reported for each size and for --jobs 1, 4 and all the
CPUs the process may use: modules a second against the floor's (the medians of --repeat runs
of each, in turns), and memory two ways, from one more run: the largest single process (peak
resident set) and the sum over the tool and its workers of their proportional set sizes
(sampled while that run goes, the largest sum; the timed runs are not sampled). For the
largest size the picture's cost is measured too (`--plot` against the same run without it, in
turns). Each new lot is written back to the disk and judged once untimed before anything is
timed. The kernel may still page a lot's files out during the runs (a machine that reclaims
pages unused for a while does, in a run longer than that while): the share of the modules whose
file was read from the disk in a timed run (its block reads, the median) is reported with them.
Every run writes a CSV that is not there yet, removed after the run and outside its time: a run
that replaced the CSV of the one before would pay for deleting that file, the file system's work
in the rename (on a disk mounted with `discard`, 50 ms for 200,000 rows), not the lot's.
"""

import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

from commands import write_figures


def descendants(pid):
    """pid and every process under it, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            m = re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M)
            return int(m.group(1)) if m else 0
    except OSError:
        return 0


def remove_outputs(cmd):
    """Removes the files `cmd` wrote with --csv and --plot, so that the next run writes them
    afresh."""
    for option in ("--csv", "--plot"):
        if option in cmd:
            path = cmd[cmd.index(option) + 1]
            if os.path.exists(path):
                os.unlink(path)


def time_lot(cmd):
    """(seconds, 4 KiB pages read from the disk) of `cmd`, started straight from here as the
    floor's processes are: no wrapper's exec and wait on one side only. The tool reaps its
    workers, so their block reads are counted in its own."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_inblock
    start = time.monotonic()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit(f"lot_bench.py: {' '.join(cmd)} failed:\n{proc.stderr}")
    remove_outputs(cmd)
    return seconds, (resource.getrusage(resource.RUSAGE_CHILDREN).ru_inblock - before) * 512 // 4096


def run_lot(cmd, sample=False, every=0.05):
    """(seconds, largest process's peak RSS in MB, largest summed PSS in MB) of `cmd`, under
    /usr/bin/time for the peak. Only with `sample` is the summed PSS read (`every` seconds):
    reading /proc costs CPU the lot would then share."""
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", *cmd], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    total = 0
    while sample and proc.poll() is None:
        total = max(total, sum(pss_kb(p) for p in descendants(proc.pid)))
        time.sleep(every)
    proc.wait()
    seconds = time.monotonic() - start
    err = proc.stderr.read()
    if proc.returncode != 0:
        sys.exit(f"lot_bench.py: {' '.join(cmd)} failed:\n{err}")
    remove_outputs(cmd)
    return seconds, int(err.strip().splitlines()[-1]) / 1024, total / 1024


def floor(driver, size, processes):
    """Seconds for `processes` floor processes side by side, `size` modules in all."""
    start = time.monotonic()
    share = [subprocess.Popen([driver, "choice-private", str(max(1, size // processes))])
             for _ in range(processes)]
    if any(p.wait() != 0 for p in share):
        sys.exit("lot_bench.py: the floor failed")
    return time.monotonic() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host-build", required=True)
    p.add_argument("--sizes", default="20000,200000,1000000",
                   help="lot sizes, comma-separated")
    p.add_argument("--quick", action="store_true", help="a small lot: prove the measuring works")
    p.add_argument("--update-readme", help="write the table between the markers of this file")
    p.add_argument("--repeat", type=int, default=3,
                   help="timed runs of the lot and of its floor each, in turns (the median)")
    a = p.parse_args()
    sizes = [2000] if a.quick else [int(n) for n in a.sizes.split(",")]
    if a.quick:
        a.repeat = 1
    tool = os.path.join(a.host_build, "s5k4h7-otp")
    driver = os.path.join(a.host_build, "bench", "callgrind_driver")
    cpus = len(os.sched_getaffinity(0))
    jobs = sorted({1, min(4, cpus), cpus})
    rows, plots, archives = [], [], []
    with tempfile.TemporaryDirectory(dir=a.host_build) as tmp:
        csv = os.path.join(tmp, "lot.csv")
        for size in sizes:
            lot = os.path.join(tmp, f"lot-{size}")
            subprocess.run([tool, "create", "--lot", str(size), "--seed", "1", "--faulty", "0.1",
                            "-o", lot], check=True)
            # The new lot's gigabytes written back first, and read once untimed: what is timed
            # is the lot judged from the page cache, not the disk catching up with `create`
            # (whose writeback slowed the first cell of a million modules most).
            os.sync()
            time_lot([tool, "lot", lot, "--jobs", str(cpus), "--csv", csv])
            for j in jobs:
                command = [tool, "lot", lot, "--jobs", str(j), "--csv", csv]
                # The lot and its floor in turns, a.repeat times each: the medians, so that a
                # busy moment of the machine moves neither alone.
                times, floors, pages = [], [], []
                for _ in range(a.repeat):
                    seconds, read = time_lot(command)
                    times.append(seconds)
                    pages.append(read)
                    floors.append(floor(driver, size, j))
                _, largest, summed = run_lot(command, sample=True)
                rows.append((size, j, statistics.median(times), statistics.median(floors),
                             largest, summed, statistics.median(pages) / size))
            if size == min(sizes):
                # The same modules as a zip: its members travel in the requests, so the tool
                # and its workers hold the bytes in flight besides what a folder costs.
                archive = os.path.abspath(os.path.join(tmp, f"lot-{size}.zip"))
                subprocess.run(["zip", "-qr", archive, ".", "-x", ".*"], cwd=lot, check=True)
                folder = [tool, "lot", lot, "--jobs", str(cpus), "--csv", csv]
                zipped = [tool, "lot", archive, "--jobs", str(cpus), "--csv", csv]
                # Sampled every 10 ms: a run of this size lasts a fraction of a second.
                archives.append((size, time_lot(zipped)[0],
                                 *run_lot(zipped, sample=True, every=0.01)[1:],
                                 *run_lot(folder, sample=True, every=0.01)[1:]))
                os.unlink(archive)
            if size == max(sizes):
                # With and without the picture in turns, the medians, as for the floor.
                plain = [tool, "lot", lot, "--jobs", str(cpus), "--csv", csv]
                plotted = plain + ["--plot", os.path.join(tmp, "lot.png")]
                without, drawn = [], []
                for _ in range(a.repeat):
                    without.append(time_lot(plain)[0])
                    drawn.append(time_lot(plotted)[0])
                plots.append((size, statistics.median(without), statistics.median(drawn),
                              *run_lot(plotted, sample=True)[1:]))
            subprocess.run(["rm", "-rf", lot], check=True)
    lines = [f"`python3 bench/lot_bench.py --host-build {a.host_build}"
             f"{' --quick' if a.quick else ' --sizes ' + a.sizes}`, {cpus} CPUs usable, "
             f"{time.strftime('%Y-%m-%d')}, generated lots (seed 1, a tenth faulty), with --csv; "
             f"times are the medians of {a.repeat} runs of the lot and {a.repeat} of its floor, "
             f"in turns, memory from one more run:",
             "",
             "| modules | `--jobs` | modules a second | the floor, as many processes side by side "
             "| lot / floor | largest process | the tool and its workers (summed PSS) "
             "| files read from the disk |",
             "|---|---|---|---|---|---|---|---|"]
    for size, j, seconds, side_by_side, largest, summed, disk in rows:
        lines.append(f"| {size:,} | {j} | {size / seconds:,.0f} | {size / side_by_side:,.0f} | "
                     f"{seconds / side_by_side:.2f} | {largest:.1f} MB | {summed:.1f} MB | "
                     f"{100 * disk:.1f}% |")
    runs = f"medians of {a.repeat} runs" if a.repeat > 1 else "one run"
    for size, without, drawn, largest, summed in plots:
        lines += ["", f"`--plot` on the {size:,}-module lot at --jobs {cpus}: {drawn:.2f} s "
                      f"against {without:.2f} s without it (+{100 * (drawn / without - 1):.0f}%; "
                      f"{runs} each, in turns), largest process "
                      f"{largest:.1f} MB, summed {summed:.1f} MB."]
    for size, seconds, largest, summed, folder_largest, folder_summed in archives:
        lines += ["", f"The same {size:,} modules as a zip at --jobs {cpus}: {seconds:.2f} s, "
                      f"largest process {largest:.1f} MB, summed {summed:.1f} MB, against "
                      f"{folder_largest:.1f} MB and {folder_summed:.1f} MB for the folder in the "
                      "same run."]
    text = "\n".join(lines)
    print(text)
    if a.update_readme:
        write_figures(a.update_readme, "lot", text)


if __name__ == "__main__":
    main()
