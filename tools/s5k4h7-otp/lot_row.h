// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One module of a lot: how it is judged, and the one column table that writes it as CSV, as
// JSON lines, and on the wire from a worker.

#ifndef S5K4H7_OTP_TOOL_LOT_ROW_H
#define S5K4H7_OTP_TOOL_LOT_ROW_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_harness.h"
#include "input.h"

namespace otp_tool {

enum class Verdict { kFilled, kRejected, kFailed };

struct Row {
    std::string file;
    Verdict verdict = Verdict::kRejected;
    bool readable = true;
    std::string reason;  // empty when filled
    std::optional<int> page;
    std::string mid, pn, sensorId, lensId, vcmId, date;  // as the library logged them
    std::array<float, 3> unit{};                         // the record's floats
    std::array<std::string, 3> golden;                   // as the library logged them
    std::optional<std::size_t> size;
    std::string form;
    std::string detail;  // the library's error line, or why the file could not be read
    std::string sha256;  // of the module's bytes, hex; empty when unreadable
    std::string sameAs;  // the first file of the lot with the same bytes
};

// Judges one module with a fresh load of the library at `library`. Only a regular file is read
// (a FIFO, a device or a link to one gets its row without being opened in a way that blocks).
Row judge(const std::string& path, const std::string& library, const InputFormat& format,
          host_harness::LogCapture& capture);

// The columns, in their order: the first nineteen are fixed, for scripts and spreadsheets.
struct Column {
    const char* name;
    std::string (*text)(const Row&);
    bool onWire;  // false: the main process fills it (the file's name and what follows from it)
};
const std::vector<Column>& columns();

// A row from a worker: the wire columns' texts, each ending in a zero byte (no field can hold
// one: names and the library's lines are C strings), so that any other byte travels as it is.
std::string row_to_wire(const Row& row);
bool row_from_wire(const std::string& wire, Row& row);

std::string csv_line(const Row& row);
std::string csv_header();
std::string jsonl_line(const Row& row);

}  // namespace otp_tool

#endif  // S5K4H7_OTP_TOOL_LOT_ROW_H
