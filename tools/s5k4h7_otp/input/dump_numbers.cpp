// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// od and plain hexdump: an offset, then numbers right-aligned in columns of one width, in hex,
// octal or decimal, of bytes or of words, with or without od -z's >text< column (never read as
// data: only checked to be where the form puts it).

#include <algorithm>

#include "input/dump.h"
#include "input/offsets.h"

namespace s5k4h7_otp {
namespace {

// ---- od with offsets, and plain hexdump: "0000000 40 07 4b ...", "0000000 0740 484b ...",
// "0000000 100 007 113 ..." (od -b), "0000000  64   7  75 ..." (od -t u1), "0000000    0740 ..."
// (hexdump -x)

bool recognises_od(const Line& first) {
    const std::vector<std::string> words = split_words(first.text, false);
    // An offset and at least one number: a line of hex digits alone is xxd -p's.
    if (words.size() < 2 || words[0].size() < 6 || words[0].size() > 16 || !all_hex(words[0]) ||
        first.text.compare(0, words[0].size(), words[0]) != 0 || first.text[words[0].size()] != ' ')
        return false;
    const char c = words[1][0];
    return is_hex_digit(c) || (c == '-' && words[1].size() > 1);
}

// How the numbers of an od or hexdump line are written: every tool right-aligns them in fields
// of one width, and the width with the digits says the base and the size of each number.
struct NumberLayout {
    std::size_t field = 0;  // characters a number takes, its blanks before it included
    int base = 16;
    std::size_t size = 1;  // bytes a number stands for
    char letter = 'x';     // od's -t letter: x, o, u or d
};

// One line's numbers: the fields of `field` characters each, blanks then digits (a '-' first
// for a signed decimal); the last line may be padded with blanks after its last field.
bool split_fields(const std::string& text, std::size_t field, std::vector<std::string>& numbers,
                  std::string& problem) {
    std::string t = text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (field == 0 || t.size() % field != 0) {
        problem = "numbers out of the first line's columns of " + std::to_string(field) +
                  " characters";
        return false;
    }
    for (std::size_t p = 0; p < t.size(); p += field) {
        const std::string slot = t.substr(p, field);
        const std::size_t from = slot.find_first_not_of(' ');
        if (from == 0 || from == std::string::npos || slot.find(' ', from) != std::string::npos) {
            problem = "numbers out of the first line's columns of " + std::to_string(field) +
                      " characters: '" + printable(slot) + "'";
            return false;
        }
        numbers.push_back(slot.substr(from));
    }
    return true;
}

// What the numbers of the whole dump say of their base and size: hex when any holds a letter;
// octal when all are zero-padded to one of octal's widths; decimal when none is padded.
bool number_layout(const std::vector<std::vector<std::string>>& lines, std::size_t field,
                   NumberLayout& layout, std::string& problem) {
    layout.field = field;
    std::size_t digits = 0;
    bool letters = false, sameLength = true, padded = false, negative = false, octal = true;
    for (const auto& numbers : lines) {
        for (const std::string& n : numbers) {
            if (digits == 0) digits = n.size();
            sameLength = sameLength && n.size() == digits;
            letters = letters || std::any_of(n.begin(), n.end(), [](char c) {
                          return is_hex_digit(c) && !(c >= '0' && c <= '9');
                      });
            padded = padded || (n.size() > 1 && n[0] == '0');
            negative = negative || n[0] == '-';
            octal = octal &&
                    std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '7'; });
        }
    }
    const auto is = [&](int base, std::size_t size, char letter) {
        layout.base = base;
        layout.size = size;
        layout.letter = letter;
        return true;
    };
    // od -t xN is " %0*x" (field one wider than the digits); hexdump -x "    %04x".
    if (!negative && sameLength &&
        (letters || field == digits + 1 || (field == 8 && digits == 4)) &&
        (digits == 2 || digits == 4 || digits == 8 || digits == 16))
        return is(16, digits / 2, 'x');
    // Numbers all as long as one of octal's widths, of octal digits only: zero-padded octal
    // (a blank module's od -b is all "377", with no zero to show the padding).
    if (octal && sameLength && (padded || digits == 3 || digits == 6 || digits == 11)) {
        // od -t o1 / -b " %03o", -t o2 " %06o", -t o4 " %011o"; hexdump -b the same, -o
        // "  %06o".
        if (digits == 3 && field == 4) return is(8, 1, 'o');
        if (digits == 6 && (field == 7 || field == 8)) return is(8, 2, 'o');
        if (digits == 11 && field == 12) return is(8, 4, 'o');
        if (digits == 22 && field == 23) return is(8, 8, 'o');
    }
    if (!letters && !negative && sameLength && digits == 5 && field == 8) return is(10, 2, 'u');
    if (!letters && !padded) {
        // od -t uN: " %3u", " %5u", " %10u", " %20u"; -t dN one wider, for the sign.
        switch (field) {
            case 4:
                return is(10, 1, 'u');
            case 5:
                return is(10, 1, 'd');
            case 6:
                return is(10, 2, 'u');
            case 7:
                return is(10, 2, 'd');
            case 11:
                return is(10, 4, 'u');
            case 12:
                return is(10, 4, 'd');
            case 21:
                return is(10, 8, negative ? 'd' : 'u');
            default:
                break;
        }
    }
    problem = "numbers of " + std::to_string(digits) + " digits in columns of " +
              std::to_string(field) + " characters, which no od or hexdump format writes";
    return false;
}

