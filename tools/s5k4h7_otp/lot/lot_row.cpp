// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One module of a lot as a row, written through one column table as CSV and as a JSON line.

#include "lot/lot_row.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <numeric>

#include "tool.h"

namespace s5k4h7_otp {
namespace {

// printf's "%.9g", which the rows have always had, without printf's cost: three cells a module.
std::string float_text(float value) {
    char text[32];
    const std::to_chars_result end = std::to_chars(
            text, text + sizeof text, static_cast<double>(value), std::chars_format::general, 9);
    return std::string(text, end.ptr);
}

}  // namespace

namespace {}  // namespace

Row unreadable_row(std::string file, std::string detail) {
    Row row;
    row.file = std::move(file);
    row.verdict = Verdict::kUnreadable;
    row.reason = "unreadable file";
    row.detail = std::move(detail);
    return row;
}

bool holds_rows_of_a_lot(const std::string& head) {
    return head.compare(0, 20, csv_header(), 0, 20) == 0 || head.compare(0, 8, "{\"date\":") == 0;
}

namespace {

const char* verdict_text(Verdict v) {
    switch (v) {
        case Verdict::kFilled:
            return "filled";
        case Verdict::kFailed:
            return "failed";
        case Verdict::kUnreadable:
            return "unreadable";
        case Verdict::kRejected:
            break;
    }
    return "rejected";
}

bool filled(const Row& r) {
    return r.verdict == Verdict::kFilled;
}

}  // namespace

const std::vector<Column>& columns() {
    static const std::vector<Column> kColumns = {
            {"file", [](const Row& r) { return utf8_text(r.file); }},
            {"verdict", [](const Row& r) { return std::string(verdict_text(r.verdict)); }},
            {"reason", [](const Row& r) { return r.reason; }},
            {"page", [](const Row& r) { return r.page ? std::to_string(*r.page) : ""; }},
            {"mid", [](const Row& r) { return r.mid; }},
            {"pn", [](const Row& r) { return r.pn; }},
            {"sensor_id", [](const Row& r) { return r.sensorId; }},
            {"lens_id", [](const Row& r) { return r.lensId; }},
            {"vcm_id", [](const Row& r) { return r.vcmId; }},
            {"date", [](const Row& r) { return r.date; }},
            {"unit_rg", [](const Row& r) { return filled(r) ? float_text(r.unit[0]) : ""; }},
            {"unit_bg", [](const Row& r) { return filled(r) ? float_text(r.unit[1]) : ""; }},
            {"unit_grgb", [](const Row& r) { return filled(r) ? float_text(r.unit[2]) : ""; }},
            {"golden_rg", [](const Row& r) { return r.golden[0]; }},
            {"golden_bg", [](const Row& r) { return r.golden[1]; }},
            {"golden_grgb", [](const Row& r) { return r.golden[2]; }},
            {"size", [](const Row& r) { return r.size ? std::to_string(*r.size) : ""; }},
            {"form", [](const Row& r) { return r.form; }},
            {"detail", [](const Row& r) { return r.detail; }},
            {"sha256", [](const Row& r) { return r.sha256; }},
            // Joined by the main process, which alone knows the lot's earlier files.
            {"same_as", [](const Row&) { return std::string(); }},
            {"file_bytes", [](const Row& r) { return valid_utf8(r.file) ? "" : hex_of(r.file); }},
    };
    return kColumns;
}

namespace {

// A cell a spreadsheet would take for a formula (or that starts with a tab or a carriage
// return) gets a leading "'", the common rule; the JSON lines keep the exact text. Appended in
// place: a row's two dozen cells cost no copy each.
void append_csv_cell(std::string& out, const std::string& text) {
    const bool formula = !text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr;
    const bool quoted = std::any_of(text.begin(), text.end(), [](char c) {
        return c == ',' || c == '"' || c == '\n' || c == '\r';
    });
    if (quoted) out += '"';
    if (formula) out += '\'';
    if (!quoted) {
        out += text;
        return;
    }
    for (char c : text) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
}

// `text` as a JSON string: valid UTF-8 (utf8_text), quotes, backslashes and control bytes
// escaped.
void append_json_string(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : utf8_text(text)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

RowText row_text(const Row& row, RowTexts texts) {
    // Each column's text once, for both forms; the JSON members' order (by name, as a JSON
    // library writes them) is the same for every row, so it is worked out once.
    const std::vector<Column>& all = columns();
    const auto index_of = [&all](const char* name) {
        return static_cast<std::size_t>(
                std::find_if(all.begin(), all.end(),
                             [name](const Column& c) { return std::strcmp(c.name, name) == 0; }) -
                all.begin());
    };
    static const std::size_t kSameAs = index_of("same_as"), kFileBytes = index_of("file_bytes");
    // The members in the order of their names, as a JSON library writes them; file_bytes only
    // where the name is not UTF-8.
    static const std::vector<std::size_t> kJsonOrder = [&all] {
        std::vector<std::size_t> order(all.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&all](std::size_t x, std::size_t y) {
            return std::strcmp(all[x].name, all[y].name) < 0;
        });
        return order;
    }();
    std::vector<std::string> cells(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        if (i != kSameAs) cells[i] = all[i].text(row);

    RowText out;
    if (texts == RowTexts::kBoth || texts == RowTexts::kCsv) {
        std::string* csv = &out.csvHead;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i != 0) *csv += ',';
            if (i == kSameAs) {
                csv = &out.csvTail;
                continue;
            }
            append_csv_cell(*csv, cells[i]);
        }
        out.csvTail += '\n';
    }
    if (texts == RowTexts::kBoth || texts == RowTexts::kJson) {
        // Written by hand: a module's line is a few microseconds of a worker's time, not a
        // document tree.
        std::string line = "{";
        const bool fileBytes = !cells[kFileBytes].empty();
        bool first = true;
        for (const std::size_t i : kJsonOrder) {
            if (i == kFileBytes && !fileBytes) continue;
            if (!first) line += ',';
            first = false;
            if (i == kSameAs) {
                out.jsonHead = std::move(line);  // the main process writes this member
                line.clear();
                continue;
            }
            line += '"';
            line += all[i].name;
            line += "\":";
            append_json_string(line, cells[i]);
        }
        line += "}\n";
        out.jsonTail = std::move(line);
    }
    return out;
}

void append_csv(std::string& out, const RowText& text, const std::string& sameAs) {
    out += text.csvHead;
    if (!sameAs.empty()) append_csv_cell(out, utf8_text(sameAs));
    out += text.csvTail;
}

void append_jsonl(std::string& out, const RowText& text, const std::string& sameAs) {
    out += text.jsonHead;
    out += "\"same_as\":";
    append_json_string(out, sameAs);
    out += text.jsonTail;
}

std::string csv_header() {
    std::string line;
    for (const Column& c : columns()) line += (line.empty() ? "" : ",") + std::string(c.name);
    return line + "\n";
}

}  // namespace s5k4h7_otp
