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
    """The rows of a file, one at a time: the tool checked the whole file before the lot was
    judged, so that a fault here is a fault of the file system, not of the rows."""
    try:
        with open(path, newline="", encoding="utf-8", errors="replace") as f:
            first = f.readline()
            f.seek(0)
            if first.startswith("{"):
                for line in f:
                    yield json.loads(line)
                return
            reader = csv.DictReader(f)
            if reader.fieldnames is None or not FIELDS <= set(reader.fieldnames):
                raise Refused(f"{path}: not the rows of a lot this tool wrote (JSON lines or "
                              "CSV with its header)")
            yield from reader
    except (OSError, UnicodeError, json.JSONDecodeError) as e:
        raise Refused(f"{path}: {getattr(e, 'strerror', None) or e}")


class Lot:
    """What the comparison needs of a lot's rows, gathered as they stream past: the ratios of
    the accepted modules by golden line, the counts by verdict and reason, and the hashes."""

    def __init__(self, rows, keep_files):
        self.count = 0
        self.lines = {}
        self.verdicts = {}
        self.reasons = {}
        self.files = {}  # sha256 -> the first file with those bytes (kept for the earlier lots)
        self.hashes = []  # (sha256, file) in order (kept for the new lot)
        for r in rows:
            self.count += 1
            self.verdicts[r["verdict"]] = self.verdicts.get(r["verdict"], 0) + 1
            if r["reason"]:
                self.reasons[r["reason"]] = self.reasons.get(r["reason"], 0) + 1
            if r["verdict"] == "filled":
                ratios = self.lines.setdefault(tuple(r[g] for g in GOLDEN), ([], [], []))
                for k, name in enumerate(RATIOS):
                    ratios[k].append(float(r[name]))
            if r["sha256"]:
                if keep_files:
                    self.files.setdefault(r["sha256"], r["file"])
                else:
                    self.hashes.append((r["sha256"], r["file"]))


def mad(values, centre):
    return statistics.median([abs(v - centre) for v in values])


def rate(k, n):
    if n == 0:
        return {"count": k, "of": n, "rate": None, "low": None, "high": None}
    ci = stats.binomtest(k, n).proportion_ci(confidence_level=0.95, method="wilson")
    return {"count": k, "of": n, "rate": k / n, "low": ci.low, "high": ci.high}


def compare(new, old, max_shift, max_drop):
    doc = {"modules": {"new": new.count, "old": old.count}, "lines": [], "drift": []}
    common = [k for k in new.lines if k in old.lines]
    for key in common:
        entry = {"golden": dict(zip(GOLDEN, key)),
                 "modules": {"new": len(new.lines[key][0]), "old": len(old.lines[key][0])},
                 "ratios": {}}
        for k, (ratio, golden) in enumerate(zip(RATIOS, key)):
            a, b = new.lines[key][k], old.lines[key][k]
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
    # A bound that nothing could be measured against is not met: it must not pass in silence.
    if max_shift is not None and not common:
        doc["drift"].append("--max-shift could not be measured: no golden line of this lot is "
                            "in the earlier lots")
    doc["golden_appeared"] = [dict(zip(GOLDEN, k)) for k in new.lines if k not in old.lines]
    doc["golden_vanished"] = [dict(zip(GOLDEN, k)) for k in old.lines if k not in new.lines]

    def rates(new_counts, old_counts):
        out = {}
        for v in sorted(set(new_counts) | set(old_counts)):
            a = rate(new_counts.get(v, 0), new.count)
            b = rate(old_counts.get(v, 0), old.count)
            diff = a["rate"] - b["rate"] if a["rate"] is not None and b["rate"] is not None \
                else None
            out[v] = {"new": a, "old": b, "difference": diff}
        return out

    doc["verdicts"] = rates(new.verdicts, old.verdicts)
    doc["reasons"] = rates(new.reasons, old.reasons)
    filled = doc["verdicts"].get("filled")
    if max_drop is not None and filled and filled["difference"] is not None and \
            -filled["difference"] > max_drop:
        doc["drift"].append(f"yield dropped {100 * -filled['difference']:.2f} points (more than "
                            f"{100 * max_drop:g})")
    if max_drop is not None and (new.count == 0 or old.count == 0):
        doc["drift"].append("--max-yield-drop could not be measured: a lot without modules")

    shared = [{"sha256": h, "new": f, "old": old.files[h]} for h, f in new.hashes
              if h in old.files]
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
        new = Lot(read_rows(a.new), keep_files=False)
        old = Lot((r for path in a.old for r in read_rows(path)), keep_files=True)
    except Refused as e:
        print(e, file=sys.stderr)
        sys.exit(1)
    print(json.dumps(compare(new, old, a.max_shift, a.max_yield_drop)))


if __name__ == "__main__":
    main()
