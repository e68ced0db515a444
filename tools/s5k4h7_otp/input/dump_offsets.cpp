// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Dumps whose lines start with an offset: xxd, hexdump -C, od and plain hexdump.
//
// Offsets are checked line by line, and are what lets a folded '*' line be restored: it repeats
// the line before it up to the next offset. A dump that does not start at offset 0, or whose
// offsets leave a gap, overlap or go back, is refused at the line where that shows. The text
// columns (xxd's, hexdump -C's |...|, od -z's >...<) are never read as data: their bounds come
// from the form's own layout, so whatever characters they show change no byte. xxd's is compared
// with the bytes, which is how xxd (bytes in order) and xxd -e (little-endian words) are told
// apart; the others are only checked to be where the form puts them.

#include <algorithm>
#include <optional>

#include "input/dump.h"

namespace s5k4h7_otp {
namespace {

struct OffsetLine {
    const Line* line = nullptr;
    bool star = false;
    bool closing = false;  // the offset alone: the dump's length
    std::string offset;
    std::vector<std::uint8_t> bytes;
};

std::optional<unsigned long long> parse_offset(const std::string& text, int radix) {
    if (text.empty()) return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        const int digit = is_hex_digit(c) ? hex_value(c) : 99;
        if (digit >= radix) return std::nullopt;
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
        if (value > (1ull << 40)) return std::nullopt;
    }
    return value;
}

std::string radix_name(int radix) {
    return radix == 8 ? "octal" : radix == 10 ? "decimal" : "hex";
}

std::string offset_text(const std::string& digits, unsigned long long value, int radix) {
    return digits + (radix == 10 ? "" : " (" + std::to_string(value) + ")");
}

struct Layout {
    std::vector<std::uint8_t> bytes;
    const Line* at = nullptr;  // where it failed
    std::string problem;       // empty: the offsets agree with the lines
};

// The bytes the dump holds if its offsets are read in `radix`. A '*' repeats the line before it
// up to the next offset. `padding` is the most bytes the last word of a word dump may add beyond
// the closing offset (od -x of an odd length).
Layout lay_out(const std::vector<OffsetLine>& lines, int radix, std::size_t padding) {
    Layout l;
    std::vector<std::uint8_t>& bytes = l.bytes;
    const std::vector<std::uint8_t>* previous = nullptr;
    bool pendingStar = false;
    const auto fail = [&l](const Line* line, std::string problem) {
        l.at = line;
        l.problem = std::move(problem);
        return l;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const OffsetLine& line = lines[i];
        if (line.star) {
            if (previous == nullptr || pendingStar)
                return fail(line.line, "a '*' with no line before it to repeat");
            pendingStar = true;
            continue;
        }
        const std::optional<unsigned long long> at = parse_offset(line.offset, radix);
        if (!at)
            return fail(line.line,
                        "offset '" + printable(line.offset) + "' is not " + radix_name(radix));
        const std::string shown = offset_text(line.offset, *at, radix);
        if (i == 0 && *at != 0)
            return fail(line.line, "the dump starts at offset " + shown +
                                           ", not 0: it holds only part of the image");
        if (*at > kMaxInputBytes)
            return fail(line.line, "offset " + shown + " is past any OTP image");
        if (!line.closing && line.bytes.empty())
            return fail(line.line,
                        "a line with an offset and no bytes (only the closing offset stands "
                        "alone)");
        if (pendingStar) {
            const std::size_t size = previous->size();
            if (size == 0 || *at <= bytes.size() || (*at - bytes.size()) % size != 0)
                return fail(line.line, "offset " + shown + " does not end a run of the " +
                                               std::to_string(size) + "-byte line the '*' " +
                                               "repeats from " + std::to_string(bytes.size()));
            const std::vector<std::uint8_t> repeated = *previous;
            while (bytes.size() < *at) bytes.insert(bytes.end(), repeated.begin(), repeated.end());
            pendingStar = false;
        }
        if (line.closing) {
            if (i + 1 != lines.size())
                return fail(line.line, "an offset alone before the dump's end");
            if (*at < bytes.size() && bytes.size() - *at <= padding &&
                std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(*at), bytes.end(),
                            [](std::uint8_t b) { return b == 0; })) {
                bytes.resize(static_cast<std::size_t>(*at));  // the zero padding of the last word
            } else if (*at != bytes.size()) {
                return fail(line.line, "the closing offset " + shown + " where the lines end at " +
                                               std::to_string(bytes.size()));
            }
            continue;
        }
        if (*at > bytes.size())
            return fail(line.line, "offset " + shown + " where the lines before end at " +
                                           std::to_string(bytes.size()) + ": a gap");
        if (*at < bytes.size())
            return fail(line.line, "offset " + shown + " where the lines before end at " +
                                           std::to_string(bytes.size()) +
                                           ": lines overlap or are out of order");
        bytes.insert(bytes.end(), line.bytes.begin(), line.bytes.end());
        previous = &line.bytes;
    }
    if (pendingStar)
        return fail(lines.back().line,
                    "the dump ends with '*' and no offset after it: how many lines it stands "
                    "for is not known");
    return l;
}