// The bytes of one number, most significant first; false when it does not fit its size.
bool number_bytes(const std::string& n, const NumberLayout& layout,
                  std::vector<std::uint8_t>& out) {
    const bool negative = n[0] == '-';
    if (negative && layout.letter != 'd') return false;
    unsigned long long value = 0;
    const unsigned long long max = layout.size == 8 ? ~0ull : (1ull << (8 * layout.size)) - 1;
    for (std::size_t i = negative ? 1 : 0; i < n.size(); ++i) {
        const int digit = is_hex_digit(n[i]) ? hex_value(n[i]) : 99;
        if (digit >= layout.base) return false;
        const auto base = static_cast<unsigned long long>(layout.base);
        if (value > (max - static_cast<unsigned>(digit)) / base) return false;
        value = value * base + static_cast<unsigned>(digit);
    }
    if (negative) {
        if (n.size() == 1 || value == 0 || value > max / 2 + 1) return false;
        value = (max - value + 1) & max;  // two's complement in `size` bytes
    }
    for (std::size_t k = layout.size; k > 0; --k)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (k - 1))));
    return true;
}

// One line of an od or hexdump dump: its offset, its numbers' text and the numbers.
struct NumberLine {
    OffsetLine offsets;
    std::string fields;
    std::vector<std::string> numbers;
};

// What the lines' first pass finds: the offsets' digits, the first line's field width, and
// whether od -z's text column is there.
struct NumberColumns {
    std::size_t offsetDigits = 0, field = 0;
    bool textColumn = false;
};

// The lines' offsets and the text of their numbers, od -z's >text< cut off (its '>' is the first
// on the line: numbers hold none; blanks after its closing '<' are an editor's).
bool parse_number_lines(const DumpText& dump, const DumpForm& f, std::vector<NumberLine>& parsed,
                        NumberColumns& columns, std::string& error) {
    for (const Line& line : dump.lines) {
        NumberLine p;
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
        if (columns.offsetDigits == 0) columns.offsetDigits = p.offsets.offset.size();
        p.fields = t.substr(end);
        const std::size_t text = p.fields.find('>');
        if (text != std::string::npos) {
            const std::size_t last = p.fields.find_last_not_of(' ');
            if (text < 2 || p.fields.compare(text - 2, 2, "  ") != 0 || p.fields[last] != '<' ||
                last == text) {
                error = dump_error(dump, &line, f,
                                   "after its numbers something that is not a >text< column");
                return false;
            }
            columns.textColumn = true;
            p.fields.resize(text - 2);
        }
        if (p.fields.find_first_not_of(' ') == std::string::npos) {
            p.offsets.closing = true;
        } else if (columns.field == 0) {
            // The first line fixes the columns: its first number ends its first field.
            const std::size_t from = p.fields.find_first_not_of(' ');
            columns.field = std::min(p.fields.find(' ', from), p.fields.size());
        }
        parsed.push_back(p);
    }
    return true;
}

