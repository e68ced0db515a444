# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
"""The report of a lot for `s5k4h7-otp lot --report FILE.html`: one self-contained page, made
from the lot's summary document alone (the numbers of the text and of --json), that a QA engineer
opens offline and sends on. It loads nothing: the picture is inside it, its one style sheet and
its one script are inline, and its Content-Security-Policy forbids every other source. Without
script it shows every section and the first page of the outliers; the script sorts, filters and
pages them. Printed from a browser it gives clean A4 pages.

Imported by lot_plot.py, which hands it the document and the lot's picture as PNG.
"""

import base64
import hashlib
import html
import json
import math
import os

from lot_plot import LINE_COLOURS, OTHER_COLOUR

PAGE_ROWS = 50  # outliers on a page, and on the page shown without script
RATIOS = ("unit_rg", "unit_bg", "unit_grgb")
RATIO_NAMES = {"unit_rg": "R/G", "unit_bg": "B/G", "unit_grgb": "Gr/Gb"}
Z95 = 1.959963984540054  # the two-sided 95% point of the standard normal distribution


def esc(value):
    return html.escape(str(value), quote=True)


def share(v, digits=1):
    return "–" if v is None else f"{100 * v:.{digits}f}%"


def ratio(v):
    return "–" if v is None else f"{v:.6f}"


def index(v):
    return "–" if v is None else f"{v:.2f}"


def wilson(k, n):
    """The Wilson score interval of a share k of n, at 95%."""
    if n == 0:
        return None, None
    p, z2 = k / n, Z95 * Z95
    centre = (p + z2 / (2 * n)) / (1 + z2 / n)
    half = Z95 * math.sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / (1 + z2 / n)
    return max(0.0, centre - half), min(1.0, centre + half)


def golden_text(g):
    return f"{g['golden_rg']}/{g['golden_bg']}/{g['golden_grgb']}"


