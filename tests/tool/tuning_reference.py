#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""The typical and limit modules of a lot computed anew from its CSV, with Python's statistics
and numpy, for the lot test to hold the tool's summary against.

Usage: tuning_reference.py LOT.csv K TOLERANCE   (prints one JSON document)
"""

import csv
import json
import math
import statistics
import sys

import numpy

SMALLEST_SPREAD = 1.0 / 1023 / 2


def main():
    path, k, tolerance = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    rows = [r for r in csv.DictReader(open(path, newline="", encoding="utf-8"))
            if r["verdict"] == "filled"]
    lines, order = {}, []
    for r in rows:
        key = (r["golden_rg"], r["golden_bg"], r["golden_grgb"])
        if key not in lines:
            lines[key] = []
            order.append(key)
        lines[key].append(r)
    order = sorted(order, key=lambda key: -len(lines[key]))[:5]  # stable: first seen first
    out = []
    for key in order:
        members = lines[key]
        rg = [float(r["unit_rg"]) for r in members]
        bg = [float(r["unit_bg"]) for r in members]
        centre = (statistics.median(rg), statistics.median(bg))
        mad = (statistics.median([abs(x - centre[0]) for x in rg]),
               statistics.median([abs(x - centre[1]) for x in bg]))

        def distance(i):
            a = (rg[i] - centre[0]) / max(mad[0], SMALLEST_SPREAD)
            b = (bg[i] - centre[1]) / max(mad[1], SMALLEST_SPREAD)
            return math.sqrt(a * a + b * b)

        near = sorted(range(len(members)), key=lambda i: (round(distance(i) * 1e6), i))[:k]
        golden = [float(g) for g in key]
        within = [i for i in range(len(members))
                  if all(abs(float(members[i][c]) / golden[j] - 1) <= tolerance
                         for j, c in enumerate(("unit_rg", "unit_bg", "unit_grgb")))]

        def first_best(score):
            best = within[0]
            for i in within:
                if score(i) > score(best):
                    best = i
            return members[best]["file"]

        points = numpy.array([[rg[i], bg[i]] for i in within])
        _, vectors = numpy.linalg.eigh(numpy.cov(points.T))
        axes = {}
        for name, vector in (("major", vectors[:, 1]), ("minor", vectors[:, 0])):
            proj = [(rg[i] - centre[0]) * vector[0] + (bg[i] - centre[1]) * vector[1]
                    for i in within]
            hi, lo = max(proj), min(proj)
            span = hi - lo
            axes[name] = sorted({members[within[j]]["file"] for j, p in enumerate(proj)
                                 if p >= hi - 1e-9 * span or p <= lo + 1e-9 * span})
        out.append({"golden": list(key), "modules": len(members),
                    "typical": [members[i]["file"] for i in near],
                    "limits": {"R/G high": first_best(lambda i: rg[i]),
                               "R/G low": first_best(lambda i: -rg[i]),
                               "B/G high": first_best(lambda i: bg[i]),
                               "B/G low": first_best(lambda i: -bg[i])},
                    "axes": axes})
    print(json.dumps(out))


if __name__ == "__main__":
    main()
