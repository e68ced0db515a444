#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Compares a module lot with earlier ones for `s5k4h7-otp lot NEW --against OLD`: per golden
line and unit ratio the shift of the median (absolute, as a share of the golden value and in
units of the earlier lot's median absolute deviation), the ratio of the spreads and the
two-sample Kolmogorov-Smirnov test (SciPy's); the verdict and reason rates of both lots with
Wilson confidence intervals (SciPy's) and their difference; golden lines that appear or vanish;
and the modules whose bytes appear in both.

Usage: lot_compare.py NEW.jsonl OLD... --max-shift SHARE --max-yield-drop SHARE
  NEW: the rows of this run as JSON lines; OLD: the JSON lines or the CSV an earlier lot of this
  tool wrote (several are taken together). Prints one JSON document; on a refused input, one
  line on stderr and exit 1 (3: no SciPy).
"""

import argparse
import csv
import json
import statistics
import sys

# SciPy, imported by main: lot_plot.py reads earlier lots' rows with read_rows and needs none.
stats = None

RATIOS = ("unit_rg", "unit_bg", "unit_grgb")
GOLDEN = ("golden_rg", "golden_bg", "golden_grgb")
# The row's fields, as this tool writes them: what tells its files from any other.
FIELDS = {"file", "verdict", "reason", "page", "mid", "pn", "sensor_id", "lens_id", "vcm_id",
          "date", "unit_rg", "unit_bg", "unit_grgb", "golden_rg", "golden_bg", "golden_grgb",
          "size", "form", "detail", "sha256", "same_as"}
NAMED = 20  # shared modules named, the rest counted


class Refused(Exception):
    pass


def read_rows(path):
    try:
        with open(path, newline="", encoding="utf-8", errors="replace") as f:
            first = f.readline()
            f.seek(0)
            if first.startswith("{"):
                rows = []
                for number, line in enumerate(f, 1):
                    row = json.loads(line)
                    if not FIELDS <= set(row):
                        raise Refused(f"{path}:{number}: not a row of this tool's lot (its "
                                      f"fields lack {sorted(FIELDS - set(row))[0]})")
                    rows.append(row)
                return rows
            reader = csv.DictReader(f)
            if reader.fieldnames is None or not FIELDS <= set(reader.fieldnames):
                raise Refused(f"{path}: not the rows of a lot this tool wrote (JSON lines or "
                              "CSV with its header)")
            return list(reader)
    except (OSError, UnicodeError, json.JSONDecodeError) as e:
        raise Refused(f"{path}: {getattr(e, 'strerror', None) or e}")


def mad(values, centre):
    return statistics.median([abs(v - centre) for v in values])


def rate(k, n):
    if n == 0:
        return {"count": k, "of": n, "rate": None, "low": None, "high": None}
    ci = stats.binomtest(k, n).proportion_ci(confidence_level=0.95, method="wilson")
    return {"count": k, "of": n, "rate": k / n, "low": ci.low, "high": ci.high}


def compare(new, old, max_shift, max_drop):
    def lines(rows):
        out = {}
        for r in rows:
            if r["verdict"] == "filled":
                out.setdefault(tuple(r[g] for g in GOLDEN), []).append(r)
        return out

    new_lines, old_lines = lines(new), lines(old)
    doc = {"modules": {"new": len(new), "old": len(old)}, "lines": [], "drift": []}
    for key in [k for k in new_lines if k in old_lines]:
        entry = {"golden": dict(zip(GOLDEN, key)),
                 "modules": {"new": len(new_lines[key]), "old": len(old_lines[key])},
                 "ratios": {}}
        for ratio, golden in zip(RATIOS, key):
            a = [float(r[ratio]) for r in new_lines[key]]
            b = [float(r[ratio]) for r in old_lines[key]]
            ma, mb = statistics.median(a), statistics.median(b)
            spread_a, spread_b = mad(a, ma), mad(b, mb)
            ks = stats.ks_2samp(a, b)
            shift = ma - mb
            share = shift / float(golden) if float(golden) else None
            entry["ratios"][ratio] = {
                "median": {"new": ma, "old": mb},
                "shift": shift,
                "shift_of_golden": share,
                "shift_in_spreads": shift / spread_b if spread_b else None,
                "spread_ratio": spread_a / spread_b if spread_b else None,
                "ks": {"statistic": float(ks.statistic), "p_value": float(ks.pvalue)}}
            if max_shift is not None and share is not None and abs(share) > max_shift:
                doc["drift"].append(f"golden {'/'.join(key)}: {ratio} median moved "
                                    f"{100 * share:+.2f}% of golden (more than "
                                    f"{100 * max_shift:g}%)")
        doc["lines"].append(entry)
    doc["golden_appeared"] = [dict(zip(GOLDEN, k)) for k in new_lines if k not in old_lines]
    doc["golden_vanished"] = [dict(zip(GOLDEN, k)) for k in old_lines if k not in new_lines]

    verdicts = sorted({r["verdict"] for r in new + old})
    reasons = sorted({r["reason"] for r in new + old if r["reason"]})
    doc["verdicts"] = {}
    for v in verdicts:
        a = rate(sum(r["verdict"] == v for r in new), len(new))
        b = rate(sum(r["verdict"] == v for r in old), len(old))
        diff = a["rate"] - b["rate"] if a["rate"] is not None and b["rate"] is not None else None
        doc["verdicts"][v] = {"new": a, "old": b, "difference": diff}
    doc["reasons"] = {}
    for why in reasons:
        a = rate(sum(r["reason"] == why for r in new), len(new))
        b = rate(sum(r["reason"] == why for r in old), len(old))
        diff = a["rate"] - b["rate"] if a["rate"] is not None and b["rate"] is not None else None
        doc["reasons"][why] = {"new": a, "old": b, "difference": diff}
    filled = doc["verdicts"].get("filled")
    if max_drop is not None and filled and filled["difference"] is not None and \
            -filled["difference"] > max_drop:
        doc["drift"].append(f"yield dropped {100 * -filled['difference']:.2f} points (more than "
                            f"{100 * max_drop:g})")

    old_files = {}
    for r in old:
        if r["sha256"]:
            old_files.setdefault(r["sha256"], r["file"])
    shared = [{"sha256": r["sha256"], "new": r["file"], "old": old_files[r["sha256"]]}
              for r in new if r["sha256"] and r["sha256"] in old_files]
    doc["in_both"] = {"modules": len(shared), "named": shared[:NAMED]}
    return doc


def main():
    global stats
    try:
        from scipy import stats
    except ImportError:
        sys.exit(3)  # the tool then tries the system's own python3
    p = argparse.ArgumentParser()
    p.add_argument("new")
    p.add_argument("old", nargs="+")
    p.add_argument("--max-shift", type=float)
    p.add_argument("--max-yield-drop", type=float)
    a = p.parse_args()
    try:
        new = read_rows(a.new)
        old = [r for path in a.old for r in read_rows(path)]
    except Refused as e:
        print(e, file=sys.stderr)
        sys.exit(1)
    print(json.dumps(compare(new, old, a.max_shift, a.max_yield_drop)))


if __name__ == "__main__":
    main()
