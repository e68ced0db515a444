#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Draws a module lot's picture for `s5k4h7-otp lot --plot`: unit R/G against B/G and Gr/Gb of
every accepted module with the golden points, the tolerance boxes and the worst outliers named;
histograms of the three unit ratios; the verdict counts.

Usage: lot_plot.py DATA-FD PICTURE-FD png|svg [--after GO-FD] [EARLIER...]   (descriptors
s5k4h7-otp lot hands over: the summary and the points, and the file the picture goes to; GO-FD:
the data is there once a byte can be read from it, and end of file there means the lot ended
without a picture; EARLIER: the rows of the lots of --against, whose densities are drawn beside
this lot's)

On failure it prints one line, the cause, on stderr and exits 1 (3: no matplotlib).
"""

import json
import os
import sys

try:
    import matplotlib
except ImportError:
    sys.exit(3)  # the tool then tries the system's own python3

matplotlib.use("Agg")  # files only: no display is needed or wanted
import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402  (matplotlib's own dependency)

MAX_NAMED = 12  # outliers named on the picture, the worst first; the summary lists more


DENSE = 20000  # above this many accepted modules the lot is drawn as a density, not points


def bulk(values):
    """The bulk of a lot's values (0.2% to 99.8%): one partition, not a sort, of a million."""
    values = values[numpy.isfinite(values)]  # a library may hand back NaN or infinity
    if len(values) == 0:
        return None
    n = len(values)
    lo, hi = int(0.002 * (n - 1)), int(0.998 * (n - 1))  # numpy.quantile's method="lower"
    part = numpy.partition(values, (lo, hi))
    return float(part[lo]), float(part[hi])


def limits(span, golden):
    """Axis limits from the bulk of the lot, widened to hold the golden points, so that a few
    extreme modules do not squeeze the lot into a corner."""
    if span is None and not golden:
        return 0, 1
    lo, hi = min(list(span or ()) + golden), max(list(span or ()) + golden)
    pad = (hi - lo) * 0.12 or 0.01
    return lo - pad, hi + pad


def density(ax, xs, ys, xlim, ylim, label):
    """A lot too large for points as a density picture: counts in square bins, on a log scale,
    empty bins left blank. One bincount takes a million points in milliseconds; hexagons took
    a fifth of a second to count for the two panels, and a tenth more to draw."""
    bins = 150
    finite = numpy.isfinite(xs) & numpy.isfinite(ys)
    xs, ys = xs[finite], ys[finite]
    ix = numpy.minimum(((xs - xlim[0]) * (bins / (xlim[1] - xlim[0]))).astype(numpy.int64),
                       bins - 1)
    iy = numpy.minimum(((ys - ylim[0]) * (bins / (ylim[1] - ylim[0]))).astype(numpy.int64),
                       bins - 1)
    counts = numpy.bincount(iy * bins + ix, minlength=bins * bins).reshape(bins, bins)
    shown = numpy.ma.masked_equal(counts, 0)
    ax.imshow(shown, origin="lower", extent=(*xlim, *ylim), aspect="auto",
              interpolation="nearest", cmap="Blues",
              norm=matplotlib.colors.LogNorm(vmin=1, vmax=max(int(counts.max()), 2)), zorder=3)
    ax.scatter([], [], marker="s", color="tab:blue", label=label)


def scatter(ax, points, spans, xi, yi, golden, tolerance, labels, xname, yname):
    xs, ys, strays = points[:, xi], points[:, yi], points[:, 3] != 0
    xlim = limits(spans[xi], [g[xi] for g in golden])
    ylim = limits(spans[yi], [g[yi] for g in golden])
    beyond = int(numpy.count_nonzero((xs < xlim[0]) | (xs > xlim[1]) |
                                     (ys < ylim[0]) | (ys > ylim[1])))
    xs, ys = numpy.clip(xs, *xlim), numpy.clip(ys, *ylim)
    clip = lambda v, lim: min(max(v, lim[0]), lim[1])  # noqa: E731
    normal = ~strays
    # Outliers as rings beneath, accepted points on top: neither hides the other.
    if strays.any():
        ax.scatter(xs[strays], ys[strays], s=30, facecolors="none", edgecolors="tab:red",
                   linewidths=0.8, zorder=2, label=f"outside tolerance ({int(strays.sum())})")
    if len(xs) > DENSE:
        # A million points would hide one another and take minutes: their density reads better.
        density(ax, xs[normal], ys[normal], xlim, ylim,
                f"within tolerance ({int(normal.sum())}, density)")
    else:
        ax.scatter(xs[normal], ys[normal], s=5, alpha=0.6, color="tab:blue", zorder=3,
                   label=f"within tolerance ({int(normal.sum())})")
    for g in golden:
        ax.scatter([g[xi]], [g[yi]], marker="*", s=220, color="gold", edgecolor="black",
                   zorder=5)
        if tolerance is not None:
            ax.add_patch(plt.Rectangle((g[xi] * (1 - tolerance), g[yi] * (1 - tolerance)),
                                       g[xi] * 2 * tolerance, g[yi] * 2 * tolerance, fill=False,
                                       linestyle="--", edgecolor="black", zorder=4))
    # The worst outliers named by their path in the lot, each label a row lower than the last
    # one placed near it, so that none covers another.
    placed = []
    for name, x, y in labels:
        x, y = clip(x, xlim), clip(y, ylim)
        dy = 4
        while any(abs(px - x) < (xlim[1] - xlim[0]) * 0.25 and pdy == dy and abs(py - y) <
                  (ylim[1] - ylim[0]) * 0.04 for px, py, pdy in placed):
            dy -= 9
        placed.append((x, y, dy))
        # A name is text, never mathematics: a '$' in it stays a '$'.
        ax.annotate(name, (x, y), fontsize=6, xytext=(4, dy), textcoords="offset points",
                    zorder=6, parse_math=False)
    if beyond:
        ax.text(0.99, 0.01, f"{beyond} module{'' if beyond == 1 else 's'} beyond the axes, drawn at the edge",
                transform=ax.transAxes, fontsize=7, ha="right")
    ax.set_xlim(*xlim)
    ax.set_ylim(*ylim)
    ax.set_xlabel(f"unit {xname}")
    ax.set_ylabel(f"unit {yname}")
    ax.grid(True, alpha=0.3)


def mark_tuning(ax, data):
    """The typical modules (diamonds) and the limit modules (triangles) of --typical and
    --limits, on the R/G against B/G axes."""
    typical = [(m["unit_rg"], m["unit_bg"]) for line in data.get("typical", [])
               for m in line["typical"]]
    limits = [(m["unit_rg"], m["unit_bg"]) for line in data.get("limits", [])
              for m in line["limits"]]
    if typical:
        ax.scatter([p[0] for p in typical], [p[1] for p in typical], marker="D", s=40,
                   facecolors="none", edgecolors="tab:green", linewidths=1.2, zorder=6,
                   label=f"typical ({len(typical)})")
    if limits:
        ax.scatter([p[0] for p in limits], [p[1] for p in limits], marker="^", s=50,
                   facecolors="none", edgecolors="tab:purple", linewidths=1.2, zorder=6,
                   label=f"limits ({len(set(limits))})")


def earlier_ratios(paths):
    """The unit ratios of the accepted modules of earlier lots (--against: this tool's JSON
    lines or CSV, read as the comparison reads them), for their densities beside this lot's."""
    out = ([], [], [])
    if not paths:
        return out
    from lot_compare import RATIOS, read_rows  # beside this script, wherever it is installed
    for path in paths:
        for r in read_rows(path):
            if r["verdict"] == "filled":
                for k, name in enumerate(RATIOS):
                    out[k].append(float(r[name]))
    return out


def read_data(fd):
    """The summary document (one line of JSON), then each accepted module's unit R/G, B/G and
    Gr/Gb as little-endian 32-bit floats and its outlier byte."""
    with os.fdopen(fd, "rb") as f:
        data = json.loads(f.readline())
        raw = numpy.frombuffer(f.read(), dtype=numpy.dtype(
            [("rg", "<f4"), ("bg", "<f4"), ("grgb", "<f4"), ("outlier", "u1")]))
    points = numpy.empty((len(raw), 4))
    for i, name in enumerate(("rg", "bg", "grgb", "outlier")):
        points[:, i] = raw[name]
    return data, points


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    earlier_lots = sys.argv[4:]
    if earlier_lots[:1] == ["--after"]:
        # Started with the lot, so that matplotlib is loaded while its modules are judged.
        if not os.read(int(earlier_lots[1]), 1):
            sys.exit(0)
        earlier_lots = earlier_lots[2:]
    data, points = read_data(int(sys.argv[1]))
    out, kind = os.fdopen(int(sys.argv[2]), "wb"), sys.argv[3]
    tolerance = data.get("tolerance")
    golden = [(float(g["golden_rg"]), float(g["golden_bg"]), float(g["golden_grgb"]))
              for g in data["golden_ratios"]]
    worst = data.get("outliers", [])[:MAX_NAMED]
    labels_rg_bg, labels_grgb = [], []
    for o in worst:
        pos = o["unit"]
        labels_rg_bg.append((o["file"], pos[0], pos[1]))
        labels_grgb.append((o["file"], pos[0], pos[2]))

    fig = plt.figure(figsize=(15, 9), constrained_layout=True)
    grid = fig.add_gridspec(4, 4)
    ax = fig.add_subplot(grid[:, 0:2])
    spans = [bulk(points[:, k]) for k in range(3)]  # each ratio's bulk, found once for all panels
    scatter(ax, points, spans, 0, 1, golden, tolerance, labels_rg_bg, "R/G", "B/G")
    v = data["verdicts"]
    n = data["modules"]
    ax.set_title(f"{n} module{'' if n == 1 else 's'}: {v['filled']} accepted, "
                 f"{v['rejected']} rejected"
                 + (f", {v['failed']} failed" if v.get("failed") else "")
                 + (f", {v['unreadable']} unreadable" if v.get("unreadable") else ""))
    if tolerance is not None:
        ax.plot([], [], linestyle="--", color="black",
                label=f"tolerance ±{100 * tolerance:g}% of golden")
    ax.scatter([], [], marker="*", s=120, color="gold", edgecolor="black", label="golden")
    mark_tuning(ax, data)
    ax.legend(loc="upper left", fontsize=8)
    gr = fig.add_subplot(grid[:, 2])
    scatter(gr, points, spans, 0, 2, golden, tolerance, labels_grgb, "R/G", "Gr/Gb")
    gr.set_title("Gr/Gb: outliers by any ratio, so some lie inside this box", fontsize=8)

    earlier = earlier_ratios(earlier_lots)
    for row, name in enumerate(("R/G", "B/G", "Gr/Gb")):
        h = fig.add_subplot(grid[row, 3])
        values = points[:, row]
        if len(values):
            span = limits(bulk(numpy.concatenate((values, earlier[row]))) if earlier[row]
                          else spans[row], [])
            # Densities, so that lots of different sizes compare; the earlier lots as a line.
            h.hist(values, bins=40, range=span, color="tab:blue", density=bool(earlier[row]),
                   label="this lot")
            if earlier[row]:
                h.hist(earlier[row], bins=40, range=span, histtype="step", color="black",
                       density=True, label="--against")
                h.legend(fontsize=6)
        h.set_title(f"unit {name}" + (" (densities)" if earlier[row] else ""), fontsize=9)
    h = fig.add_subplot(grid[3, 3])
    counts = {"filled": v["filled"]}
    counts.update(data["reasons"])
    h.barh(list(counts), list(counts.values()),
           color=["tab:green"] + ["tab:red"] * (len(counts) - 1))
    h.set_title("verdicts", fontsize=9)
    for i, n in enumerate(counts.values()):
        h.text(n, i, f" {n}", va="center", fontsize=8)
    # The least zlib effort: a third of the encoding's time for a file a tenth larger.
    fig.savefig(out, format=kind, **({"pil_kwargs": {"compress_level": 1}} if kind == "png"
                                      else {}))
    out.close()


if __name__ == "__main__":
    try:
        main()
    except OSError as e:
        print(f"{e.strerror or e}", file=sys.stderr)
        sys.exit(1)
    except Exception as e:  # one line, the cause: the tool prints it
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
