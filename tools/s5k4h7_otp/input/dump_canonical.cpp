// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// hexdump -C's dumps: an 8-digit offset, 16 bytes in fixed columns, and a |text| column that is
// only checked to be where the form puts it and as long as the bytes are many, never read.

#include <algorithm>

#include "input/dump.h"
#include "input/offsets.h"

namespace s5k4h7_otp {
namespace {

// ---- hexdump -C: "00000000  40 07 4b 48 37 11 22 33  24 0b ...  |@.KH7."3$...|"

constexpr std::size_t kCanonicalOffsetDigits = 8;
constexpr std::size_t kCanonicalBytes = 16;
constexpr std::size_t kCanonicalTextColumn = 60;  // where the opening '|' stands

// Column, counted from 0, of the first digit of byte k; the extra blank after the eighth byte
// shifts the second half by one. Byte 0 is at 10, byte 7 at 31, byte 8 at 35 and byte 15 at 56.
std::size_t canonical_column(std::size_t k) {
    return kCanonicalOffsetDigits + 2 + 3 * k + (k >= kCanonicalBytes / 2 ? 1 : 0);
}

// The two blanks after the offset are what this tests for, and the length test comes first so that
// the character at 10 exists. A line with an offset alone is not recognised.
bool recognises_canonical(const Line& first) {
    const std::string& t = first.text;
    return t.size() > kCanonicalOffsetDigits + 4 && all_hex(t.substr(0, kCanonicalOffsetDigits)) &&
           t.compare(kCanonicalOffsetDigits, 2, "  ") == 0 &&
           is_hex_digit(t[kCanonicalOffsetDigits + 2]);
}

// Collects every line before any byte goes to `out`, so a line that does not fit leaves `out`
// untouched.
bool read_canonical(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                    std::string& error) {
    const DumpForm& f = kHexdumpCanonicalForm;
    std::vector<OffsetLine> lines;
    for (const Line& line : dump.lines) {
        OffsetLine o;
        // Points into `dump.lines`, so the loop variable must stay a reference: a pointer to a
        // copy would dangle.
        o.line = &line;
        // Blanks after the closing '|' are an editor's or a mailer's: the marker ends the line.
        std::string t = line.text;
        const std::size_t last = t.find_last_not_of(" \t");
        if (last != std::string::npos && t[last] == '|') t.resize(last + 1);
        // A '*' line has no offset, so it must be tested before the offset check that would refuse
        // it.
        if (is_star(line)) {
            o.star = true;
        } else if (t.size() < kCanonicalOffsetDigits ||
                   !all_hex(t.substr(0, kCanonicalOffsetDigits))) {
            error = dump_error(dump, &line, f, "no 8-digit offset at the start of the line");
            // An offset with nothing but blanks after it is the closing line, which carries no
            // bytes.
            return false;
        } else if (t.find_first_not_of(' ', kCanonicalOffsetDigits) == std::string::npos) {
            o.offset = t.substr(0, kCanonicalOffsetDigits);
            o.closing = true;
        } else {
            o.offset = t.substr(0, kCanonicalOffsetDigits);
            // The least length, 62, is room for both bars, so the closing one cannot be the
            // opening one. It also keeps each column read below inside the string.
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
                // A short last line leaves its remaining slots blank. Once one slot is blank, a
                // byte in a later slot is refused, so bytes cannot skip a column.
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
            // The last byte ends before column 58, so 58 and 59 must be blank and the bar at 60. A
            // full line has 78 characters: 78 - 60 - 2 = 16, its byte count. Counting length lets
            // the text itself hold a '|'.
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

// hexdump -C's lines from their words: the offset, the bytes in its columns, and its |text|
// from the first '|' on (no byte is written with one).
std::vector<Line> relaid_canonical(const std::vector<Line>& lines) {
    // Lines without a tab, and '*' lines, keep their text as it is. One tabbed line that cannot be
    // laid out gives up the whole dump with an empty result.
    std::vector<Line> relaid = lines;
    for (Line& line : relaid) {
        if (line.tabbed.empty() || is_star(line)) continue;
        const std::size_t bar = line.tabbed.find('|');
        const std::vector<Word> words = words_at(line.tabbed.substr(0, bar));
        if (words.empty() || words.size() > kCanonicalBytes + 1 ||
            words[0].text.size() != kCanonicalOffsetDigits)
            return {};
        std::string text = words[0].text;
        for (std::size_t k = 1; k < words.size(); ++k) {
            if (words[k].text.size() != 2 || !all_hex(words[k].text)) return {};
            // Pads with blanks up to the byte's column and never cuts, since each column lies
            // beyond the end of the byte before it.
            text.resize(canonical_column(k - 1), ' ');
            text += words[k].text;
        }
        if (bar != std::string::npos) {
            std::vector<std::uint8_t> bytes;
            for (std::size_t k = 1; k < words.size(); ++k)
                bytes.push_back(byte_at(words[k].text, 0));
            std::string column = line.tabbed.substr(bar);
            while (!column.empty() && (column.back() == ' ' || column.back() == '\t'))
                column.pop_back();
            // A tab may stand for several blanks of the text, which leaves the column shorter than
            // the bytes and read_canonical would refuse it. Where the text built from the bytes
            // agrees with the tabbed one, it is taken instead; otherwise each tab becomes one
            // blank and the length check decides.
            const std::string want = "|" + xxd_text(bytes, false) + "|";
            if (shows_with_tabs(column, want)) column = want;
            std::replace(column.begin(), column.end(), '\t', ' ');
            text.resize(kCanonicalTextColumn, ' ');
            text += column;
        }
        line.text = text;
    }
    return relaid;
}

}  // namespace

// The declaration in dump.h gives this const external linkage; without it the row would be local
// to this file. The 61 in the description is kCanonicalTextColumn counted from 1, and has to
// change with it.
const DumpForm kHexdumpCanonicalForm = {
        "hexdump-C",
        "hexdump -C",
        "an 8-digit offset, two blanks, 16 bytes in hexdump -C's columns and |text| at column 61",
        recognises_canonical,
        read_canonical,
        true,
        relaid_canonical};
}  // namespace s5k4h7_otp
