#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""Draws a module lot's picture for `s5k4h7-otp lot --plot`, and its report for `--report`:
unit R/G against B/G and Gr/Gb of every accepted module with the golden points, the tolerance
boxes and the worst outliers numbered; histograms of the three unit ratios with the tolerance
limits; the verdict counts; the lot's verdict in the title.

Usage: lot_plot.py DATA-FD --after GO-FD [--picture FD png|svg] [--report FD] -- [EARLIER...]
(descriptors s5k4h7-otp lot hands over: the summary and the points, and the files the picture
and the report go to; GO-FD: the data is there once a byte can be read from it, and end of file
there means the lot ended without a picture; EARLIER: the rows of the lots of --against, whose
densities are drawn beside this lot's)

On failure it prints one line, the cause, on stderr and exits 1 (3: no matplotlib).
"""

import io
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

MAX_NAMED = 12  # outliers numbered on the picture, the worst first; the summary lists more
# A colour per golden line, in the order of the summary's golden_ratios, the same in every panel
# and in the report; the lines not named there share the grey.
LINE_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
                "#17becf", "#bcbd22", "#393b79", "#637939", "#8c6d31", "#843c39", "#7b4173",
                "#3182bd", "#e6550d", "#31a354", "#756bb1", "#636363", "#a55194"]
OTHER_COLOUR = "#9e9e9e"


def line_colour(i):
    return LINE_COLOURS[i] if i < len(LINE_COLOURS) else OTHER_COLOUR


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
    """Axis limits from the bulk of the lot, widened to hold the golden points (and their
    tolerance boxes), so that a few extreme modules do not squeeze the lot into a corner."""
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


def box_span(golden, i, tolerance):
    """The golden values of ratio i, and the ends of their tolerance boxes: every box lies
    within the axes."""
    t = tolerance or 0
    return [g[i] * f for g in golden for f in (1 - t, 1 + t)]


def scatter(ax, points, spans, xi, yi, golden, tolerance, labels, xname, yname):
    xs, ys, strays = points[:, xi], points[:, yi], points[:, 3] != 0
    lines = points[:, 4].astype(numpy.int64)
    xlim = limits(spans[xi], box_span(golden, xi, tolerance))
    ylim = limits(spans[yi], box_span(golden, yi, tolerance))
    beyond = int(numpy.count_nonzero((xs < xlim[0]) | (xs > xlim[1]) |
                                     (ys < ylim[0]) | (ys > ylim[1])))
    xs, ys = numpy.clip(xs, *xlim), numpy.clip(ys, *ylim)
    clip = lambda v, lim: min(max(v, lim[0]), lim[1])  # noqa: E731
    normal = ~strays
    # Outliers as rings beneath, accepted points on top: neither hides the other. "Within
    # tolerance" only where a tolerance was given.
    if strays.any() and len(xs) > DENSE:
        # Tens of thousands of rings took a quarter of a second to draw: small dots instead.
        ax.scatter(xs[strays], ys[strays], s=3, color="tab:red", linewidths=0, zorder=2,
                   label=f"outside tolerance ({int(strays.sum())})")
    elif strays.any():
        ax.scatter(xs[strays], ys[strays], s=30, facecolors="none", edgecolors="tab:red",
                   linewidths=0.8, zorder=2, label=f"outside tolerance ({int(strays.sum())})")
    kind = "within tolerance" if tolerance is not None else "accepted"
    if len(xs) > DENSE:
        # A million points would hide one another and take minutes: their density reads better.
        density(ax, xs[normal], ys[normal], xlim, ylim, f"{kind} ({int(normal.sum())}, density)")
    else:
        ax.scatter(xs[normal], ys[normal], s=5, alpha=0.6, zorder=3,
                   color=[line_colour(i) for i in lines[normal]])
        # The legend's mark in no line's colour: each line's is its golden star's.
        ax.scatter([], [], s=5, color="#555555", label=f"{kind} ({int(normal.sum())})")
    for i, g in enumerate(golden):
        colour = line_colour(i)
        ax.scatter([g[xi]], [g[yi]], marker="*", s=160, color=colour, edgecolor="black",
                   zorder=4.5)
        if tolerance is not None:
            ax.add_patch(plt.Rectangle((g[xi] * (1 - tolerance), g[yi] * (1 - tolerance)),
                                       g[xi] * 2 * tolerance, g[yi] * 2 * tolerance, fill=False,
                                       linestyle="--", edgecolor=colour, linewidth=1.2,
                                       zorder=4))
    # The worst outliers numbered (the key beside the panels gives their names): each number's
    # box, in points on the page, is moved a row further towards the middle of the panel until
    # it meets none placed before, so that none covers another or leaves the panel.
    ax.set_xlim(*xlim)
    ax.set_ylim(*ylim)
    scale = 72 / ax.figure.dpi  # display pixels to points
    placed = []
    for number, (x, y) in enumerate(labels, 1):
        x, y = clip(x, xlim), clip(y, ylim)
        px, py = (v * scale for v in ax.transData.transform((x, y)))
        down = y > (ylim[0] + ylim[1]) / 2
        left = x > xlim[0] + 0.9 * (xlim[1] - xlim[0])
        width, height = 4.5 * len(str(number)) + 1, 8
        dx = -3 - width if left else 3
        dy, step = (-11, -8.5) if down else (3, 8.5)

        def box(dy):
            return (px + dx, py + dy, px + dx + width, py + dy + height)

        while any(not (a[2] <= b[0] or b[2] <= a[0] or a[3] <= b[1] or b[3] <= a[1])
                  for a in [box(dy)] for b in placed):
            dy += step
        placed.append(box(dy))
        ax.annotate(str(number), (x, y), fontsize=7, xytext=(dx, dy),
                    textcoords="offset points", ha="left", va="bottom", zorder=8,
                    color="tab:red", annotation_clip=True)
    if beyond:
        ax.text(0.99, 0.01, f"{beyond} module{'' if beyond == 1 else 's'} beyond the axes, drawn at the edge",
                transform=ax.transAxes, fontsize=7, ha="right")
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
                   facecolors="none", edgecolors="tab:green", linewidths=1.2, zorder=7,
                   label=f"typical ({len(typical)})")
    if limits:
        ax.scatter([p[0] for p in limits], [p[1] for p in limits], marker="^", s=50,
                   facecolors="none", edgecolors="tab:purple", linewidths=1.2, zorder=7,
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
    Gr/Gb as little-endian 32-bit floats, its outlier byte and its golden line's byte."""
    with os.fdopen(fd, "rb") as f:
        data = json.loads(f.readline())
        raw = numpy.frombuffer(f.read(), dtype=numpy.dtype(
            [("rg", "<f4"), ("bg", "<f4"), ("grgb", "<f4"), ("outlier", "u1"), ("line", "u1")]))
    points = numpy.empty((len(raw), 5))
    for i, name in enumerate(("rg", "bg", "grgb", "outlier", "line")):
        points[:, i] = raw[name]
    return data, points


def title_of(data):
    """The lot's verdict and its reasons (any drift among them), and its counts."""
    v, n = data["verdicts"], data["modules"]
    counts = (f"{n} module{'' if n == 1 else 's'}: {v['filled']} filled, "
              f"{v['rejected']} rejected"
              + (f", {v['failed']} failed" if v.get("failed") else "")
              + (f", {v['unreadable']} unreadable" if v.get("unreadable") else ""))
    verdict = data.get("verdict", {"result": "", "reasons": []})
    reasons = [r["text"] for r in verdict["reasons"]]
    # One line: the first reason, and how many more the summary and the report give.
    head = f"lot {verdict['result']}" + (": " + reasons[0] if reasons else "")
    if len(reasons) > 1:
        head += f" (and {len(reasons) - 1} more)"
    return head, counts, verdict["result"] == "PASS"


def draw(data, points, earlier_lots):
    """The lot's picture as a figure."""
    tolerance = data.get("tolerance")
    golden = [(float(g["golden_rg"]), float(g["golden_bg"]), float(g["golden_grgb"]))
              for g in data["golden_ratios"]]
    worst = [o for o in data.get("outliers", []) if None not in o["unit"]][:MAX_NAMED]
    labels_rg_bg = [(o["unit"][0], o["unit"][1]) for o in worst]
    labels_grgb = [(o["unit"][0], o["unit"][2]) for o in worst]

    # Margins fixed by hand: a layout engine measured every text of every panel, a sixth of the
    # drawing's time.
    fig = plt.figure(figsize=(15, 10))
    head, counts, passed = title_of(data)
    # A title is text, never mathematics: a '$' in a reason stays a '$'.
    fig.suptitle(head, color="darkgreen" if passed else "darkred", fontsize=12,
                 fontweight="bold", parse_math=False)
    grid = fig.add_gridspec(4, 4, left=0.05, right=0.985, bottom=0.13, top=0.91, wspace=0.32,
                            hspace=0.42, width_ratios=(1, 1, 1.05, 1.05))
    ax = fig.add_subplot(grid[:, 0:2])
    spans = [bulk(points[:, k]) for k in range(3)]  # each ratio's bulk, found once for all panels
    scatter(ax, points, spans, 0, 1, golden, tolerance, labels_rg_bg, "R/G", "B/G")
    ax.set_title(counts, fontsize=10)
    if tolerance is not None:
        ax.plot([], [], linestyle="--", color="black",
                label=f"tolerance ±{100 * tolerance:g}% of golden")
    for i, g in enumerate(golden[:6]):
        ax.scatter([], [], marker="*", s=100, color=line_colour(i), edgecolor="black",
                   label=f"golden {data['golden_ratios'][i]['golden_rg']}/"
                         f"{data['golden_ratios'][i]['golden_bg']}")
    mark_tuning(ax, data)
    # Below the panel: a legend inside it would cover the lot or its tolerance box.
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.06), ncol=3, fontsize=8,
              frameon=False)
    gr = fig.add_subplot(grid[0:3, 2])
    scatter(gr, points, spans, 0, 2, golden, tolerance, labels_grgb, "R/G", "Gr/Gb")
    gr.set_title("Gr/Gb: outliers by any ratio, so some lie inside their box", fontsize=8)
    key = fig.add_subplot(grid[3, 2])
    key.axis("off")
    if worst:
        key.set_title("the worst outliers, as numbered", fontsize=8)
        for number, o in enumerate(worst, 1):
            name = o["file"] if len(o["file"]) <= 48 else "…" + o["file"][-47:]
            key.text(0, 1 - number / (MAX_NAMED + 1), f"{number:2d}  {name}", fontsize=6.5,
                     transform=key.transAxes, va="center", family="monospace", parse_math=False)

    earlier = earlier_ratios(earlier_lots)
    earlier_name = ", ".join(os.path.basename(p) for p in earlier_lots)
    for row, name in enumerate(("R/G", "B/G", "Gr/Gb")):
        h = fig.add_subplot(grid[row, 3])
        values = points[:, row]
        if len(values):
            span = limits(bulk(numpy.concatenate((values, earlier[row]))) if earlier[row]
                          else spans[row], box_span(golden, row, tolerance))
            # Densities, so that lots of different sizes compare; the earlier lots as a line.
            h.hist(values, bins=40, range=span, color="tab:blue", density=bool(earlier[row]),
                   label="this lot")
            if earlier[row]:
                label = earlier_name if len(earlier_name) <= 40 else "…" + earlier_name[-39:]
                h.hist(earlier[row], bins=40, range=span, histtype="step", color="black",
                       density=True, label=label)
                h.legend(fontsize=6)
            if tolerance is not None:
                for i, g in enumerate(golden[:6]):
                    for f in (1 - tolerance, 1 + tolerance):
                        h.axvline(g[row] * f, color=line_colour(i), linestyle="--",
                                  linewidth=1)
            h.set_xlim(*span)
        h.set_title(f"unit {name}" + (" (densities)" if earlier[row] else "")
                    + (" with the tolerance limits" if tolerance is not None else ""),
                    fontsize=9)
    h = fig.add_subplot(grid[3, 3])
    counts = {"filled": data["verdicts"]["filled"]}
    counts.update(data["reasons"])
    h.barh(list(counts), list(counts.values()),
           color=["tab:green"] + ["tab:red"] * (len(counts) - 1))
    h.set_title("the library's verdicts (filled: the record was filled)", fontsize=8)
    for i, n in enumerate(counts.values()):
        h.text(n, i, f" {n}", va="center", fontsize=8)
    return fig


