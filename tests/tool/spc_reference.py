#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Control charts of a history's lots computed anew from their CSV rows with numpy, for the tests
to hold `s5k4h7-otp history --chart` against.

Usage: spc_reference.py BASELINE LOT.csv...   (the lots in the order they were recorded; prints
one JSON document: {"GOLDEN RATIO": {"median": chart, "spread": chart}})

Each lot's point is the median (and the median absolute deviation) of a golden line's unit ratio;
an individuals chart takes its centre from the mean of the first BASELINE points and its sigma
from their average moving range over 1.128, never below 1/1023/sqrt(12). The Western Electric rules, each for the point that
completes it: 1 beyond 3 sigma; 2 two of three beyond 2 sigma on one side; 3 four of five beyond
1 sigma on one side; 4 eight in a row on one side of the centre.
"""

import csv
import json
import sys

import numpy

RATIOS = ("unit_rg", "unit_bg", "unit_grgb")


def chart(values, baseline):
    base = numpy.array(values[:baseline])
    centre = float(base.mean())
    # Never below the resolution of a raw ratio (steps of 1/1023, a rounding's sd over sqrt 12).
    sigma = max(float(numpy.abs(numpy.diff(base)).mean() / 1.128), 1 / 1023 / 12 ** 0.5)
    z = [(v - centre) / sigma for v in values]
    points = []
    for i, zi in enumerate(z):
        rules = []
        side = 1 if zi >= 0 else -1
        if abs(zi) > 3:
            rules.append(1)
        for rule, n, need, level in ((2, 3, 2, 2), (3, 5, 4, 1)):
            window = z[i + 1 - n:i + 1] if i + 1 >= n else []
            if window and side * zi > level and sum(side * w > level for w in window) >= need:
                rules.append(rule)
        if i >= 7 and all((w > 0) == (zi > 0) and w != 0 for w in z[i - 7:i + 1]):
            rules.append(4)
        points.append(rules)
    return {"centre": centre, "ucl": centre + 3 * sigma, "lcl": centre - 3 * sigma,
            "rules": points}


def main():
    baseline, paths = int(sys.argv[1]), sys.argv[2:]
    series = {}
    for path in paths:
        lines = {}
        with open(path, newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f):
                if row["verdict"] == "filled":
                    key = "/".join((row["golden_rg"], row["golden_bg"], row["golden_grgb"]))
                    lines.setdefault(key, []).append([float(row[r]) for r in RATIOS])
        for key, values in lines.items():
            values = numpy.array(values, dtype=numpy.float32).astype(numpy.float64)
            for k, ratio in enumerate(RATIOS):
                x = values[:, k]
                median = float(numpy.median(x))
                s = series.setdefault(f"{key} {ratio}", {"median": [], "spread": []})
                s["median"].append(median)
                s["spread"].append(float(numpy.median(numpy.abs(x - median))))
    print(json.dumps({key: {which: chart(v, baseline) for which, v in s.items()}
                      for key, s in series.items()}))


if __name__ == "__main__":
    main()
