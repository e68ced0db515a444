// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One module of a lot as a row, written through one column table as CSV and as a JSON line.

#include "lot/lot_row.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "tool.h"

namespace s5k4h7_otp {
namespace {

// A number's text in `room`, by to_chars with `how` (a format and a precision, or none).
template <typename Number, typename... How>
std::string_view number_text(Number value, std::string& room, How... how) {
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value, how...);
    room.assign(text, end.ptr);
    return room;
}

// printf's "%.9g", which the rows have always had, without printf's cost: three cells a module.
std::string_view float_text(float value, std::string& room) {
    return number_text(static_cast<double>(value), room, std::chars_format::general, 9);
}

}  // namespace

std::array<double, 3> deviations(const std::array<float, 3>& unit,
                                 const std::array<double, 3>& golden) {
    std::array<double, 3> deviation{};
    for (std::size_t k = 0; k < 3; ++k)
        deviation[k] = golden[k] > 0 ? static_cast<double>(unit[k]) / golden[k] - 1 : INFINITY;
    return deviation;
}

double largest_deviation(const std::array<double, 3>& deviation) {
    double largest = 0;
    for (const double d : deviation) {
        if (std::isnan(d)) return d;
        if (std::fabs(d) > std::fabs(largest)) largest = d;
    }
    return largest;
}

bool outside_tolerance(const std::array<double, 3>& deviation, double tolerance) {
    return std::any_of(deviation.begin(), deviation.end(),
                       [tolerance](double d) { return !(std::fabs(d) <= tolerance); });
}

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

std::array<double, 3> row_deviations(const Row& r) {
    std::array<double, 3> golden{};
    for (std::size_t k = 0; k < 3; ++k) golden[k] = std::strtod(r.golden[k].c_str(), nullptr);
    return deviations(r.unit, golden);
}

}  // namespace

namespace {

using Room = std::string;

// The cell of a column that is one of the row's strings.
template <std::string Row::*kMember>
std::string_view member(const Row& r, Room&) {
    return r.*kMember;
}

// The cell of one of the row's numbers that a row may not have.
template <auto kMember>
std::string_view number(const Row& r, Room& room) {
    const auto& value = r.*kMember;
    return value ? number_text(*value, room) : "";
}

template <std::size_t kRatio>
std::string_view unit(const Row& r, Room& room) {
    return filled(r) ? float_text(r.unit[kRatio], room) : "";
}

template <std::size_t kRatio>
std::string_view golden(const Row& r, Room&) {
    return r.golden[kRatio];
}

}  // namespace

const std::vector<Column>& columns() {
    static const std::vector<Column> kColumns = {
            {"file",
             [](const Row& r, Room& room) -> std::string_view {
                 if (valid_utf8(r.file)) return r.file;
                 return room = utf8_text(r.file);
             }},
            {"verdict",
             [](const Row& r, Room&) -> std::string_view { return verdict_text(r.verdict); }},
            {"reason", member<&Row::reason>},
            {"page", number<&Row::page>},
            {"mid", member<&Row::mid>},
            {"pn", member<&Row::pn>},
            {"sensor_id", member<&Row::sensorId>},
            {"lens_id", member<&Row::lensId>},
            {"vcm_id", member<&Row::vcmId>},
            {"date", member<&Row::date>},
            {"unit_rg", unit<0>},
            {"unit_bg", unit<1>},
            {"unit_grgb", unit<2>},
            {"golden_rg", golden<0>},
            {"golden_bg", golden<1>},
            {"golden_grgb", golden<2>},
            {"size", number<&Row::size>},
            {"form", member<&Row::form>},
            {"detail", member<&Row::detail>},
            {"sha256", member<&Row::sha256>},
            // Joined by the main process, which alone knows the lot's earlier files.
            {"same_as", [](const Row&, Room&) -> std::string_view { return ""; }},
            {"file_bytes",
             [](const Row& r, Room& room) -> std::string_view {
                 if (valid_utf8(r.file)) return "";
                 return room = hex_of(r.file);
             }},
            // The signed largest deviation from golden of the three ratios, as a share, and
            // whether it lies outside --tolerance: a spreadsheet's filter gives every outlier.
            {"deviation",
             [](const Row& r, Room& room) -> std::string_view {
                 if (!filled(r)) return "";
                 const double d = largest_deviation(row_deviations(r));
                 if (std::isnan(d)) return "nan";
                 if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
                 return number_text(d, room, std::chars_format::general, 9);
             }},
            {"outside_tolerance",
             [](const Row& r, Room&) -> std::string_view {
                 if (!filled(r) || !r.tolerance) return "";
                 return outside_tolerance(row_deviations(r), *r.tolerance) ? "true" : "false";
             }},
            // Joined by the main process, which alone asks the history (--history).
            {"seen_in", [](const Row&, Room&) -> std::string_view { return ""; }},
    };
    return kColumns;
}

