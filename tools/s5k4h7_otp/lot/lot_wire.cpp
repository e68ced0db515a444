// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A worker's replies on the wire, and the main process's check of every frame it reads.

#include "lot/lot_wire.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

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

void put_string(std::string& out, const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out += text;
}

bool get_string(const char*& p, const char* end, std::string& text) {
    std::uint32_t size = 0;
    if (static_cast<std::size_t>(end - p) < sizeof size) return false;
    std::memcpy(&size, p, sizeof size);
    p += sizeof size;
    if (static_cast<std::size_t>(end - p) < size) return false;
    text.assign(p, size);
    p += size;
    return true;
}

}  // namespace

void append_reply(std::string& out, std::uint32_t sequence, const Row& row, const RowText& text) {
    const std::size_t start = out.size();
    const ReplyHeader header{kReplyMark, sequence, 0};
    out.append(reinterpret_cast<const char*>(&header), sizeof header);
    ReplyFacts facts{};
    facts.verdict = static_cast<std::uint8_t>(row.verdict);
    facts.hasPage = row.page ? 1 : 0;
    facts.page = static_cast<std::uint8_t>(row.page.value_or(0));
    facts.retire = row.retireWorker ? 1 : 0;
    std::memcpy(facts.unit, row.unit.data(), sizeof facts.unit);
    out.append(reinterpret_cast<const char*>(&facts), sizeof facts);
    for (const std::string* s :
         {&row.reason, &row.detail, &row.golden[0], &row.golden[1], &row.golden[2], &row.sha256,
          &text.csvHead, &text.csvTail, &text.jsonHead, &text.jsonTail})
        put_string(out, *s);
    const auto length = static_cast<std::uint32_t>(out.size() - start - sizeof header);
    std::memcpy(&out[start + offsetof(ReplyHeader, length)], &length, sizeof length);
}

bool reply_from_wire(const char* data, std::size_t size, Row& row, RowText& text) {
    const char* p = data;
    const char* end = data + size;
    ReplyFacts facts{};
    if (size < sizeof facts) return false;
    std::memcpy(&facts, p, sizeof facts);
    p += sizeof facts;
    if (facts.verdict > static_cast<std::uint8_t>(Verdict::kUnreadable) || facts.hasPage > 1 ||
        facts.retire > 1)
        return false;
    row.verdict = static_cast<Verdict>(facts.verdict);
    if (facts.hasPage != 0) row.page = facts.page;
    row.retireWorker = facts.retire != 0;
    std::memcpy(row.unit.data(), facts.unit, sizeof facts.unit);
    const std::initializer_list<std::string*> strings = {
            &row.reason, &row.detail,   &row.golden[0], &row.golden[1], &row.golden[2],
            &row.sha256, &text.csvHead, &text.csvTail,  &text.jsonHead, &text.jsonTail};
    if (!std::all_of(strings.begin(), strings.end(),
                     [&p, end](std::string* s) { return get_string(p, end, *s); }))
        return false;
    return p == end && (row.sha256.empty() || row.sha256.size() == 64);
}

}  // namespace s5k4h7_otp