// Reads the offsets in each of `radices` (the form's own first). One reading that fits is
// taken; readings that fit and disagree are refused, except that od's own default, octal, is
// taken over decimal: both 7 digits long, they agree on every dump but one whose folded '*'
// runs fit either (a blank module), and -A d is never od's default.
bool choose_layout(const DumpText& dump, const DumpForm& form, const std::vector<OffsetLine>& lines,
                   const std::vector<int>& radices, std::size_t padding,
                   std::vector<std::uint8_t>& out, int& radix, std::string& error) {
    std::optional<Layout> first;
    std::vector<std::pair<int, Layout>> fits;
    for (int r : radices) {
        Layout l = lay_out(lines, r, padding);
        if (!first) first = l;
        if (l.problem.empty()) fits.emplace_back(r, std::move(l));
    }
    if (fits.empty()) {
        error = dump_error(dump, first->at, form, first->problem);
        return false;
    }
    std::size_t chosen = 0;
    for (std::size_t k = 1; k < fits.size(); ++k) {
        if (fits[k].second.bytes == fits[chosen].second.bytes) continue;
        const bool octalOverDecimal = fits[chosen].first == 8 && fits[k].first == 10;
        if (!octalOverDecimal) {
            error = dump_error(dump, nullptr, form,
                               "its offsets read as " + radix_name(fits[chosen].first) +
                                       " and as " + radix_name(fits[k].first) +
                                       " give different bytes; name the tool with --format od "
                                       "(octal) or --format hexdump (hex)");
            return false;
        }
    }
    radix = fits[chosen].first;
    out = std::move(fits[chosen].second.bytes);
    return true;
}

bool is_star(const Line& line) {
    const std::vector<std::string> words = split_words(line.text, false);
    return words.size() == 1 && words[0] == "*";
}

// The bytes of one group of hex digits: in order, or as a little-endian word (low byte first).
void group_bytes(const std::string& digits, bool littleEndian, std::vector<std::uint8_t>& out) {
    if (littleEndian)
        for (std::size_t k = digits.size(); k >= 2; k -= 2) out.push_back(byte_at(digits, k - 2));
    else
        for (std::size_t k = 0; k + 1 < digits.size(); k += 2) out.push_back(byte_at(digits, k));
}

std::string word_order_problem(std::size_t groupDigits, const char* tools) {
    return "groups of " + std::to_string(groupDigits * 4) + "-bit words, whose byte order the " +
           "dump does not say: read it with --endian little (" + tools + ") or --endian big";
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
};

bool read_xxd(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
              std::string& error) {
    const DumpForm& f = kXxdForm;
    std::vector<XxdLine> lines;
    std::size_t hexWidth = std::string::npos, groupWidth = 0;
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
            if (!full) ended = true;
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
    const Line* inOrderMismatch = nullptr;
    const Line* littleMismatch = nullptr;
    bool anyText = false;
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
                               "disagree with its text column");
            return false;
        }
    } else if (!words || dump.endian == Endian::kBig || same()) {
        if (inOrderMismatch != nullptr) {
            error = dump_error(dump, inOrderMismatch, f,
                               "its text column does not show the bytes of its groups: the "
                               "dump was edited or is not xxd's");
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
                           "writes them: read it with --endian little");
        return false;
    } else if (inOrderMismatch != nullptr) {
        error = dump_error(dump, inOrderMismatch, f,
                           "its text column does not show the bytes of its groups in either "
                           "order: the dump was edited or is not xxd's");
        return false;
    } else if (littleMismatch == nullptr) {
        error = dump_error(dump, nullptr, f,
                           "its text column fits its groups both in order (xxd) and as "
                           "little-endian words (xxd -e): read it with --endian big or little");
        return false;
    }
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
    if (lines.empty() || (!lines.back().closing && !lines.back().star)) {
        error = dump_error(dump, lines.empty() ? nullptr : lines.back().line, f,
                           "no closing offset: the dump is cut short");
        return false;
    }
    int radix = 16;
    if (!choose_layout(dump, f, lines, {16}, 0, out, radix, error)) return false;
    form = "hexdump -C";
    return true;
}

// ---- od with offsets, and plain hexdump: "0000000 40 07 4b ...", "0000000 0740 484b ..."

bool recognises_od(const Line& first) {
    const std::vector<std::string> words = split_words(first.text, false);
    // An offset and at least one group: a line of hex digits alone is xxd -p's.
    return words.size() >= 2 && words[0].size() >= 6 && words[0].size() <= 16 &&
           all_hex(words[0]) && first.text.compare(0, words[0].size(), words[0]) == 0 &&
           first.text[words[0].size()] == ' ' && is_hex_digit(first.text[words[0].size() + 1]);
}

