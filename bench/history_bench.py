#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Measures `s5k4h7-otp lot --history` on SQLite and on a PostgreSQL server this script starts:
what recording a lot adds to its time, and how long the check of a lot against a big history
takes.

Usage: bench/history_bench.py --host-build DIR [--size 1000000] [--check 100000]
                              [--history-modules 10000000] [--repeat 3] [--quick]
                              [--update-readme bench/README.md]

Recording: a generated lot of --size modules (`create --lot N --seed 1 --faulty 0.1`) judged
with --csv at --jobs of every usable CPU, without --history and with it into an empty history,
in turns (the medians of --repeat runs each). The check: a history first filled with
--history-modules modules of other lots (rows made by the database itself, so that the filling
is not timed), then a lot of --check modules judged with and without --history; the difference
is the check's cost (every module looked up, and the lot recorded).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from commands import write_figures

PG = "/usr/lib/postgresql/15/bin"


def timed(cmd):
    start = time.monotonic()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit(f"history_bench.py: {' '.join(cmd)} failed:\n{proc.stderr}")
    return seconds


class Postgres:
    """A server of this run's own in a temporary folder, on a Unix socket there."""

    def __init__(self, folder):
        self.folder = folder
        self.as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        os.makedirs(folder)
        if os.geteuid() == 0:
            shutil.chown(folder, "postgres")
            os.chmod(os.path.dirname(folder), 0o711)
        subprocess.run(self.as_user + [f"{PG}/initdb", "-D", f"{folder}/data", "-A", "trust",
                                       "-U", "postgres"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(self.as_user + [f"{PG}/pg_ctl", "-D", f"{folder}/data", "-o",
                                       f"-k {folder} -c listen_addresses='' -p 5440",
                                       "-l", f"{folder}/log", "-w", "start"],
                       check=True, stdout=subprocess.DEVNULL)

    def url(self, db):
        return f"postgresql:///{db}?host={self.folder}&port=5440&user=postgres"

    def sql(self, db, query):
        subprocess.run(["psql", "-h", self.folder, "-p", "5440", "-U", "postgres", "-d", db,
                        "-qAtc", query], check=True, stdout=subprocess.DEVNULL)

    def stop(self):
        subprocess.run(self.as_user + [f"{PG}/pg_ctl", "-D", f"{self.folder}/data", "-m",
                                       "immediate", "stop"], stdout=subprocess.DEVNULL)


# Modules of earlier lots, made inside the database: hashes no new lot shares.
FILL_SQLITE = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count}) "
               "INSERT INTO modules (lot_id, position, hash, sha256, file) SELECT 1 + i / 100000, "
               "i, random(), printf('%064d', i), 'earlier/module-' || i || '.bin' FROM n")
FILL_PG = ("INSERT INTO modules (lot_id, position, hash, sha256, file) SELECT 1 + i / 100000, i, "
           "(random() * 9.2e18)::bigint, lpad(i::text, 64, '0'), 'earlier/module-' || i || "
           "'.bin' FROM generate_series(1, {count}) AS i")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host-build", required=True)
    p.add_argument("--size", type=int, default=1000000)
    p.add_argument("--check", type=int, default=100000)
    p.add_argument("--history-modules", type=int, default=10000000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--quick", action="store_true", help="small lots: prove the measuring works")
    p.add_argument("--update-readme", help="write the figures between the markers of this file")
    a = p.parse_args()
    if a.quick:
        a.size, a.check, a.history_modules, a.repeat = 2000, 1000, 20000, 1
    tool = os.path.join(a.host_build, "s5k4h7-otp")
    cpus = len(os.sched_getaffinity(0))
    lines = []
    with tempfile.TemporaryDirectory(dir=os.path.abspath(a.host_build)) as tmp, \
            tempfile.TemporaryDirectory() as pg:
        # The server's folder where its own user reaches it: in TMPDIR, not in the build.
        server = Postgres(os.path.join(pg, "pg")) if os.access(f"{PG}/initdb", os.X_OK) else None
        try:
            lot, small = os.path.join(tmp, "lot"), os.path.join(tmp, "small")
            subprocess.run([tool, "create", "--lot", str(a.size), "--seed", "1", "--faulty",
                            "0.1", "-o", lot], check=True, stdout=subprocess.DEVNULL)
            subprocess.run([tool, "create", "--lot", str(a.check), "--seed", "2", "-o", small],
                           check=True, stdout=subprocess.DEVNULL)
            os.sync()
            csv = os.path.join(tmp, "lot.csv")

            def judge(folder, history=None, name="lot"):
                cmd = [tool, "lot", folder, "--jobs", str(cpus), "--csv", csv]
                return timed(cmd + (["--history", history, "--lot-name", name] if history
                                    else []))

            backends = ["sqlite"] + (["postgresql"] if server else [])
            for backend in backends:
                without, recorded = [], []
                judge(lot)
                for r in range(a.repeat):
                    without.append(judge(lot))
                    if backend == "sqlite":
                        db = os.path.join(tmp, f"record-{r}.db")
                    else:
                        server.sql("postgres", f"CREATE DATABASE record{r}")
                        db = server.url(f"record{r}")
                    recorded.append(judge(lot, db))
                w, h = statistics.median(without), statistics.median(recorded)
                lines.append(f"| {backend} | recording a lot of {a.size:,} modules | {h:.2f} s "
                             f"against {w:.2f} s without --history | +{100 * (h / w - 1):.0f}% |")
                # The check against a big history: filled once, then the lot with and without.
                if backend == "sqlite":
                    db = os.path.join(tmp, "big.db")
                    judge(small, db, "seed")  # the schema made by the tool
                    subprocess.run(["/usr/bin/python3", "-c",
                                    "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                                    "c.execute(sys.argv[2]); c.commit()", db,
                                    FILL_SQLITE.format(count=a.history_modules)], check=True)
                else:
                    server.sql("postgres", "CREATE DATABASE big")
                    db = server.url("big")
                    judge(small, db, "seed")
                    server.sql("big", FILL_PG.format(count=a.history_modules) + "; ANALYZE")
                plain, checked = [], []
                for r in range(a.repeat):
                    plain.append(judge(small))
                    checked.append(judge(small, db, f"check-{r}"))
                w, h = statistics.median(plain), statistics.median(checked)
                lines.append(f"| {backend} | a lot of {a.check:,} modules checked against "
                             f"{a.history_modules:,} modules and recorded | {h:.2f} s against "
                             f"{w:.2f} s without --history | +{h - w:.2f} s |")
        finally:
            if server:
                server.stop()
    text = "\n".join([f"`python3 bench/history_bench.py --host-build {a.host_build}"
                      f"{' --quick' if a.quick else ''}`, {cpus} CPUs usable, "
                      f"{time.strftime('%Y-%m-%d')}, at --jobs {cpus} with --csv, medians of "
                      f"{a.repeat} runs each, in turns:", "",
                      "| history | what | time | cost |", "|---|---|---|---|", *lines])
    print(text)
    if a.update_readme:
        write_figures(a.update_readme, "history", text)


if __name__ == "__main__":
    main()
