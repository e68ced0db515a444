// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A worker's replies on the wire, and the main process's check of every frame it reads.

#include "lot/lot_wire.h"

#include <array>
#include <cstring>
#include <tuple>

namespace s5k4h7_otp {
namespace {

// The facts in fixed places, before the strings.
struct ReplyFacts {
    std::uint8_t verdict;
    std::uint8_t hasPage;
    std::uint8_t page;
    std::uint8_t retire;
    float unit[3];
};

// The length goes out in the machine's own byte order, four bytes, and the reader copies it back
// the same way; an empty string is just a zero length.
void put_string(std::string& out, const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out += text;
}

// A reply's strings, in their order on the wire: the writer and the reader take them from here.
template <typename R, typename T>
auto wire_strings(R& row, T& text) {
    // With a const row and text these are pointers to read from, otherwise to assign through.
    // Moving an entry also moves kSha256String.
    return std::array{&row.reason, &row.detail,   &row.golden[0], &row.golden[1], &row.golden[2],
                      &row.sha256, &text.csvHead, &text.csvTail,  &text.jsonHead, &text.jsonTail};
}
constexpr std::size_t kSha256String = 5;

}  // namespace

void append_reply(std::string& out, std::uint32_t sequence, const Row& row, const RowText& text) {
    const std::size_t start = out.size();
    // The length is not known yet: zero holds its place until the strings are in.
    const ReplyHeader header{kReplyMark, sequence, 0};
    out.append(reinterpret_cast<const char*>(&header), sizeof header);
    ReplyFacts facts{};
    facts.verdict = static_cast<std::uint8_t>(row.verdict);
    // Kept apart from the page number, so that page 0 differs from no page.
    facts.hasPage = row.page ? 1 : 0;
    facts.page = static_cast<std::uint8_t>(row.page.value_or(0));
    facts.retire = row.retireWorker ? 1 : 0;
    std::memcpy(facts.unit, row.unit.data(), sizeof facts.unit);
    out.append(reinterpret_cast<const char*>(&facts), sizeof facts);
    for (const std::string* s : wire_strings(row, text)) put_string(out, *s);
    const auto length = static_cast<std::uint32_t>(out.size() - start - sizeof header);
    // Found by offset from `start`, as the appends may have moved the buffer and earlier replies
    // may stand before this one. Ten empty strings give 16 + 10 * 4 = 56.
    std::memcpy(&out[start + offsetof(ReplyHeader, length)], &length, sizeof length);
}

// `data` is what follows the header. The views point into it, so it must outlive them; after
// false, `view` may be half filled.
bool read_reply(const char* data, std::size_t size, ReplyView& view) {
    const char* p = data;
    const char* end = data + size;
    if (size < sizeof(ReplyFacts)) return false;
    ReplyFacts facts{};
    std::memcpy(&facts, p, sizeof facts);
    p += sizeof facts;
    // Checked as raw bytes, before the cast to Verdict.
    if (facts.verdict > static_cast<std::uint8_t>(Verdict::kUnreadable) || facts.hasPage > 1 ||
        facts.retire > 1)
        return false;
    view.verdict = static_cast<Verdict>(facts.verdict);
    view.page = facts.hasPage != 0 ? std::optional<int>(facts.page) : std::nullopt;
    view.retire = facts.retire != 0;
    std::memcpy(view.unit.data(), facts.unit, sizeof facts.unit);
    for (std::string_view& s : view.strings) {
        std::uint32_t length = 0;
        if (static_cast<std::size_t>(end - p) < sizeof length) return false;
        std::memcpy(&length, p, sizeof length);
        p += sizeof length;
        // Compared with the bytes left, so that no pointer is ever formed past the end.
        if (static_cast<std::size_t>(end - p) < length) return false;
        s = std::string_view(p, length);
        p += length;
    }
    const std::size_t sha = view.strings[kSha256String].size();
    // Bytes left over after the last string refuse the frame too.
    return p == end && (sha == 0 || sha == 64);
}

void reply_row(const ReplyView& view, Row& row, RowText& text) {
    row.verdict = view.verdict;
    row.page = view.page;
    row.retireWorker = view.retire;
    row.unit = view.unit;
    const auto strings = wire_strings(row, text);
    // One index runs over both arrays, so a string added to wire_strings needs its place in
    // ReplyView.
    static_assert(std::tuple_size_v<decltype(strings)> ==
                  std::tuple_size_v<decltype(view.strings)>);
    for (std::size_t i = 0; i < strings.size(); ++i) strings[i]->assign(view.strings[i]);
}

}  // namespace s5k4h7_otp
