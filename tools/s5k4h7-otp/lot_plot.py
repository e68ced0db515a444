#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Draws a module lot's picture for `s5k4h7-otp lot --plot`: unit R/G against B/G of every
accepted module with the golden points, the tolerance box and the outliers named; histograms of
the three unit ratios; the verdict counts.

Usage: lot_plot.py DATA.json OUT.png|OUT.svg   (DATA is what s5k4h7-otp lot hands over)
"""

import json
import sys

try:
    import matplotlib
except ImportError:
    sys.exit(3)  # the tool then tries the system's own python3

matplotlib.use("Agg")  # files only: no display is needed or wanted
import matplotlib.pyplot as plt  # noqa: E402

MAX_NAMED = 12  # outliers named on the picture; the summary lists them all


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        data = json.load(f)
    points = data["points"]
    unit = data["unit"]
    tolerance = data.get("tolerance")
    golden = [(float(g["golden_rg"]), float(g["golden_bg"]), g["modules"])
              for g in data["goldenRatios"]]

    fig = plt.figure(figsize=(13, 9), constrained_layout=True)
    grid = fig.add_gridspec(4, 3)
    ax = fig.add_subplot(grid[:, 0:2])
    normal = [p for p in points if not p[2]]
    strays = [p for p in points if p[2]]
    ax.scatter([p[0] for p in normal], [p[1] for p in normal], s=6, alpha=0.5, color="tab:blue",
               label=f"accepted modules ({len(points)})")
    if strays:
        ax.scatter([p[0] for p in strays], [p[1] for p in strays], s=18, color="tab:red",
                   label=f"outside tolerance ({len(strays)})")
    for rg, bg, n in golden:
        ax.scatter([rg], [bg], marker="*", s=260, color="gold", edgecolor="black", zorder=5,
                   label=f"golden {rg:.4f}, {bg:.4f} ({n} modules)")
        if tolerance is not None:
            ax.add_patch(plt.Rectangle((rg * (1 - tolerance), bg * (1 - tolerance)),
                                       rg * 2 * tolerance, bg * 2 * tolerance, fill=False,
                                       linestyle="--", edgecolor="black"))
    if tolerance is not None:
        ax.plot([], [], linestyle="--", color="black", label=f"tolerance ±{tolerance:g}")
        outliers = data.get("outliers", [])
        named = {}
        for o in outliers[:MAX_NAMED]:
            named[o["file"]] = o
        for p, o in zip(strays, outliers):
            if o["file"] in named:
                ax.annotate(o["file"].rsplit("/", 1)[-1], (p[0], p[1]), fontsize=7,
                            xytext=(4, 4), textcoords="offset points")
        if len(outliers) > MAX_NAMED:
            ax.text(0.01, 0.01, f"{len(outliers) - MAX_NAMED} more outliers in the summary",
                    transform=ax.transAxes, fontsize=8)
    ax.set_xlabel("unit R/G")
    ax.set_ylabel("unit B/G")
    ax.set_title(f"{data['modules']} modules: {data['verdicts']['filled']} accepted, "
                 f"{data['verdicts']['rejected']} rejected")
    ax.legend(loc="upper left", fontsize=8)
    ax.grid(True, alpha=0.3)

    for row, (name, values) in enumerate(zip(("R/G", "B/G", "Gr/Gb"), unit)):
        h = fig.add_subplot(grid[row, 2])
        h.hist(values, bins=40, color="tab:blue")
        h.set_title(f"unit {name}", fontsize=9)
    h = fig.add_subplot(grid[3, 2])
    counts = {"filled": data["verdicts"]["filled"]}
    counts.update(data["reasons"])
    h.barh(list(counts), list(counts.values()),
           color=["tab:green"] + ["tab:red"] * (len(counts) - 1))
    h.set_title("verdicts", fontsize=9)
    for i, v in enumerate(counts.values()):
        h.text(v, i, f" {v}", va="center", fontsize=8)
    fig.savefig(sys.argv[2])


if __name__ == "__main__":
    main()
