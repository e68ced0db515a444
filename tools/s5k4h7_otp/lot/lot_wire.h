// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A worker's replies on the wire.

#ifndef S5K4H7_OTP_LOT_LOT_WIRE_H
#define S5K4H7_OTP_LOT_LOT_WIRE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lot/lot_row.h"

namespace s5k4h7_otp {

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
// A reply read in place: the facts, and its strings (the row's reason, detail, the three golden
// ratios, the hash, and the text's four parts) as views into the frame.
struct ReplyView {
    Verdict verdict = Verdict::kRejected;
    std::optional<int> page;
    bool retire = false;
    std::array<float, 3> unit{};
    std::array<std::string_view, 10> strings;
};
bool read_reply(const char* data, std::size_t size, ReplyView& view);
// `row` gets the summary's facts (not the file name), `text` the row's text; both may hold an
// earlier reply's, whose room their strings reuse.
void reply_row(const ReplyView& view, Row& row, RowText& text);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_WIRE_H
