// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One module of a lot: how it is judged, and the one column table that writes it as CSV, as
// JSON lines, and on the wire from a worker.

#ifndef S5K4H7_OTP_LOT_LOT_ROW_H
#define S5K4H7_OTP_LOT_LOT_ROW_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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
};

// The row of a file that never reached the library, `detail` saying why.
Row unreadable_row(std::string file, std::string detail);

// Whether a file that begins with `head` holds the rows of a lot this tool wrote: its CSV
// header, or its JSON lines (whose first member is "date").
bool holds_rows_of_a_lot(const std::string& head);

// What a worker needs to judge modules: its private copy of the library, the input format, the
// log capture, and where it says whether the library or the tool itself is running (a word in
// memory the main process shares), so that a crash is blamed on the right one.
enum Phase : std::uint32_t { kPhaseTool = 1, kPhaseLibrary = 2 };
struct Judge {
    std::string library;
    InputFormat format;
    host_harness::LogCapture* capture = nullptr;
    volatile std::uint32_t* phase = nullptr;  // kPhaseTool or kPhaseLibrary
    pid_t self = 0;  // the worker: a copy the library forked returns to another pid
};

// Judges one module with a fresh load of the library. Only a regular file is read (a FIFO, a
// device or a link to one gets its row without being opened in a way that blocks). A process
// the library forked that returns from the call ends here, at once, without a row.
// `bytes`, when given, are the module's (a member of an archive, read by the main process), and
// `path` only its name.
Row judge(const std::string& path, const std::optional<std::vector<std::uint8_t>>& bytes,
          const Judge& how, bool seenRegular = false);

// The columns, in their order: the first nineteen are fixed, for scripts and spreadsheets.
struct Column {
    const char* name;
    std::string (*text)(const Row&);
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
void append_csv(std::string& out, const RowText& text, const std::string& sameAs);
void append_jsonl(std::string& out, const RowText& text, const std::string& sameAs);

std::string csv_header();

// A worker's reply for one module: a header (a mark, the module's sequence number and the
// length), the few facts the summary needs in fixed places, and the row's text as
// length-prefixed strings, so that any bytes travel as they are. The main process reads replies
// from a stream that a faulty library may have written into: from_wire checks every length
// against the frame and refuses what does not fit.
constexpr std::uint32_t kReplyMark = 0x4f545052;  // "OTPR"
struct ReplyHeader {
    std::uint32_t mark;
    std::uint32_t sequence;
    std::uint32_t length;  // of what follows the header
};
constexpr std::uint32_t kMaxReply = 1u << 20;
void append_reply(std::string& out, std::uint32_t sequence, const Row& row, const RowText& text);
// `row` gets the summary's facts (not the file name), `text` the row's text.
bool reply_from_wire(const char* data, std::size_t size, Row& row, RowText& text);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_ROW_H