// Each line's numbers as bytes, in the layout's size and the dump's byte order.
bool number_lines_bytes(const DumpText& dump, const DumpForm& f, std::vector<NumberLine>& parsed,
                        const NumberLayout& layout, std::vector<OffsetLine>& lines,
                        std::string& error) {
    for (NumberLine& p : parsed) {
        for (const std::string& n : p.numbers) {
            std::vector<std::uint8_t> bytes;
            if (!number_bytes(n, layout, bytes)) {
                error = dump_error(dump, p.offsets.line, f,
                                   "'" + printable(n) + "' is not " +
                                           (layout.size == 1 ? "an " : "a ") +
                                           std::to_string(8 * layout.size) + "-bit number in " +
                                           radix_name(layout.base));
                return false;
            }
            if (dump.endian == Endian::kLittle) std::reverse(bytes.begin(), bytes.end());
            p.offsets.bytes.insert(p.offsets.bytes.end(), bytes.begin(), bytes.end());
        }
        lines.push_back(p.offsets);
    }
    return true;
}

// What the dump was read as: hexdump's own letters (-x, -o, -d, its decimal unsigned; -b)
// where its hex offsets of 7 digits and its columns say so, else od's -t with its offsets.
std::string number_form(const NumberLayout& layout, const NumberColumns& columns, int radix) {
    const bool hexdumpColumns = columns.field == 8, words = layout.size > 1;
    const bool sharedColumns = words || layout.base == 8;
    std::string form;
    if (radix == 16 && columns.offsetDigits == 7 && (hexdumpColumns || sharedColumns)) {
        form = hexdumpColumns
                       ? std::string("hexdump -") + (layout.letter == 'u' ? 'd' : layout.letter)
               : layout.base == 8 ? "hexdump -b"
                                  : "hexdump";
    } else {
        form = std::string("od -t ") + layout.letter + std::to_string(layout.size) +
               (columns.textColumn ? "z" : "") +
               (radix == 16   ? " (hex offsets)"
                : radix == 10 ? " (decimal offsets)"
                              : "");
    }
    return form;
}

