#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Measures `s5k4h7-otp lot --report` on a generated lot: what the report adds to the lot's
time, its size, and how long headless Chromium takes to load it.

Usage: bench/report_bench.py --host-build DIR [--size 1000000] [--repeat 3] [--quick]
                             [--update-readme bench/README.md]

The lot is made by `s5k4h7-otp create --lot N --seed 1 --faulty 0.1` and judged with --csv and
--tolerance 3% at --jobs of every usable CPU, with and without --report, in turns (the medians of
--repeat runs each). The report is then loaded --repeat times in headless Chromium through
Selenium (python3-selenium, chromium-driver): the time from the navigation's start to the end of
its load event, as the page's own Navigation Timing gives it, the median.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from commands import write_figures


def timed(cmd):
    start = time.monotonic()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit(f"report_bench.py: {' '.join(cmd)} failed:\n{proc.stderr}")
    return seconds


def load_times(path, repeat):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1280,1800"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        times = []
        for _ in range(repeat):
            driver.get("about:blank")
            driver.get("file://" + path)
            times.append(driver.execute_script(
                "var t = performance.timing; return t.loadEventEnd - t.navigationStart") / 1000)
        return times
    finally:
        driver.quit()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host-build", required=True)
    p.add_argument("--size", type=int, default=1000000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--quick", action="store_true", help="a small lot: prove the measuring works")
    p.add_argument("--update-readme", help="write the figures between the markers of this file")
    a = p.parse_args()
    if a.quick:
        a.size, a.repeat = 2000, 1
    tool = os.path.join(a.host_build, "s5k4h7-otp")
    cpus = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(dir=a.host_build) as tmp:
        lot = os.path.join(tmp, "lot")
        subprocess.run([tool, "create", "--lot", str(a.size), "--seed", "1", "--faulty", "0.1",
                        "-o", lot], check=True, stdout=subprocess.DEVNULL)
        os.sync()
        report = os.path.join(tmp, "lot.html")
        plain = [tool, "lot", lot, "--jobs", str(cpus), "--tolerance", "3%", "--csv",
                 os.path.join(tmp, "lot.csv")]
        timed(plain)  # once untimed: the lot judged from the page cache after
        without, with_report = [], []
        for _ in range(a.repeat):
            without.append(timed(plain))
            with_report.append(timed(plain + ["--report", report]))
        size = os.path.getsize(report)
        loads = load_times(report, max(3, a.repeat))
    plain_s, report_s = statistics.median(without), statistics.median(with_report)
    text = (f"`python3 bench/report_bench.py --host-build {a.host_build}"
            f"{' --quick' if a.quick else f' --size {a.size}'}`, {cpus} CPUs usable, "
            f"{time.strftime('%Y-%m-%d')}: a generated lot of {a.size:,} modules (seed 1, a tenth "
            f"faulty) with --csv and --tolerance 3% at --jobs {cpus}: {report_s:.2f} s with "
            f"--report against {plain_s:.2f} s without it (+{100 * (report_s / plain_s - 1):.0f}%, "
            f"medians of {a.repeat} runs each, in turns); the report {size / 1e6:.2f} MB; headless "
            f"Chromium's load event {1000 * statistics.median(loads):.0f} ms after the "
            f"navigation's start (the median of {len(loads)} loads).")
    print(text)
    if a.update_readme:
        write_figures(a.update_readme, "report", text)


if __name__ == "__main__":
    main()
