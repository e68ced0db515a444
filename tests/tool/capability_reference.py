#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Capability of each golden line and unit ratio of a lot, computed anew from its CSV rows with
numpy and SciPy, for the tests to hold the tool's figures against.

Usage: capability_reference.py LOT.csv TOLERANCE   (prints one JSON document: a list of
{"golden": [rg, bg, grgb], "ratios": {"unit_rg": {...}, ...}})

Cp = (USL - LSL) / 6s and Cpk = min(USL - mean, mean - LSL) / 3s with the sample standard
deviation; the lower 95% bound of Cpk is Bissell's, Cpk - z(0.95) sqrt(1/(9n) + Cpk^2/(2(n-1)));
the percentile indices are ISO 22514-2's, from numpy's linear quantiles at 0.135%, 50% and
99.865%.
"""

import csv
import json
import sys

import numpy
from scipy import stats

RATIOS = ("unit_rg", "unit_bg", "unit_grgb")
GOLDEN = ("golden_rg", "golden_bg", "golden_grgb")


def main():
    path, tolerance = sys.argv[1], float(sys.argv[2])
    lines = {}
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            if row["verdict"] != "filled":
                continue
            key = tuple(row[g] for g in GOLDEN)
            lines.setdefault(key, []).append([float(row[r]) for r in RATIOS])
    z = stats.norm.ppf(0.95)
    out = []
    for key, values in lines.items():
        # The rows print each ratio as the float the library filled in: read back as such, the
        # figures are of the very numbers the tool's are.
        values = numpy.array(values, dtype=numpy.float32).astype(numpy.float64)
        entry = {"golden": list(key), "modules": len(values), "ratios": {}}
        for k, ratio in enumerate(RATIOS):
            x = values[:, k]
            golden = float(key[k])
            lsl, usl = golden * (1 - tolerance), golden * (1 + tolerance)
            n, mean, sd = len(x), float(numpy.mean(x)), float(numpy.std(x, ddof=1))
            cp = (usl - lsl) / (6 * sd)
            cpk = min(usl - mean, mean - lsl) / (3 * sd)
            lower = cpk - z * numpy.sqrt(1 / (9 * n) + cpk * cpk / (2 * (n - 1)))
            q_low, q_mid, q_high = numpy.percentile(x, [0.135, 50, 99.865])
            entry["ratios"][ratio] = {
                "count": n, "mean": mean, "sd": sd, "cp": cp, "cpk": cpk,
                "cpk_lower_95": float(lower), "p0_135": float(q_low), "p50": float(q_mid),
                "p99_865": float(q_high),
                "cp_percentile": (usl - lsl) / (q_high - q_low),
                "cpk_percentile": min((usl - q_mid) / (q_high - q_mid),
                                      (q_mid - lsl) / (q_mid - q_low))}
        out.append(entry)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