namespace {

// Digits with a sign, a point and an exponent: a number a spreadsheet reads as one, never a
// formula.
bool plain_number(std::string_view text) {
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    const std::size_t digitsFrom = i;
    bool point = false;
    for (; i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) != 0 || (text[i] == '.' && !point));
         ++i)
        point = point || text[i] == '.';
    if (i == digitsFrom || (point && i == digitsFrom + 1)) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        i += i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == '+') ? 2U : 1U;
        const std::size_t exponentFrom = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
        if (i == exponentFrom) return false;
    }
    return i == text.size();
}

// A cell a spreadsheet would take for a formula (or that starts with a tab or a carriage
// return) gets a leading "'", the common rule, unless it is a plain number (a negative
// deviation stays a number to filter on); the JSON lines keep the exact text. Appended in
// place: a row's two dozen cells cost no copy each.
void append_csv_cell(std::string& out, std::string_view text) {
    const bool formula =
            !text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr && !plain_number(text);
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
void append_json_string(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string converted;  // only where the text is not UTF-8: the cells almost always are
    if (!valid_utf8(text)) {
        converted = utf8_text(std::string(text));
        text = converted;
    }
    out += '"';
    for (const char c : text) {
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
    RowText out;
    row_text(row, texts, out);
    return out;
}

void row_text(const Row& row, RowTexts texts, RowText& out) {
    // Each column's text once, for both forms; the JSON members' order (by name, as a JSON
    // library writes them) is the same for every row, so it is worked out once.
    const std::vector<Column>& all = columns();
    const auto index_of = [&all](const char* name) {
        return static_cast<std::size_t>(
                std::find_if(all.begin(), all.end(),
                             [name](const Column& c) { return std::strcmp(c.name, name) == 0; }) -
                all.begin());
    };
    static const std::size_t kSameAs = index_of("same_as"), kFileBytes = index_of("file_bytes"),
                             kSeenIn = index_of("seen_in");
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
    out.csvHead.clear();
    out.csvTail.clear();
    out.jsonHead.clear();
    out.jsonTail.clear();
    if (texts == RowTexts::kNone) return;
    // The cells' texts are views, of the row or of a room where a cell needs one.
    std::vector<std::string> rooms(all.size());
    std::vector<std::string_view> cells(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) cells[i] = all[i].text(row, rooms[i]);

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
        std::string* line = &out.jsonHead;
        *line += '{';
        const bool fileBytes = !cells[kFileBytes].empty();
        bool first = true;
        for (const std::size_t i : kJsonOrder) {
            if ((i == kFileBytes && !fileBytes) || i == kSeenIn) continue;  // seen_in: as same_as
            if (!first) *line += ',';
            first = false;
            if (i == kSameAs) {
                line = &out.jsonTail;  // the main process writes this member
                continue;
            }
            *line += '"';
            *line += all[i].name;
            *line += "\":";
            append_json_string(*line, cells[i]);
        }
        *line += "}\n";
    }
}

void append_csv(std::string& out, const RowText& text, const std::string& sameAs,
                const std::string& seenIn) {
    out += text.csvHead;
    if (!sameAs.empty()) append_csv_cell(out, utf8_text(sameAs));
    if (seenIn.empty()) {
        out += text.csvTail;
        return;
    }
    // The last cell, which the worker left empty.
    out.append(text.csvTail, 0, text.csvTail.size() - 1);
    append_csv_cell(out, utf8_text(seenIn));
    out += '\n';
}

void append_jsonl(std::string& out, const RowText& text, const std::string& sameAs,
                  const std::string& seenIn) {
    out += text.jsonHead;
    out += "\"same_as\":";
    append_json_string(out, sameAs);
    out += ",\"seen_in\":";  // between same_as and sha256, in the members' order
    append_json_string(out, seenIn);
    out += text.jsonTail;
}

std::string csv_header() {
    std::string line;
    for (const Column& c : columns()) line += (line.empty() ? "" : ",") + std::string(c.name);
    return line + "\n";
}

}  // namespace s5k4h7_otp