bool read_offset_groups(const DumpText& dump, const DumpForm& f, bool hexdumpOnly,
                        std::vector<std::uint8_t>& out, std::string& form, std::string& error) {
    struct Parsed {
        OffsetLine offsets;
        std::vector<std::string> groups;
    };
    std::vector<Parsed> parsed;
    std::size_t width = 0, offsetDigits = 0;
    bool textColumn = false;
    for (const Line& line : dump.lines) {
        Parsed p;
        p.offsets.line = &line;
        if (is_star(line)) {
            p.offsets.star = true;
            parsed.push_back(p);
            continue;
        }
        const std::string& t = line.text;
        const std::size_t end = std::min(t.find(' '), t.size());
        p.offsets.offset = t.substr(0, end);
        if (!all_hex(p.offsets.offset)) {
            error = dump_error(dump, &line, f, "no offset at the start of the line");
            return false;
        }
        if (offsetDigits == 0) offsetDigits = p.offsets.offset.size();
        std::string groups = t.substr(end);
        // Blanks after od -z's closing '<' are an editor's: the marker ends the line.
        const std::size_t last = groups.find_last_not_of(" \t");
        if (last != std::string::npos && groups[last] == '<') groups.resize(last + 1);
        // od -z: two blanks, then >text<; plain hexdump pads its last line with blanks.
        const std::size_t twoBlanks = groups.find("  ");
        if (twoBlanks != std::string::npos) {
            const std::size_t text = groups.find_first_not_of(' ', twoBlanks);
            if (text != std::string::npos) {
                if (groups[text] != '>' || groups.back() != '<' || groups.size() - text < 2) {
                    error = dump_error(dump, &line, f,
                                       "after its groups something that is not a >text< column");
                    return false;
                }
                textColumn = true;
            }
            groups.resize(twoBlanks);
        }
        if (groups.find_first_not_of(' ') == std::string::npos) {
            p.offsets.closing = true;
            parsed.push_back(p);
            continue;
        }
        for (std::size_t i = 0; i < groups.size();) {
            if (groups[i] != ' ') {
                error = dump_error(dump, &line, f, "groups not one blank apart");
                return false;
            }
            const std::size_t next = std::min(groups.find(' ', i + 1), groups.size());
            const std::string g = groups.substr(i + 1, next - i - 1);
            if (width == 0) width = g.size();
            if (!all_hex(g) || g.size() != width ||
                (width != 2 && width != 4 && width != 8 && width != 16)) {
                error = dump_error(dump, &line, f,
                                   "not a group of " + std::to_string(width) + " hex digits: '" +
                                           printable(g) + "'");
                return false;
            }
            p.groups.push_back(g);
            i = next;
        }
        parsed.push_back(p);
    }
    const bool words = width > 2;
    if (words && dump.endian == Endian::kUnknown) {
        error = dump_error(dump, nullptr, f,
                           word_order_problem(width,
                                              "what od -x, od -t x2 and hexdump write on "
                                              "x86 and ARM"));
        return false;
    }
    std::vector<OffsetLine> lines;
    for (Parsed& p : parsed) {
        for (const std::string& g : p.groups)
            group_bytes(g, dump.endian == Endian::kLittle, p.offsets.bytes);
        lines.push_back(p.offsets);
    }
    if (lines.empty() || (!lines.back().closing && !lines.back().star)) {
        error = dump_error(dump, lines.empty() ? nullptr : lines.back().line, f,
                           "no closing offset: the dump is cut short");
        return false;
    }
    // od writes 7 digits in octal (its default) or decimal (-A d), 6 in hex (-A x); plain
    // hexdump 7 in hex, in od's layout of words.
    std::vector<int> radices;
    if (hexdumpOnly || offsetDigits == 6)
        radices = {16};
    else if (offsetDigits == 7)
        radices = words && !dump.named ? std::vector<int>{8, 10, 16} : std::vector<int>{8, 10};
    else
        radices = {8, 10, 16};
    int radix = 0;
    if (!choose_layout(dump, f, lines, radices, words ? width / 2 - 1 : 0, out, radix, error))
        return false;
    if (radix == 16 && offsetDigits != 6 && words) {
        form = "hexdump";
    } else {
        form = std::string("od -t x") + std::to_string(width / 2) + (textColumn ? "z" : "") +
               (radix == 16   ? " (hex offsets)"
                : radix == 10 ? " (decimal offsets)"
                              : "");
    }
    if (words) form += dump.endian == Endian::kLittle ? ", little-endian" : ", big-endian";
    return true;
}

bool read_od(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
             std::string& error) {
    return read_offset_groups(dump, kOdForm, false, out, form, error);
}

bool read_hexdump(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                  std::string& error) {
    return read_offset_groups(dump, kHexdumpForm, true, out, form, error);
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
const DumpForm kOdForm = {"od",
                          "od",
                          "an offset of 6 or 7 digits and groups one blank apart, with or "
                          "without >text< (od -t x1, -A x, -A d, -z; word groups with --endian)",
                          recognises_od,
                          read_od,
                          true};
const DumpForm kHexdumpForm = {"hexdump",
                               "hexdump",
                               "plain hexdump: 7-digit hex offsets and 16-bit words (with "
                               "--endian); od's layout, told from od by its offsets",
                               recognises_od,
                               read_hexdump,
                               true};

}  // namespace s5k4h7_otp
