// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A worker's reply as the main process reads it: a stream a faulty library may have written into
// must give back exactly the row that was sent, or nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lot/lot_wire.h"

namespace {

using s5k4h7_otp::ReplyHeader;

// Builds one framed reply, header first, for both tests. The hash is a parameter so that the
// refusal test can get a frame whose only fault is a hash of 63 digits.
std::string a_reply(const std::string& sha256 = std::string(64, 'a')) {
    s5k4h7_otp::Row row;
    row.verdict = s5k4h7_otp::Verdict::kFilled;
    row.page = 2;
    // Halves and quarters are exact in binary, so the read-back can be compared with plain
    // equality.
    row.unit = {0.5f, 0.25f, 1.0f};
    row.reason = "";
    // The tab and the newline must come back unchanged, as must the empty reason before them.
    row.detail = "an odd\tdetail\nin two";
    row.golden = {"0.587488", "0.570870", "1.000978"};
    row.sha256 = sha256;
    s5k4h7_otp::RowText text;
    text.csvHead = "m.bin,filled,";
    text.csvTail = "\n";
    text.jsonHead = "{\"file\":\"m.bin\",";
    text.jsonTail = "}\n";
    std::string out;
    s5k4h7_otp::append_reply(out, 7, row, text);
    return out;
}

TEST(Wire, AReplyReadsBackAsItWasWritten) {
    const std::string reply = a_reply();
    ReplyHeader header{};
    std::memcpy(&header, reply.data(), sizeof header);
    EXPECT_EQ(header.mark, s5k4h7_otp::kReplyMark);
    EXPECT_EQ(header.sequence, 7u);
    // Asserted rather than expected, because the next read takes this length as the extent of the
    // buffer.
    ASSERT_EQ(header.length, reply.size() - sizeof header);
    s5k4h7_otp::ReplyView view;
    ASSERT_TRUE(s5k4h7_otp::read_reply(reply.data() + sizeof header, header.length, view));
    EXPECT_EQ(view.verdict, s5k4h7_otp::Verdict::kFilled);
    EXPECT_EQ(view.page, 2);
    EXPECT_EQ(view.unit[1], 0.25f);
    s5k4h7_otp::Row row;
    s5k4h7_otp::RowText text;
    s5k4h7_otp::reply_row(view, row, text);
    EXPECT_EQ(row.detail, "an odd\tdetail\nin two");
    EXPECT_EQ(row.golden[2], "1.000978");
    EXPECT_EQ(text.jsonTail, "}\n");
}

// Each frame that does not hold exactly one reply is refused.
TEST(Wire, AFrameThatIsNotExactlyOneReplyIsRefused) {
    const std::string good = a_reply();
    // Offsets below count from the end of the header: verdict at 0, page flag at 1, first string's
    // length at 16.
    const std::string body = good.substr(sizeof(ReplyHeader));
    struct Case {
        const char* what;
        std::string frame;
    };
    // Each damaged copy differs from the good body in one place, so a refusal can be put down to
    // that place.
    std::string badVerdict = body;
    badVerdict[0] = 9;
    std::string badPage = body;
    badPage[1] = 2;
    std::string longString = body;
    // Near the top of 32 bits, so a sum can wrap: 20 + 0xfffffff0 is 4 in 32-bit arithmetic, which
    // would seem to fit the frame.
    const std::uint32_t huge = 0xfffffff0u;
    std::memcpy(&longString[16], &huge, sizeof huge);  // the first string's length
    const std::vector<Case> cases = {
            {"a byte more than its strings", body + "x"},
            {"a byte short", body.substr(0, body.size() - 1)},
            {"nothing but its facts", body.substr(0, 16)},
            {"an empty frame", ""},
            {"a verdict past the last", badVerdict},
            {"a page flag that is neither", badPage},
            {"a string longer than the frame", longString},
            {"a hash that is not 64 digits",
             a_reply(std::string(63, 'a')).substr(sizeof(ReplyHeader))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s5k4h7_otp::ReplyView view;
        EXPECT_FALSE(s5k4h7_otp::read_reply(c.frame.data(), c.frame.size(), view));
    }
    // The undamaged body must be accepted, or the refusals above would prove nothing about the
    // damage.
    s5k4h7_otp::ReplyView view;
    EXPECT_TRUE(s5k4h7_otp::read_reply(body.data(), body.size(), view)) << "the case's own base";
}

}  // namespace