def save(fig, out, kind):
    # The least zlib effort: a third of the encoding's time for a file a tenth larger.
    fig.savefig(out, format=kind, **({"pil_kwargs": {"compress_level": 1}} if kind == "png"
                                      else {}))


def main():
    args = sys.argv[1:]
    if len(args) < 3 or args[1] != "--after" or "--" not in args:
        sys.exit(__doc__)
    data_fd, go_fd = int(args[0]), int(args[2])
    split = args.index("--")
    options, earlier_lots = args[3:split], args[split + 1:]
    picture = report = None
    while options:
        if options[0] == "--picture":
            picture, options = (int(options[1]), options[2]), options[3:]
        elif options[0] == "--report":
            report, options = int(options[1]), options[2:]
        else:
            sys.exit(__doc__)
    # Started with the lot, so that matplotlib is loaded while its modules are judged.
    if not os.read(go_fd, 1):
        sys.exit(0)
    data, points = read_data(data_fd)
    fig = draw(data, points, earlier_lots)
    png = None  # drawn once for a PNG picture and the report both: the drawing is most of it
    if report is not None or (picture is not None and picture[1] == "png"):
        buffer = io.BytesIO()
        save(fig, buffer, "png")
        png = buffer.getvalue()
    if picture is not None:
        with os.fdopen(picture[0], "wb") as out:
            if picture[1] == "png":
                out.write(png)
            else:
                save(fig, out, picture[1])
    if report is not None:
        from lot_report import write_report  # beside this script, wherever it is installed
        with os.fdopen(report, "w", encoding="utf-8") as out:
            write_report(out, data, png, earlier_lots)


if __name__ == "__main__":
    try:
        main()
    except OSError as e:
        print(f"{e.strerror or e}", file=sys.stderr)
        sys.exit(1)
    except Exception as e:  # one line, the cause: the tool prints it
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