def table(head, rows, attrs=""):
    """A table of escaped cells; a cell given as (text, class) gets the class."""
    out = [f"<table{attrs}><thead><tr>"]
    out += [f"<th>{esc(h)}</th>" for h in head]
    out.append("</tr></thead><tbody>")
    for row in rows:
        out.append("<tr>")
        for cell in row:
            text, cls = cell if isinstance(cell, tuple) else (cell, "")
            out.append(f"<td class=\"{cls}\">{esc(text)}</td>" if cls else f"<td>{esc(text)}</td>")
        out.append("</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def style():
    lines = "".join(f".line{i}{{background:{c}}}" for i, c in enumerate(LINE_COLOURS))
    return ("body{font:14px/1.45 system-ui,sans-serif;margin:24px auto;max-width:1100px;"
            "color:#1b1b1b;padding:0 16px}"
            "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;"
            "border-bottom:1px solid #ccc;padding-bottom:3px}"
            "table{border-collapse:collapse;margin:6px 0 10px}"
            "th,td{border:1px solid #d5d5d5;padding:3px 8px;text-align:left;"
            "font-variant-numeric:tabular-nums}th{background:#f1f1f1}"
            "td.num{text-align:right}.pass{color:#0a6b1f}.fail{color:#a30d0d}"
            "#verdict-result{font-size:26px;font-weight:bold}"
            ".swatch{display:inline-block;width:11px;height:11px;border:1px solid #555;"
            "margin-right:6px;vertical-align:middle}"
            f"{lines}.lineother{{background:{OTHER_COLOUR}}}"
            "img{max-width:100%;height:auto;border:1px solid #ddd}"
            "dl{display:grid;grid-template-columns:max-content auto;gap:2px 14px;margin:6px 0}"
            "dt{font-weight:600}dd{margin:0;word-break:break-all}"
            "#outlier-table th.sortable{cursor:pointer}#outlier-table th.sortable::after"
            "{content:' \\2195';color:#888}.controls{margin:6px 0}.controls input{padding:3px}"
            ".controls button{margin:0 4px}.muted{color:#666}"
            "@media print{@page{size:A4;margin:14mm}body{max-width:none;margin:0;padding:0;"
            "font-size:10pt}.controls{display:none}h2{break-after:avoid}"
            "table,img,section#pictures{break-inside:avoid}tr{break-inside:avoid}}")


# Sorts, filters and pages the outliers from the data block; cells are set as text, never as
# markup, so a file's name is shown as it is.
SCRIPT = r"""
(function () {
  var block = JSON.parse(document.getElementById('outlier-data').textContent);
  // [rank, file, R/G, B/G, Gr/Gb deviation, the signed largest, units], as the first page has
  // them.
  var data = block.rows.map(function (r, i) {
    var d = [r[1], r[2], r[3]], largest = 0;
    for (var k = 0; k < 3; k++) {
      if (d[k] === null) { largest = null; break; }
      if (Math.abs(d[k]) > Math.abs(largest)) largest = d[k];
    }
    return [i + 1, block.folder + r[0], r[1], r[2], r[3], largest, r[4], r[5], r[6]];
  });
  var table = document.getElementById('outlier-table');
  var body = table.tBodies[0], filter = document.getElementById('outlier-filter');
  var pager = document.getElementById('outlier-pager'), status = document.getElementById('outlier-status');
  var size = %(rows)d, page = 0, key = 5, down = true, shown = data;
  function pct(v) { return v === null ? '\u2013' : (100 * v).toFixed(2) + '%%'; }
  function num(v) { return v === null ? '\u2013' : v.toFixed(6); }
  function render() {
    var pages = Math.max(1, Math.ceil(shown.length / size));
    page = Math.min(page, pages - 1);
    while (body.firstChild) body.removeChild(body.firstChild);
    shown.slice(page * size, page * size + size).forEach(function (o) {
      var tr = document.createElement('tr');
      [String(o[0]), o[1], pct(o[2]), pct(o[3]), pct(o[4]), pct(o[5]), num(o[6]), num(o[7]), num(o[8])]
        .forEach(function (text, i) {
          var td = document.createElement('td');
          td.textContent = text;
          if (i !== 1) td.className = 'num';
          tr.appendChild(td);
        });
      body.appendChild(tr);
    });
    status.textContent = shown.length + ' of ' + data.length + ' outliers, page ' + (page + 1) + ' of ' + pages;
    document.getElementById('outlier-prev').disabled = page === 0;
    document.getElementById('outlier-next').disabled = page >= pages - 1;
  }
  function sort() {
    shown = shown.slice().sort(function (a, b) {
      var x = a[key], y = b[key];
      if (key >= 2 && key <= 5) { x = x === null ? Infinity : Math.abs(x); y = y === null ? Infinity : Math.abs(y); }
      var c = x < y ? -1 : x > y ? 1 : a[0] - b[0];
      return down ? -c : c;
    });
  }
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th, i) {
    th.className = 'sortable';
    th.addEventListener('click', function () {
      down = key === i ? !down : i >= 2;
      key = i;
      sort();
      page = 0;
      render();
    });
  });
  filter.addEventListener('input', function () {
    var text = filter.value.toLowerCase();
    shown = data.filter(function (o) { return o[1].toLowerCase().indexOf(text) !== -1; });
    sort();
    page = 0;
    render();
  });
  document.getElementById('outlier-prev').addEventListener('click', function () { page -= 1; render(); });
  document.getElementById('outlier-next').addEventListener('click', function () { page += 1; render(); });
  pager.hidden = false;
  render();
})();
"""


def sha256_source(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode() + "'"


def rounded(v, digits):
    return None if v is None else round(v, digits)


def outlier_rows(data):
    """Every outlier, the worst first, as [rank, file, R/G, B/G, Gr/Gb deviation, the signed
    largest, units]: deviations to a millionth, ratios to six places, as the tables show them."""
    rows = []
    for rank, o in enumerate(data.get("every_outlier", data.get("outliers", [])), 1):
        d = [rounded(o["deviation"][r], 6) for r in RATIOS]
        finite = [v for v in d if v is not None]
        worst = max(finite, key=abs) if len(finite) == 3 else None
        rows.append([rank, o["file"], *d, worst, *(rounded(u, 6) for u in o["unit"])])
    return rows


def outlier_block(rows):
    """The rows as the page's data: the rank and the largest deviation are the script's to
    work out, and the lot's common folder is written once."""
    names = [r[1] for r in rows]
    common = os.path.commonpath(names) if len(names) > 1 and all(
        n.startswith("/") == names[0].startswith("/") for n in names) else ""
    if common in names:
        common = os.path.dirname(common)
    prefix = common + "/" if common and common != "/" else common
    slim = [[r[1][len(prefix):], *r[2:5], *r[6:9]] for r in rows]
    return {"folder": prefix, "rows": slim}


def section_lot(data):
    inputs = data.get("inputs", [])
    crit = data.get("criteria", {})
    names = {"tolerance": "tolerance (of golden)", "min_yield": "minimum yield",
             "max_outliers": "maximum share outside tolerance", "min_cpk": "minimum Cpk",
             "max_unreadable": "unreadable files allowed", "max_shift": "maximum median shift",
             "max_yield_drop": "maximum yield drop"}
    rows = []
    for k in names:  # in the order a reader weighs them, not the document's
        if k in crit:
            shown = str(crit[k]) if k in ("min_cpk", "max_unreadable") else share(crit[k], 2)
            rows.append((names[k], shown))
    facts = [("inputs", " ".join(inputs)), ("judged", data.get("date", "")),
             ("tool", f"s5k4h7-otp {data.get('tool_version', '')}"),
             ("library", data.get("library", "")),
             ("library SHA-256", data.get("library_sha256", ""))]
    dl = "".join(f"<dt>{esc(k)}</dt><dd>{esc(v)}</dd>" for k, v in facts)
    criteria = table(("criterion", "bound"), rows, " id=\"criteria\"")
    return (f"<section id=\"lot\"><h2>The lot</h2><dl>{dl}</dl>"
            f"<h3>Criteria</h3>{criteria}</section>")


def section_verdict(data):
    v = data.get("verdict", {"result": "", "reasons": []})
    cls = "pass" if v["result"] == "PASS" else "fail"
    reasons = "".join(f"<li>{esc(r['text'])}</li>" for r in v["reasons"])
    body = f"<ul id=\"reasons\">{reasons}</ul>" if reasons else \
        "<p id=\"reasons\">Every criterion was met.</p>"
    return (f"<section id=\"verdict\"><h2>Verdict</h2>"
            f"<p id=\"verdict-result\" class=\"{cls}\">{esc(v['result'])}</p>{body}</section>")


def section_counts(data):
    n, v = data["modules"], data["verdicts"]
    rows = [(k, (str(v[k]), "num"), (share(v[k] / n if n else None), "num"))
            for k in ("filled", "rejected", "failed", "unreadable")]
    low, high = wilson(v["filled"], n)
    yield_line = (f"<p id=\"yield\">Yield (filled of all): <b>{share(v['filled'] / n if n else None, 2)}</b>"
                  f" of {n} modules; 95% Wilson interval {share(low, 2)} to {share(high, 2)}.</p>")
    reasons = table(("reason not filled", "modules"),
                    [(k, (str(c), "num")) for k, c in data["reasons"].items()])
    pages = table(("page", "modules"), [(k, (str(c), "num")) for k, c in data["pages"].items()])
    counts = table(("verdict", "modules", "share"), rows, " id=\"verdict-counts\"")
    return (f"<section id=\"counts\"><h2>Verdicts and reasons</h2>{yield_line}"
            f"{counts}{reasons}{pages}</section>")


def swatch(i):
    cls = f"line{i}" if i < len(LINE_COLOURS) else "lineother"
    return f"<span class=\"swatch {cls}\"></span>"


def section_golden(data):
    out = ["<section id=\"golden\"><h2>Golden lines</h2><table id=\"golden-lines\"><thead><tr>"
           "<th>golden R/G / B/G / Gr/Gb</th><th>modules</th><th>share of the accepted</th>"
           "</tr></thead><tbody>"]
    filled = data["verdicts"]["filled"]
    for i, g in enumerate(data["golden_ratios"]):
        out.append(f"<tr><td>{swatch(i)}{esc(golden_text(g))}</td><td class=\"num\">{g['modules']}"
                   f"</td><td class=\"num\">{share(g['modules'] / filled if filled else None)}"
                   "</td></tr>")
    out.append("</tbody></table>")
    more = data["golden_groups"] - len(data["golden_ratios"])
    if more > 0:
        out.append(f"<p class=\"muted\">and {more} more golden lines, drawn grey.</p>")
    out.append("</section>")
    return "".join(out)


def section_statistics(data):
    rows = []
    for r in RATIOS:
        st = data["unit_ratios"][r]
        rows.append((RATIO_NAMES[r], (str(st["count"]), "num"),
                     *((ratio(st[k]), "num") for k in ("min", "median", "mean", "sd", "max"))))
    stats = table(("ratio", "count", "min", "median", "mean", "sd", "max"), rows,
                  " id=\"ratio-stats\"")
    return f"<section id=\"statistics\"><h2>Unit ratios</h2>{stats}</section>"


def section_capability(data):
    if "tolerance" not in data:
        return ("<section id=\"capability\"><h2>Capability</h2><p>No tolerance was given: "
                "capability is measured against golden ± tolerance.</p></section>")
    tolerance = f"{100 * data['tolerance']:g}"
    out = [f"<section id=\"capability\"><h2>Capability against golden ± "
           f"{esc(tolerance)}%</h2><p class=\"muted\">Cp and Cpk from the mean and "
           "the sample standard deviation, with Cpk's lower 95% confidence bound; the percentile "
           "indices from the 0.135%, 50% and 99.865% points (ISO 22514-2), which hold for a lot "
           "that is not normal.</p><table id=\"capability-table\"><thead><tr><th>golden</th>"
           "<th>ratio</th><th>count</th><th>lower</th><th>upper</th><th>mean</th><th>sd</th>"
           "<th>Cp</th><th>Cpk</th><th>Cpk 95%</th><th>Cp pct</th><th>Cpk pct</th></tr></thead>"
           "<tbody>"]
    for i, g in enumerate(data["golden_ratios"]):
        for r in RATIOS:
            c = g["capability"][r]
            cells = [c["count"], ratio(c["lower_limit"]), ratio(c["upper_limit"]),
                     ratio(c["mean"]), ratio(c["sd"]), index(c["cp"]), index(c["cpk"]),
                     index(c["cpk_lower_95"]), index(c["cp_percentile"]),
                     index(c["cpk_percentile"])]
            out.append(f"<tr><td>{swatch(i)}{esc(golden_text(g))}</td><td>{RATIO_NAMES[r]}</td>"
                       + "".join(f"<td class=\"num\">{esc(x)}</td>" for x in cells) + "</tr>")
    out.append("</tbody></table></section>")
    return "".join(out)


def section_pictures(png):
    png = base64.b64encode(png).decode()
    return ("<section id=\"pictures\"><h2>Pictures</h2>"
            f"<img id=\"lot-picture\" alt=\"the lot's unit ratios, histograms and verdicts\" "
            f"src=\"data:image/png;base64,{png}\"></section>")


def section_outliers(data, rows):
    if "tolerance" not in data:
        return ("<section id=\"outliers\"><h2>Outliers</h2><p>No tolerance was given.</p>"
                "</section>")
    head = ("#", "file", "R/G", "B/G", "Gr/Gb", "largest", "unit R/G", "unit B/G",
            "unit Gr/Gb")
    first = []
    for o in rows[:PAGE_ROWS]:
        first.append([(str(o[0]), "num"), o[1], *((share(v, 2), "num") for v in o[2:6]),
                      *((ratio(v), "num") for v in o[6:9])])
    # A data block is not run, so the policy's script rule does not apply to it; "<" is escaped
    # so that no name can end the block.
    block = json.dumps(outlier_block(rows), separators=(",", ":"), allow_nan=False,
                       ensure_ascii=False).replace("<", "\\u003c")
    return (f"<section id=\"outliers\"><h2>Every outlier ({len(rows)})</h2>"
            "<p class=\"muted\">Deviations from golden, as shares; the worst first.</p>"
            "<div class=\"controls\" id=\"outlier-pager\" hidden><label>Filter by file "
            "<input id=\"outlier-filter\" type=\"search\"></label>"
            "<button id=\"outlier-prev\" type=\"button\">previous</button>"
            "<button id=\"outlier-next\" type=\"button\">next</button>"
            "<span id=\"outlier-status\"></span></div>"
            + table(head, first, " id=\"outlier-table\"") +
            f"<script type=\"application/json\" id=\"outlier-data\">{block}</script>"
            + (f"<p class=\"muted\">Without script: the first {PAGE_ROWS} of {len(rows)}.</p>"
               if len(rows) > PAGE_ROWS else "") + "</section>")


def section_tuning(data):
    parts = []
    for key, title in (("typical", "Typical modules"), ("limits", "Limit modules")):
        for line in data.get(key, []):
            rows = [(m.get("file", ""), (ratio(m["unit_rg"]), "num"), (ratio(m["unit_bg"]), "num"))
                    for m in line[key]]
            g = line.get("golden", line)
            parts.append(f"<h3>{title} on golden {esc(golden_text(g))}</h3>"
                         + table(("file", "unit R/G", "unit B/G"), rows))
    if not parts:
        parts.append("<p class=\"muted\">Not asked for (--typical, --limits).</p>")
    return f"<section id=\"tuning\"><h2>Typical and limit modules</h2>{''.join(parts)}</section>"


def section_comparison(data, earlier):
    if "against" not in data:
        return ("<section id=\"comparison\"><h2>Comparison with earlier lots</h2>"
                "<p class=\"muted\">No earlier lot was named (--against).</p></section>")
    a = data["against"]
    names = ", ".join(os.path.basename(p) for p in earlier)
    rows = []
    for line in a["lines"]:
        for r in RATIOS:
            x = line["ratios"][r]
            rows.append((golden_text(line["golden"]), RATIO_NAMES[r],
                         (ratio(x["median"]["old"]), "num"), (ratio(x["median"]["new"]), "num"),
                         (share(x["shift_of_golden"], 2), "num"),
                         (f"{x['ks']['p_value']:.3g}", "num")))
    drift = "".join(f"<li>{esc(d)}</li>" for d in a["drift"]) or "<li>none</li>"
    return (f"<section id=\"comparison\"><h2>Comparison with earlier lots ({esc(names)})</h2>"
            f"<p>{a['modules']['new']} modules here, {a['modules']['old']} before.</p>"
            f"<p>Drift:</p><ul id=\"drift\">{drift}</ul>"
            + table(("golden", "ratio", "median before", "median now", "shift of golden", "KS p"),
                    rows) + "</section>")


def section_identical(data):
    ident = data["identical_images"]
    rows = [((str(g["modules"]), "num"), " ".join(g["files"])
             + (" …" if g["modules"] > len(g["files"]) else "")) for g in ident["largest"]]
    return (f"<section id=\"identical\"><h2>Identical images</h2><p>{ident['groups']} groups, "
            f"{ident['modules']} modules; the largest:</p>{table(('modules', 'files'), rows)}"
            "</section>")


def section_history(data):
    if "history" not in data:
        return ("<section id=\"history\"><h2>History</h2><p class=\"muted\">Not recorded "
                "(--history).</p></section>")
    h, seen = data["history"], data.get("seen_before", {"modules": 0, "named": []})
    rows = []
    for c in h["charts"]:
        for which in ("median", "spread"):
            ch = c[which]
            last = ch["points"][-1] if ch["points"] else {"value": None, "rules": []}
            this = c["lots"] and c["lots"][-1]["id"] == h["lot_id"]
            rows.append((c["golden"], RATIO_NAMES.get(c["ratio"], c["ratio"]), which,
                         (str(len(ch["points"])), "num"), (ratio(ch["centre"]), "num"),
                         (ratio(ch["lcl"]), "num"), (ratio(ch["ucl"]), "num"),
                         (ratio(last["value"]) if this else "–", "num"),
                         ", ".join(f"rule {r}" for r in last["rules"]) if this else ""))
    charts = table(("golden", "ratio", "chart", "lots", "centre", "lower limit", "upper limit",
                    "this lot", "rules broken"), rows, " id=\"history-charts\"")
    named = [(m["file"], m["earlier_file"], m["lot"]) for m in seen["named"]]
    earlier = table(("file", "earlier file", "earlier lot"), named) if named else ""
    return (f"<section id=\"history\"><h2>History</h2><p>Recorded as lot {h['lot_id']}; "
            f"{seen['modules']} modules of this lot were in earlier lots.</p>{earlier}"
            f"<h3>Control charts (Western Electric rules)</h3>{charts}</section>")


def section_unreadable(data):
    named = data.get("unreadable_named", [])
    n = data["verdicts"]["unreadable"]
    rows = [(d,) for d in named]
    more = f"<p class=\"muted\">and {n - len(named)} more (their rows say why).</p>" \
        if n > len(named) else ""
    return (f"<section id=\"unreadable\"><h2>Unreadable files ({n})</h2>"
            + (table(("file: why",), rows) if rows else "") + more + "</section>")


def write_report(out, data, png, earlier):
    rows = outlier_rows(data)
    css = style()
    script = SCRIPT % {"rows": PAGE_ROWS}
    policy = (f"default-src 'none'; img-src data:; style-src {sha256_source(css)}; "
              f"script-src {sha256_source(script)}; base-uri 'none'; form-action 'none'")
    title = "Lot report: " + " ".join(data.get("inputs", []))
    body = "".join((section_verdict(data), section_lot(data), section_counts(data),
                    section_golden(data), section_statistics(data), section_capability(data),
                    section_pictures(png), section_outliers(data, rows), section_tuning(data),
                    section_comparison(data, earlier), section_history(data),
                    section_identical(data),
                    section_unreadable(data)))
    out.write("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
              f"<meta http-equiv=\"Content-Security-Policy\" content=\"{esc(policy)}\">"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
              f"<title>{esc(title)}</title><style>{css}</style></head><body>"
              f"<h1>{esc(title)}</h1>{body}<script>{script}</script></body></html>\n")