bool read_offset_groups(const DumpText& dump, const DumpForm& f, bool hexdumpOnly,
                        std::vector<std::uint8_t>& out, std::string& form, std::string& error) {
    std::vector<NumberLine> parsed;
    NumberColumns columns;
    if (!parse_number_lines(dump, f, parsed, columns, error)) return false;
    std::vector<std::vector<std::string>> numbers;
    bool padded = false;
    for (NumberLine& p : parsed) {
        if (p.offsets.star || p.offsets.closing) continue;
        padded = padded || p.fields.back() == ' ';
        std::string problem;
        if (!split_fields(p.fields, columns.field, p.numbers, problem)) {
            error = dump_error(dump, p.offsets.line, f, problem);
            return false;
        }
        numbers.push_back(p.numbers);
    }
    NumberLayout layout;
    if (std::string problem; !number_layout(numbers, columns.field, layout, problem)) {
        error = dump_error(dump, nullptr, f, problem);
        return false;
    }
    const bool words = layout.size > 1;
    if (words && dump.endian == Endian::kUnknown) {
        error = dump_error(dump, nullptr, f,
                           word_order_problem(2 * layout.size,
                                              "what od -x, od -t x2 and hexdump write on "
                                              "x86 and ARM"));
        return false;
    }
    std::vector<OffsetLine> lines;
    if (!number_lines_bytes(dump, f, parsed, layout, lines, error) ||
        !ends_with_closing_offset(dump, f, lines, error))
        return false;
    // od writes 7 digits in octal (its default) or decimal (-A d), 6 in hex (-A x); hexdump 7
    // in hex. hexdump's -x, -o and -d columns are 8 wide, which od's never are; its -b and
    // plain words share od's, and only their offsets tell them apart, or the blanks hexdump pads
    // a short last line with: od never writes them, so where hex offsets fit such a dump they
    // are taken (an editor may cut the blanks, so their absence proves nothing).
    const std::size_t offsetDigits = columns.offsetDigits;
    const bool hexdumpColumns = columns.field == 8;
    const bool sharedColumns = words || layout.base == 8;
    std::vector<int> radices;
    if (hexdumpOnly || offsetDigits == 6 || (hexdumpColumns && !dump.named))
        radices = {16};
    else if (offsetDigits == 7)
        radices = sharedColumns && !dump.named ? std::vector<int>{8, 10, 16}
                                               : std::vector<int>{8, 10};
    else
        radices = {8, 10, 16};
    int radix = 0;
    const std::size_t padding = layout.size - 1;
    const bool padsLikeHexdump = padded && sharedColumns && offsetDigits == 7 && !dump.named;
    std::string hexError;
    if (!(padsLikeHexdump && choose_layout(dump, f, lines, {16}, padding, out, radix, hexError)) &&
        !choose_layout(dump, f, lines, radices, padding, out, radix, error))
        return false;
    form = number_form(layout, columns, radix);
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

// od's and hexdump's lines from their words: the numbers right-aligned in the columns of the
// first line written with blanks, or else one wider than the longest number, as od writes them;
// od -z's >text< from the first '>' on (numbers hold none).
std::vector<Line> relaid_numbers(const std::vector<Line>& lines) {
    std::size_t field = 0, longest = 0;
    for (const Line& line : lines) {
        if (is_star(line)) continue;
        const std::string head = line.text.substr(0, line.text.find('>'));
        const std::vector<Word> words = words_at(head);
        if (words.size() < 2) continue;
        if (!line.tabbed.empty()) {
            for (std::size_t k = 1; k < words.size(); ++k)
                longest = std::max(longest, words[k].text.size());
        } else if (field == 0) {
            field = words[1].at + words[1].text.size() - words[0].text.size();
        }
    }
    if (field == 0) field = longest + 1;
    std::vector<Line> relaid = lines;
    for (Line& line : relaid) {
        if (line.tabbed.empty() || is_star(line)) continue;
        const std::size_t open = line.tabbed.find('>');
        const std::vector<Word> words = words_at(line.tabbed.substr(0, open));
        if (words.empty()) return {};
        std::string text = words[0].text;
        for (std::size_t k = 1; k < words.size(); ++k) {
            if (words[k].text.size() >= field) return {};
            text.append(field - words[k].text.size(), ' ');
            text += words[k].text;
        }
        if (open != std::string::npos) {
            std::string column = line.tabbed.substr(open);
            std::replace(column.begin(), column.end(), '\t', ' ');
            text += "  " + column;
        }
        line.text = text;
    }
    return relaid;
}

}  // namespace

const DumpForm kOdForm = {"od",
                          "od",
                          "an offset of 6 or 7 digits and numbers in columns of one width, "
                          "hex, octal or decimal, with or without >text< (od -t x1, -b, -t u1, "
                          "-t d1, -A x, -A d, -z; words with --endian: od, -x, -t x2, -t u4)",
                          recognises_od,
                          read_od,
                          true,
                          relaid_numbers};
const DumpForm kHexdumpForm = {"hexdump",
                               "hexdump",
                               "hexdump's 7-digit hex offsets and numbers (hexdump -b; words with "
                               "--endian: plain hexdump, -x, -o, -d); od's layout, told from od "
                               "by its offsets, its 8-wide columns or its padded last line",
                               recognises_od,
                               read_hexdump,
                               true,
                               relaid_numbers};
}  // namespace s5k4h7_otp
