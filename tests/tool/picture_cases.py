#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""The lot's picture as a table of cases on the data the drawing script receives: each case a
summary document and points such as s5k4h7-otp lot hands over, each check a defect a picture
had (a tolerance legend without a tolerance, an earlier lot named by its option, labels over one
another, the title or the legend, markers hidden under the golden stars, boxes off their axes,
golden lines sharing a colour, a verdict and a drift not shown).

Usage: picture_cases.py SCRIPT-FOLDER   (the folder holding lot_plot.py: the build's)
"""

import json
import os
import sys
import tempfile
import unittest

import numpy

FOLDER = None


def golden_line(rg, bg, grgb, modules):
    return {"golden_rg": f"{rg:.6f}", "golden_bg": f"{bg:.6f}", "golden_grgb": f"{grgb:.6f}",
            "modules": modules}


def case(tolerance, lines=2, outliers=12, crowded=False, verdict=None, tuning=False):
    """A document and its points: `lines` golden lines, the worst `outliers` named (all on one
    spot where `crowded`), a verdict of the lot, typical and limit modules on the first line."""
    rng = numpy.random.default_rng(5)
    golden = [(0.587488 + 0.006 * i, 0.570870 + 0.004 * i, 1.000978) for i in range(lines)]
    points = []
    for i, g in enumerate(golden):
        for _ in range(300):
            unit = [g[k] * (1 + rng.normal(0, 0.012 if k < 2 else 0.002)) for k in range(3)]
            outside = tolerance is not None and any(abs(unit[k] / g[k] - 1) > tolerance
                                                    for k in range(3))
            points.append(unit + [1 if outside else 0, i])
    points = numpy.array(points)
    named = []
    for n in range(outliers):
        spot = (0.64, 0.62, 1.01) if crowded else (0.60 + 0.004 * n, 0.60 - 0.002 * n, 1.01)
        named.append({"file": f"shipment/tray-{n:02d}/module-{n:04d}.bin",
                      "unit": list(spot), "deviation": {}})
    doc = {"modules": len(points) + 7,
           "verdicts": {"filled": len(points), "rejected": 7, "failed": 0, "unreadable": 0},
           "reasons": {"checksum": 4, "wrong size": 3},
           "golden_ratios": [golden_line(*g, 300) for g in golden],
           "outliers": named,
           "verdict": verdict or {"result": "PASS", "reasons": []}}
    if tolerance is not None:
        doc["tolerance"] = tolerance
    if tuning:
        g = golden[0]
        doc["typical"] = [{"golden": doc["golden_ratios"][0], "typical": [
            {"unit_rg": g[0], "unit_bg": g[1], "file": "t.bin"}]}]
        doc["limits"] = [{"golden": doc["golden_ratios"][0], "limits": [
            {"unit_rg": g[0] * 1.001, "unit_bg": g[1], "file": "l.bin"}]}]
    return doc, points


class Picture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, FOLDER)
        import lot_plot
        cls.plot = lot_plot

    def draw(self, doc, points, earlier=()):
        fig = self.plot.draw(doc, points, list(earlier))
        fig.canvas.draw()
        self.addCleanup(self.plot.plt.close, fig)
        return fig

    def legend_texts(self, fig):
        return [t.get_text() for ax in fig.axes if ax.get_legend()
                for t in ax.get_legend().get_texts()]

    def test_the_tolerance_legend_only_with_a_tolerance(self):
        for tolerance, within in ((None, False), (0.03, True)):
            with self.subTest(tolerance=tolerance):
                texts = self.legend_texts(self.draw(*case(tolerance)))
                self.assertEqual(any(t.startswith("within tolerance") for t in texts), within,
                                 texts)
                self.assertEqual(any(t.startswith("tolerance ±") for t in texts), within, texts)
                self.assertTrue(any(t.startswith("accepted") for t in texts) != within, texts)

    def test_an_earlier_lot_is_named_by_its_file(self):
        folder = tempfile.mkdtemp(prefix="s5k4h7-otp-picture.")
        earlier = os.path.join(folder, "shipment-2026-11.jsonl")
        with open(earlier, "w") as f:
            for k in range(50):
                f.write(json.dumps({"verdict": "filled", "unit_rg": 0.59 + k * 1e-4,
                                    "unit_bg": 0.57, "unit_grgb": 1.0}) + "\n")
        texts = self.legend_texts(self.draw(*case(0.03), earlier=[earlier]))
        self.assertIn("shipment-2026-11.jsonl", texts)
        self.assertNotIn("--against", texts)

    def test_labels_overlap_nothing(self):
        for crowded in (False, True):
            with self.subTest(crowded=crowded):
                fig = self.draw(*case(0.03, crowded=crowded))
                renderer = fig.canvas.get_renderer()
                title = fig._suptitle.get_window_extent(renderer)
                for ax in fig.axes[:2]:
                    labels = [t.get_window_extent(renderer) for t in ax.texts
                              if t.get_text().isdigit()]
                    self.assertEqual(len(labels), 12)
                    for i, a in enumerate(labels):
                        self.assertFalse(a.overlaps(title))
                        self.assertFalse(a.overlaps(ax.title.get_window_extent(renderer)))
                        for b in labels[i + 1:]:
                            self.assertFalse(a.overlaps(b), (a, b))
                legend = fig.axes[0].get_legend().get_window_extent(renderer)
                self.assertFalse(legend.overlaps(fig.axes[0].get_window_extent(renderer)),
                                 "the legend lies outside the panel it explains")

    def test_each_golden_line_has_its_colour_in_every_panel(self):
        fig = self.draw(*case(0.03, lines=3))
        scatter, grgb = fig.axes[0], fig.axes[1]

        def star_colours(ax):
            return [tuple(c.get_facecolor()[0]) for c in ax.collections
                    if c.get_sizes().size and c.get_sizes()[0] == 160]

        colours = star_colours(scatter)
        self.assertEqual(len(colours), 3)
        self.assertEqual(len(set(colours)), 3, "two golden lines share a colour")
        self.assertEqual(star_colours(grgb), colours)
        boxes = [tuple(p.get_edgecolor()) for p in scatter.patches]
        self.assertEqual(boxes, colours)

    def test_tuning_markers_are_drawn_above_the_golden_points(self):
        fig = self.draw(*case(0.03, tuning=True))
        ax = fig.axes[0]
        golden = max(c.get_zorder() for c in ax.collections
                     if c.get_sizes().size and c.get_sizes()[0] == 160)
        marks = [c.get_zorder() for c in ax.collections if c.get_label().startswith(
            ("typical", "limits"))]
        self.assertEqual(len(marks), 2)
        self.assertTrue(all(z > golden for z in marks), (marks, golden))

    def test_every_box_lies_within_its_axes(self):
        for tolerance in (0.03, 0.2):
            with self.subTest(tolerance=tolerance):
                fig = self.draw(*case(tolerance))
                for ax in fig.axes[:2]:
                    (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
                    self.assertTrue(ax.patches)
                    for p in ax.patches:
                        self.assertTrue(x0 <= p.get_x() and p.get_x() + p.get_width() <= x1)
                        self.assertTrue(y0 <= p.get_y() and p.get_y() + p.get_height() <= y1)

    def test_the_title_says_the_verdict_and_the_drift(self):
        drift = "drift: golden 0.587488/0.570870/1.000978: unit_rg median moved +1.50% of golden"
        for verdict, want in (
                ({"result": "PASS", "reasons": []}, "lot PASS"),
                ({"result": "FAIL", "reasons": [{"text": drift}, {"text": "yield 90.0% < 95.0%"}]},
                 "lot FAIL: " + drift + " (and 1 more)")):
            with self.subTest(result=verdict["result"]):
                fig = self.draw(*case(0.03, verdict=verdict))
                self.assertEqual(fig._suptitle.get_text(), want)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    FOLDER = sys.argv.pop(1)
    unittest.main(verbosity=2)
