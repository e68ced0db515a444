#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Draws the control charts of `s5k4h7-otp history DB --chart --plot FILE`: for each golden
line and unit ratio, the lots' medians lot after lot (and beneath, their spreads), with the
centre line and the 3-sigma limits, and the lots that break a Western Electric rule marked with
the rule's number.

Usage: history_plot.py DATA-FD PICTURE-FD png|svg   (the history's document, as --json prints
it, and the file the picture goes to)

On failure it prints one line, the cause, on stderr and exits 1 (3: no matplotlib).
"""

import json
import os
import sys

try:
    import matplotlib
except ImportError:
    sys.exit(3)  # the tool then tries the system's own python3

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

RATIO_NAMES = {"unit_rg": "R/G", "unit_bg": "B/G", "unit_grgb": "Gr/Gb"}


def panel(ax, lots, chart, title):
    values = [p["value"] for p in chart["points"]]
    xs = list(range(1, len(values) + 1))
    ax.plot(xs, values, marker="o", markersize=4, color="tab:blue", linewidth=1)
    if chart["centre"] is not None:
        ax.axhline(chart["centre"], color="black", linewidth=1)
        for limit in (chart["ucl"], chart["lcl"]):
            ax.axhline(limit, color="tab:red", linestyle="--", linewidth=1)
    for x, p in zip(xs, chart["points"]):
        if p["rules"]:
            ax.scatter([x], [p["value"]], color="tab:red", s=40, zorder=5)
            ax.annotate(",".join(str(r) for r in p["rules"]), (x, p["value"]), fontsize=7,
                        xytext=(3, 4), textcoords="offset points", color="tab:red")
    ax.set_xticks(xs)
    ax.set_xticklabels([str(lot["id"]) for lot in lots], fontsize=7)
    ax.set_title(title, fontsize=8, parse_math=False)
    ax.grid(True, alpha=0.3)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with os.fdopen(int(sys.argv[1]), "rb") as f:
        doc = json.load(f)
    charts = doc.get("charts", [])
    if not charts:
        raise ValueError("the history holds no lot with statistics to chart")
    fig, axes = plt.subplots(2, len(charts), figsize=(max(6, 3.2 * len(charts)), 6),
                             squeeze=False)
    for i, c in enumerate(charts):
        name = f"{c['golden']} {RATIO_NAMES.get(c['ratio'], c['ratio'])}"
        panel(axes[0][i], c["lots"], c["median"], f"{name}: median")
        panel(axes[1][i], c["lots"], c["spread"], f"{name}: spread (MAD)")
    fig.suptitle("lots of the history, with limits from the first "
                 f"{charts[0]['baseline']} (rules: 1 beyond 3 sigma, 2 two of three beyond 2, "
                 "3 four of five beyond 1, 4 eight on one side)", fontsize=9)
    fig.tight_layout()
    with os.fdopen(int(sys.argv[2]), "wb") as out:
        fig.savefig(out, format=sys.argv[3])


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # one line, the cause: the tool prints it
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
