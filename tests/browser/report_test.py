#!/usr/bin/env python3
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""The report of `s5k4h7-otp lot --report` in a real browser: headless Chromium driven by
Selenium through chromium-driver.

Usage: report_test.py TOOL   (exit 0: passed; 77: no Chromium, chromium-driver or Selenium here,
a skipped test, or a failure where OTP_REQUIRE_EVERY_STEP=1; else failed)

A drifted lot with an unreadable file, a hostile file name and an earlier lot to compare with is
judged once with --report and --json; the page must load with no console error and no request
but its own file, show the verdict and its reasons, hold every section, sort, filter and page
its outliers, show the first page without script, look like something in a screenshot, and
hold the JSON summary's numbers.
"""

import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# CI must run every step: there a missing browser is a failure, not a skip.
MISSING = 1 if os.environ.get("OTP_REQUIRE_EVERY_STEP") == "1" else 77

try:
    from PIL import Image
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("SKIPPED: python3-selenium is not installed", file=sys.stderr)
    sys.exit(MISSING)

TOOL = None
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
SECTIONS = ("verdict", "lot", "counts", "golden", "statistics", "capability", "pictures",
            "outliers", "tuning", "comparison", "identical", "unreadable")
HOSTILE = "<img src=x onerror=alert(1)>&amp;.bin"


def browser(script=True):
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1280,1800"):
        options.add_argument(argument)
    # The browser's own log of requests, and its console.
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    if not script:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def tool(*args, expect=(0,)):
    run = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=300)
    if run.returncode not in expect:
        raise AssertionError(f"{args}: exit {run.returncode}: {run.stderr}")
    return run


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="s5k4h7-otp-report.")
        d = lambda name: os.path.join(cls.dir, name)  # noqa: E731
        cls.path = d
        tool("create", "--lot", "500", "--seed", "4", "-o", d("old"))
        tool("lot", d("old"), "--jsonl", d("old.jsonl"))
        tool("create", "--lot", "600", "--seed", "2", "--shift", "0.015", "--spread", "1.3",
             "--faulty", "0.05", "-o", d("lot"))
        with open(d("lot/zz-notes.txt"), "w") as f:
            f.write("not a module\n")
        # A hostile name on a copy of an outlier, so that it is in the table.
        first = json.loads(tool("lot", d("lot"), "--tolerance", "3%", "--json",
                                "--max-unreadable", "1").stdout)
        shutil.copy(first["outliers"][0]["file"], d("lot/" + HOSTILE))
        run = tool("lot", d("lot"), "--tolerance", "3%", "--min-cpk", "1.33", "--typical", "3",
                   "--limits", "--against", d("old.jsonl"), "--max-shift", "1%", "--report",
                   d("report.html"), "--json", expect=(3,))
        cls.doc = json.loads(run.stdout)
        cls.url = "file://" + d("report.html")
        cls.driver = browser()
        cls.driver.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.dir)

    def test_loads_nothing_and_logs_no_error(self):
        console = [e for e in self.driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
        self.assertEqual(console, [])
        requested = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                requested.append(message["params"]["request"]["url"])
        self.assertIn(self.url, requested)
        self.assertEqual([u for u in requested if u != self.url and not u.startswith("data:")], [])
        policy = self.driver.find_element(
            By.CSS_SELECTOR, "meta[http-equiv='Content-Security-Policy']").get_attribute("content")
        self.assertTrue(policy.startswith("default-src 'none'"), policy)
        self.assertNotIn("unsafe", policy)

    def test_shows_the_verdict_and_its_reasons(self):
        self.assertEqual(self.driver.find_element(By.ID, "verdict-result").text, "FAIL")
        shown = [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#reasons li")]
        self.assertEqual(shown, [r["text"] for r in self.doc["verdict"]["reasons"]])
        self.assertTrue(any(t.startswith("drift: ") for t in shown), shown)
        self.assertTrue(any(t.startswith("unreadable 1 > 0") for t in shown), shown)

    def test_every_section_is_in_the_page(self):
        for section in SECTIONS:
            element = self.driver.find_element(By.ID, section)
            self.assertTrue(element.is_displayed(), section)
            self.assertTrue(element.find_element(By.TAG_NAME, "h2").text, section)
        self.assertTrue(self.driver.execute_script(
            "var i = document.getElementById('lot-picture'); return i.complete && i.naturalWidth > 0"))

    def test_numbers_are_the_summarys(self):
        doc, find = self.doc, self.driver.find_element
        n, filled = doc["modules"], doc["verdicts"]["filled"]
        self.assertIn(f"{100 * filled / n:.2f}%", find(By.ID, "yield").text)
        rows = find(By.ID, "verdict-counts").find_elements(By.CSS_SELECTOR, "tbody tr")
        self.assertEqual({r.find_elements(By.TAG_NAME, "td")[0].text:
                          int(r.find_elements(By.TAG_NAME, "td")[1].text) for r in rows},
                         doc["verdicts"])
        stats = find(By.ID, "ratio-stats").find_elements(By.CSS_SELECTOR, "tbody tr")
        for row, ratio in zip(stats, ("unit_rg", "unit_bg", "unit_grgb")):
            cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
            st = doc["unit_ratios"][ratio]
            self.assertEqual(cells[1:], [str(st["count"])] + [f"{st[k]:.6f}" for k in
                                                              ("min", "median", "mean", "sd", "max")])
        capability = find(By.ID, "capability-table").find_elements(By.CSS_SELECTOR, "tbody tr")
        want = [(g["golden_rg"], r, c) for g in doc["golden_ratios"]
                for r, c in ((r, g["capability"][r]) for r in ("unit_rg", "unit_bg", "unit_grgb"))]
        self.assertEqual(len(capability), len(want))
        for row, (golden, ratio, c) in zip(capability, want):
            cells = [x.text for x in row.find_elements(By.TAG_NAME, "td")]
            self.assertTrue(cells[0].startswith(golden), cells)
            self.assertEqual(cells[7:], [f"{c[k]:.2f}" for k in ("cp", "cpk", "cpk_lower_95",
                                                                 "cp_percentile", "cpk_percentile")])
        self.assertIn(f"({doc['outlier_count']})", find(By.CSS_SELECTOR, "#outliers h2").text)

    def outlier_rows(self):
        return [[c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in
                self.driver.find_elements(By.CSS_SELECTOR, "#outlier-table tbody tr")]

    def test_outliers_sort_filter_and_page(self):
        find = self.driver.find_element
        first = self.outlier_rows()
        self.assertEqual(len(first), 50)
        worst = [abs(float(r[5].rstrip("%"))) for r in first]
        self.assertEqual(worst, sorted(worst, reverse=True), "the worst first")
        head = find(By.ID, "outlier-table").find_elements(By.CSS_SELECTOR, "thead th")
        head[2].click()  # R/G, the largest first
        by_rg = self.outlier_rows()
        rg = [abs(float(r[2].rstrip("%"))) for r in by_rg]
        self.assertEqual(rg, sorted(rg, reverse=True))
        self.assertNotEqual([r[1] for r in by_rg], [r[1] for r in first], "reordered")
        head[2].click()  # and the smallest first
        rg = [abs(float(r[2].rstrip("%"))) for r in self.outlier_rows()]
        self.assertEqual(rg, sorted(rg))
        find(By.ID, "outlier-next").click()
        self.assertIn("page 2 of", find(By.ID, "outlier-status").text)
        box = find(By.ID, "outlier-filter")
        box.send_keys("module-01")
        rows = self.outlier_rows()
        self.assertTrue(0 < len(rows) < 50, rows)
        self.assertTrue(all("module-01" in r[1] for r in rows), rows)
        self.assertIn(f"{len(rows)} of {self.doc['outlier_count']} outliers", find(
            By.ID, "outlier-status").text)
        box.clear()
        box.send_keys("<img")
        rows = self.outlier_rows()
        self.assertEqual([r[1].rsplit("/", 1)[1] for r in rows], [HOSTILE], "a name is text")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "img")), 1)

    def test_a_screenshot_is_not_blank(self):
        image = Image.open(io.BytesIO(self.driver.get_screenshot_as_png())).convert("RGB")
        colours = image.getcolors(maxcolors=1 << 20)
        self.assertGreater(len(colours), 20)
        self.assertLess(max(count for count, _ in colours), 0.97 * image.width * image.height)
        timing = self.driver.execute_script(
            "var t = performance.timing; return t.loadEventEnd - t.navigationStart")
        print(f"report loaded in {timing} ms", file=sys.stderr)

    def test_without_script_the_first_page_shows(self):
        plain = browser(script=False)
        try:
            plain.get(self.url)
            rows = plain.find_elements(By.CSS_SELECTOR, "#outlier-table tbody tr")
            self.assertEqual(len(rows), min(50, self.doc["outlier_count"]))
            self.assertFalse(plain.find_element(By.ID, "outlier-pager").is_displayed())
            self.assertEqual(plain.find_element(By.ID, "verdict-result").text, "FAIL")
        finally:
            plain.quit()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = sys.argv.pop(1)
    if not CHROMIUM or not DRIVER:
        print("SKIPPED: chromium and chromium-driver are not installed", file=sys.stderr)
        sys.exit(MISSING)
    unittest.main(verbosity=2)
