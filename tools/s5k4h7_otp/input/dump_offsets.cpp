// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Dumps whose lines start with an offset and keep a text column in fixed places: xxd and
// hexdump -C.
//
// The text columns (xxd's, hexdump -C's |...|) are never read as data: their bounds come from
// the form's own layout, so whatever characters they show change no byte. xxd's is compared with
// the bytes, which is how xxd (bytes in order), xxd -e (little-endian words) and xxd -b (bits)
// are told apart; hexdump -C's is only checked to be where the form puts it.

#include <algorithm>

#include "input/dump.h"
#include "input/offsets.h"

namespace s5k4h7_otp {
namespace {

// The bytes of one group of hex digits: in order, or as a little-endian word (low byte first).
void group_bytes(const std::string& digits, bool littleEndian, std::vector<std::uint8_t>& out) {
    if (littleEndian)
        for (std::size_t k = digits.size(); k >= 2; k -= 2) out.push_back(byte_at(digits, k - 2));
    else
        for (std::size_t k = 0; k + 1 < digits.size(); k += 2) out.push_back(byte_at(digits, k));
}

// ---- xxd: "00000000: 4007 4b48 ...  @.KH..."

bool recognises_xxd(const Line& first) {
    const std::size_t colon = first.text.find(": ");
    return colon != std::string::npos && colon >= 8 && all_hex(first.text.substr(0, colon));
}

// What xxd's text column shows for these bytes.
std::string xxd_text(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t b : bytes) text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    return text;
}

// Whether a line's text column shows `bytes`, allowing for the padding of a dump's one short
// line and for trailing blanks an editor or a mailer may have cut or added: the bytes' own
// blanks are known from the groups, so either way the column says the same.
bool text_shows(const std::string& column, const std::vector<std::uint8_t>& bytes) {
    const std::string want = xxd_text(bytes);
    std::string got = column;
    while (!got.empty() && (got.back() == ' ' || got.back() == '\t')) got.pop_back();
    if (got.size() > want.size()) {
        const std::size_t extra = got.size() - want.size();
        if (got.find_first_not_of(' ') < extra) return false;
        got.erase(0, extra);
    }
    if (want.compare(0, got.size(), got) != 0) return false;
    return want.find_first_not_of(' ', got.size()) == std::string::npos;
}

struct XxdLine {
    OffsetLine offsets;
    std::vector<std::string> groups;  // hex digits of each group, as written
    bool hasText = false;
    std::string text;
    std::size_t textColumn = 0;  // where the text column starts on the line, from 1
};

bool read_xxd(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
              std::string& error) {
    const DumpForm& f = kXxdForm;
    std::vector<XxdLine> lines;
    std::size_t hexWidth = std::string::npos, groupWidth = 0;
    // A short last group on the left of its column is xxd's, on the right xxd -e's.
    bool shortOnTheLeft = false, shortOnTheRight = false;
    for (const Line& line : dump.lines) {
        XxdLine x;
        x.offsets.line = &line;
        if (is_star(line)) {
            x.offsets.star = true;
            lines.push_back(x);
            continue;
        }
        const std::size_t colon = line.text.find(": ");
        if (colon == std::string::npos || colon < 8 || !all_hex(line.text.substr(0, colon))) {
            error = dump_error(dump, &line, f, "no 'OFFSET: ' at the start of the line");
            return false;
        }
        x.offsets.offset = line.text.substr(0, colon);
        const std::string rest = line.text.substr(colon + 2);
        // The first line fixes the layout: where its groups end, the text column begins two
        // blanks later, on every line.
        if (hexWidth == std::string::npos) {
            hexWidth = std::min(rest.find("  "), rest.size());
            groupWidth = std::min(rest.find(' '), rest.size());
            if (groupWidth == 0 || groupWidth % 2 != 0 || groupWidth > 16) {
                error = dump_error(dump, &line, f,
                                   "groups of " + std::to_string(groupWidth) + " hex digits");
                return false;
            }
        }
        const std::string hex = rest.substr(0, hexWidth);
        if (rest.size() > hexWidth) {
            if (rest.compare(hexWidth, 2, "  ") != 0) {
                error = dump_error(dump, &line, f,
                                   "its groups run on where the first line's text column starts");
                return false;
            }
            x.hasText = true;
            x.text = rest.substr(hexWidth + 2);
            x.textColumn = colon + 2 + hexWidth + 2 + 1;
        }
        // Groups sit in columns of groupWidth digits and one blank. A short group is the dump's
        // last: xxd writes it on the left of its column, xxd -e on the right.
        bool ended = false;
        for (std::size_t p = 0; p < hex.size(); p += groupWidth + 1) {
            const std::string slot = hex.substr(p, groupWidth);
            if (p + groupWidth < hex.size() && hex[p + groupWidth] != ' ') {
                error = dump_error(dump, &line, f, "a group wider than the first line's");
                return false;
            }
            const std::size_t from = slot.find_first_not_of(' ');
            if (from == std::string::npos) {
                ended = true;
                continue;
            }
            const std::size_t to = slot.find_last_not_of(' ') + 1;
            const std::string digits = slot.substr(from, to - from);
            const bool full = digits.size() == groupWidth;
            if (ended || !all_hex(digits) || digits.size() % 2 != 0 ||
                (!full && from != 0 && to != slot.size() && slot.size() == groupWidth)) {
                error = dump_error(dump, &line, f,
                                   "not a group of hex bytes: '" + printable(slot) + "'");
                return false;
            }
            if (!full) {
                ended = true;
                shortOnTheLeft = shortOnTheLeft || from == 0;
                shortOnTheRight = shortOnTheRight || from != 0;
            }
            x.groups.push_back(digits);
        }
        if (x.groups.empty()) {
            error = dump_error(dump, &line, f, "a line with no bytes");
            return false;
        }
        lines.push_back(x);
    }

    // Bytes in order (xxd) or little-endian words (xxd -e): the text column tells which.
    const auto reading = [&lines](bool littleEndian, const Line*& mismatch, bool& anyText) {
        std::vector<OffsetLine> result;
        mismatch = nullptr;
        anyText = false;
        for (const XxdLine& x : lines) {
            OffsetLine o = x.offsets;
            for (const std::string& g : x.groups) group_bytes(g, littleEndian, o.bytes);
            if (x.hasText) {
                anyText = true;
                if (mismatch == nullptr && !text_shows(x.text, o.bytes)) mismatch = o.line;
            }
            result.push_back(o);
        }
        return result;
    };
    // xxd -b: groups of eight bits, a byte each. Groups of 0 and 1 alone could be 32-bit words
    // of hex digits too; the text column, as long as the line's bytes are many, says which.
    const bool bits =
            groupWidth == 8 && std::all_of(lines.begin(), lines.end(), [](const XxdLine& x) {
                return std::all_of(x.groups.begin(), x.groups.end(), [](const std::string& g) {
                    return g.size() == 8 && g.find_first_not_of("01") == std::string::npos;
                });
            });
    if (bits) {
        std::vector<OffsetLine> asBits;
        bool shown = true, anyColumn = false;
        for (const XxdLine& x : lines) {
            OffsetLine o = x.offsets;
            for (const std::string& g : x.groups)
                o.bytes.push_back(static_cast<std::uint8_t>(std::stoul(g, nullptr, 2)));
            anyColumn = anyColumn || x.hasText;
            shown = shown && (!x.hasText || text_shows(x.text, o.bytes));
            asBits.push_back(o);
        }
        if (anyColumn && shown) {
            int radix = 16;
            if (!choose_layout(dump, f, asBits, {16}, 0, out, radix, error)) return false;
            form = "xxd -b";
            return true;
        }
    }
    const Line* inOrderMismatch = nullptr;
    const Line* littleMismatch = nullptr;
    bool anyText = false;
    // A text column that disagrees is pointed at where it starts.
    const auto textAt = [&lines](const Line* line) {
        const auto x = std::find_if(lines.begin(), lines.end(),
                                    [line](const XxdLine& l) { return l.offsets.line == line; });
        return x == lines.end() ? std::size_t{0} : x->textColumn;
    };
    std::vector<OffsetLine> inOrder = reading(false, inOrderMismatch, anyText);
    std::vector<OffsetLine> little = reading(true, littleMismatch, anyText);
    std::vector<OffsetLine>* chosen = &inOrder;
    const bool words = groupWidth > 2;
    const auto same = [&] {
        for (std::size_t i = 0; i < inOrder.size(); ++i)
            if (inOrder[i].bytes != little[i].bytes) return false;
        return true;
    };
    if (words && dump.endian == Endian::kLittle) {
        chosen = &little;
        if (littleMismatch != nullptr) {
            error = dump_error(dump, littleMismatch, f,
                               "read as little-endian words (--endian little) its groups "
                               "disagree with its text column",
                               textAt(littleMismatch));
            return false;
        }
    } else if (!words || dump.endian == Endian::kBig || same() || shortOnTheLeft) {
        // Bytes in order: no words, asked for, the same either way, or plain xxd's layout (a
        // short last group on the left), whatever its text column shows.
        if (inOrderMismatch != nullptr) {
            error = dump_error(dump, inOrderMismatch, f,
                               "its text column does not show the bytes of its groups: the "
                               "dump was edited or is not xxd's",
                               textAt(inOrderMismatch));
            return false;
        }
    } else if (!anyText) {
        error = dump_error(dump, nullptr, f,
                           "with no text column, " + word_order_problem(groupWidth, "for xxd -e") +
                                   " (xxd's own order)");
        return false;
    } else if (inOrderMismatch != nullptr && littleMismatch == nullptr) {
        error = dump_error(dump, inOrderMismatch, f,
                           "its text column shows its groups as little-endian words, as xxd -e "
                           "writes them: read it with --endian little",
                           textAt(inOrderMismatch));
        return false;
    } else if (inOrderMismatch != nullptr) {
        error = dump_error(dump, inOrderMismatch, f,
                           "its text column does not show the bytes of its groups in either "
                           "order: the dump was edited or is not xxd's",
                           textAt(inOrderMismatch));
        return false;
    } else if (littleMismatch == nullptr && shortOnTheRight) {
        error = dump_error(dump, nullptr, f,
                           "its short last group stands on the right of its column, as xxd -e "
                           "writes it: read it with --endian little");
        return false;
    } else if (littleMismatch == nullptr && groupWidth != 4) {
        error = dump_error(dump, nullptr, f,
                           "its text column fits its groups both in order (xxd) and as "
                           "little-endian words (xxd -e): read it with --endian big or little");
        return false;
    }
    // A text column that fits both orders (no letter in it, only dots) with xxd's own groups of
    // two bytes is plain xxd's: xxd -e writes groups of four unless told otherwise.
    int radix = 16;
    if (!choose_layout(dump, f, *chosen, {16}, 0, out, radix, error)) return false;
    form = chosen == &little ? "xxd -e" : "xxd";
    return true;
}

// ---- hexdump -C: "00000000  40 07 4b 48 37 11 22 33  24 0b ...  |@.KH7."3$...|"

constexpr std::size_t kCanonicalOffsetDigits = 8;
constexpr std::size_t kCanonicalBytes = 16;
constexpr std::size_t kCanonicalTextColumn = 60;  // where the opening '|' stands

std::size_t canonical_column(std::size_t k) {
    return kCanonicalOffsetDigits + 2 + 3 * k + (k >= kCanonicalBytes / 2 ? 1 : 0);
}

bool recognises_canonical(const Line& first) {
    const std::string& t = first.text;
    return t.size() > kCanonicalOffsetDigits + 4 && all_hex(t.substr(0, kCanonicalOffsetDigits)) &&
           t.compare(kCanonicalOffsetDigits, 2, "  ") == 0 &&
           is_hex_digit(t[kCanonicalOffsetDigits + 2]);
}

bool read_canonical(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                    std::string& error) {
    const DumpForm& f = kHexdumpCanonicalForm;
    std::vector<OffsetLine> lines;
    for (const Line& line : dump.lines) {
        OffsetLine o;
        o.line = &line;
        // Blanks after the closing '|' are an editor's or a mailer's: the marker ends the line.
        std::string t = line.text;
        const std::size_t last = t.find_last_not_of(" \t");
        if (last != std::string::npos && t[last] == '|') t.resize(last + 1);
        if (is_star(line)) {
            o.star = true;
        } else if (t.size() < kCanonicalOffsetDigits ||
                   !all_hex(t.substr(0, kCanonicalOffsetDigits))) {
            error = dump_error(dump, &line, f, "no 8-digit offset at the start of the line");
            return false;
        } else if (t.find_first_not_of(' ', kCanonicalOffsetDigits) == std::string::npos) {
            o.offset = t.substr(0, kCanonicalOffsetDigits);
            o.closing = true;
        } else {
            o.offset = t.substr(0, kCanonicalOffsetDigits);
            if (t.size() < kCanonicalTextColumn + 2 || t[kCanonicalTextColumn] != '|' ||
                t.back() != '|') {
                error = dump_error(
                        dump, &line, f,
                        "no |text| column at column " + std::to_string(kCanonicalTextColumn + 1));
                return false;
            }
            bool ended = false;
            for (std::size_t k = 0; k < kCanonicalBytes; ++k) {
                const std::size_t col = canonical_column(k);
                const std::string slot = t.substr(col, 2);
                const bool blankBefore = t[col - 1] == ' ';
                if (slot == "  " && blankBefore) {
                    ended = true;
                    continue;
                }
                if (ended || !blankBefore || !all_hex(slot) || slot.size() != 2 ||
                    t[col + 2] != ' ') {
                    error = dump_error(dump, &line, f,
                                       "not a hex byte in column " + std::to_string(col + 1) +
                                               ": '" + printable(slot) + "'");
                    return false;
                }
                o.bytes.push_back(byte_at(slot, 0));
            }
            const std::size_t gap = canonical_column(kCanonicalBytes - 1) + 2;
            if (t.find_first_not_of(' ', gap) != kCanonicalTextColumn ||
                t.size() - kCanonicalTextColumn - 2 != o.bytes.size()) {
                error = dump_error(dump, &line, f,
                                   "its |text| column is not as long as its bytes are many");
                return false;
            }
        }
        lines.push_back(o);
    }
    if (!ends_with_closing_offset(dump, f, lines, error)) return false;
    int radix = 16;
    if (!choose_layout(dump, f, lines, {16}, 0, out, radix, error)) return false;
    form = "hexdump -C";
    return true;
}

}  // namespace

const DumpForm kXxdForm = {"xxd",
                           "xxd",
                           "'OFFSET: ' then groups in the first line's columns, two blanks and "
                           "the text column (xxd, -u, -c, -g, -a; xxd -e with --endian little)",
                           recognises_xxd,
                           read_xxd,
                           true};
const DumpForm kHexdumpCanonicalForm = {
        "hexdump-C",
        "hexdump -C",
        "an 8-digit offset, two blanks, 16 bytes in hexdump -C's columns and |text| at column 61",
        recognises_canonical,
        read_canonical,
        true};
}  // namespace s5k4h7_otp
