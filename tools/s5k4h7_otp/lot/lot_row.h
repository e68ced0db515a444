// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One module of a lot: its row, and the one column table that writes it as CSV and as JSON
// lines.

#ifndef S5K4H7_OTP_LOT_LOT_ROW_H
#define S5K4H7_OTP_LOT_LOT_ROW_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_harness.h"
#include "input/input.h"

namespace s5k4h7_otp {

// `unreadable`: the file never reached the library (it could not be read, or is no image).
enum class Verdict : std::uint8_t { kFilled, kRejected, kFailed, kUnreadable };

struct Row {
    std::string file;
    Verdict verdict = Verdict::kRejected;
    std::string reason;  // empty when filled
    std::optional<int> page;
    std::string mid, pn, sensorId, lensId, vcmId, date;  // as the library logged them
    std::array<float, 3> unit{};                         // the record's floats
    std::array<std::string, 3> golden;                   // as the library logged them
    std::optional<std::size_t> size;
    std::string form;
    std::string detail;  // the library's error line, or why the file could not be read
    std::string sha256;  // of the module's bytes, hex; empty when unreadable
    // The worker's process cannot be trusted after this module (it wrote beside the record,
    // left a child or a thread behind): the main process replaces it.
    bool retireWorker = false;
    bool readFromDisk = false;        // the module's file was not in the page cache (worker only)
    std::optional<double> tolerance;  // the lot's --tolerance, for the outside_tolerance cell
};

// Each unit ratio's deviation from its golden ratio, as a share (infinite where golden is not
// above 0, NaN where the ratio is no number).
std::array<double, 3> deviations(const std::array<float, 3>& unit,
                                 const std::array<double, 3>& golden);
// Of the three, the signed one of the largest size; NaN, the worst of all, where one is NaN.
double largest_deviation(const std::array<double, 3>& deviation);
// Whether a module with these deviations lies outside the tolerance: a ratio that is no number
// lies outside any.
bool outside_tolerance(const std::array<double, 3>& deviation, double tolerance);

// The row of a file that never reached the library, `detail` saying why.
Row unreadable_row(std::string file, std::string detail);

// Whether a file that begins with `head` holds the rows of a lot this tool wrote: its CSV
// header, or its JSON lines (whose first member is "date").
bool holds_rows_of_a_lot(const std::string& head);

// The columns, in their order: the first nineteen are fixed, for scripts and spreadsheets; later
// ones are added at the end.
struct Column {
    const char* name;
    // The cell's text: a view of the row's own string, or of `room` where the text is made.
    std::string_view (*text)(const Row&, std::string& room);
};
const std::vector<Column>& columns();

// A row as CSV and as a JSON line, cut where `same_as` goes: only the main process knows the
// first file of the lot with the same bytes, and it joins the parts with it.
struct RowText {
    std::string csvHead, csvTail, jsonHead, jsonTail;
};
// Which of the two a lot writes: a worker makes only those.
enum class RowTexts { kBoth, kCsv, kJson, kNone };
RowText row_text(const Row& row, RowTexts texts = RowTexts::kBoth);
// The same into `out`, whose strings keep their room: a worker makes one row after another.
void row_text(const Row& row, RowTexts texts, RowText& out);
// `seenIn`: the earlier lot of the history that holds the module's image, "" for none.
void append_csv(std::string& out, const RowText& text, const std::string& sameAs,
                const std::string& seenIn = "");
void append_jsonl(std::string& out, const RowText& text, const std::string& sameAs,
                  const std::string& seenIn = "");

std::string csv_header();

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_ROW_H
