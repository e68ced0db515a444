// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The layout engine of the forms whose lines start with an offset.

#include "input/offsets.h"

#include <algorithm>
#include <optional>

namespace s5k4h7_otp {
namespace {

// Reads an offset's digits in the given radix, so "0000020" is 16 in octal, 20 in decimal and 32
// in hex. Empty text, or any digit the radix lacks, gives nothing, which lay_out turns into a
// refusal of that reading.
std::optional<unsigned long long> parse_offset(const std::string& text, int radix) {
    if (text.empty()) return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        // 99 is above every radix used here, so a character that is no hex digit fails the same
        // test as an 8 in octal.
        const int digit = is_hex_digit(c) ? hex_value(c) : 99;
        if (digit >= radix) return std::nullopt;
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
        // Checked after each digit, so the value going into the next multiplication is at most
        // 2^40 and cannot overflow 64 bits, however long the text.
        if (value > (1ull << 40)) return std::nullopt;
    }
    return value;
}

// For error lines: the offset as the dump writes it, with its decimal value added unless it is
// decimal already, as in "0000020 (16)" for octal.
std::string offset_text(const std::string& digits, unsigned long long value, int radix) {
    return digits + (radix == 10 ? "" : " (" + std::to_string(value) + ")");
}

// The result of one reading. On failure, bytes still holds what was laid out before the bad line,
// so problem must be looked at first.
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
    // Points into lines, not into the bytes being built, so it stays valid while those grow.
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
            // A second '*' straight after the first is refused too: no offset stands between them
            // to say where the first run ends.
            if (previous == nullptr || pendingStar)
                return fail(line.line, "a '*' with no line before it to repeat");
            // Nothing is added yet, since only the next offset tells how many copies the '*'
            // stands for.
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
        // This must come before a '*' is expanded, because the offset sets how far the copies are
        // written.
        if (*at > kMaxInputBytes)
            return fail(line.line, "offset " + shown + " is past any OTP image");
        if (!line.closing && line.bytes.empty())
            return fail(line.line,
                        "a line with an offset and no bytes (only the closing offset stands "
                        "alone)");
        if (pendingStar) {
            const std::size_t size = previous->size();
            // The order of the tests matters: a zero size would divide by zero, and an offset at
            // or below the bytes so far would wrap the unsigned subtraction. With 16 bytes laid
            // out and a next offset of 64, the 48 bytes between are three whole copies of a
            // 16-byte line.
            if (size == 0 || *at <= bytes.size() || (*at - bytes.size()) % size != 0)
                return fail(line.line, "offset " + shown + " does not end a run of the " +
                                               std::to_string(size) + "-byte line the '*' " +
                                               "repeats from " + std::to_string(bytes.size()));
            const std::vector<std::uint8_t> repeated = *previous;
            while (bytes.size() < *at) bytes.insert(bytes.end(), repeated.begin(), repeated.end());
            // The bytes now end exactly at this line's offset, so the checks below treat it like
            // any other line.
            pendingStar = false;
        }
        if (line.closing) {
            if (i + 1 != lines.size())
                return fail(line.line, "an offset alone before the dump's end");
            // An image of 3 bytes dumped as 16-bit words shows 4 bytes and closes at 3; with a
            // padding of 1, the extra byte is cut if it is zero. A nonzero extra byte may be data,
            // so it falls through to the refusal below.
            if (*at < bytes.size() && bytes.size() - *at <= padding &&
                std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(*at), bytes.end(),
                            [](std::uint8_t b) { return b == 0; })) {
                bytes.resize(static_cast<std::size_t>(*at));  // the zero padding of the last word
            } else if (*at != bytes.size()) {
                return fail(line.line, "the closing offset " + shown + " where the lines end at " +
                                               std::to_string(bytes.size()));
            }
            // A closing line brings no bytes of its own and never becomes the line a '*' repeats.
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
    // ends_with_closing_offset lets a final '*' pass, so it is here that such a dump is refused,
    // with the reason.
    if (pendingStar)
        return fail(lines.back().line,
                    "the dump ends with '*' and no offset after it: how many lines it stands "
                    "for is not known");
    return l;
}

}  // namespace

std::string radix_name(int radix) {
    return radix == 8 ? "octal" : radix == 10 ? "decimal" : "hex";
}

// Reads the offsets in each of `radices` (the form's own first). One reading that fits is
// taken; readings that fit and disagree are refused, except that od's own default, octal, is
// taken over decimal: both 7 digits long, they agree on every dump but one whose folded '*'
// runs fit either (a blank module), and -A d is never od's default.
bool choose_layout(const DumpText& dump, const DumpForm& form, const std::vector<OffsetLine>& lines,
                   const std::vector<int>& radices, std::size_t padding,
                   std::vector<std::uint8_t>& out, int& radix, std::string& error) {
    // Kept even if it failed: when no radix fits, the error shown is that of the form's own radix,
    // not of the last one tried.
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
    // Each later fit is compared with the first one, which stays the choice throughout.
    std::size_t chosen = 0;
    for (std::size_t k = 1; k < fits.size(); ++k) {
        // A 16-byte line at 0, a '*' and a closing 0000400 fit both as octal (256 bytes) and as
        // decimal (400 bytes), and so differ. Without the '*', the 16 bytes allow only one value
        // for the closing offset.
        if (fits[k].second.bytes == fits[chosen].second.bytes) continue;
        // fits keeps the order of radices, so this holds when octal was listed ahead of decimal.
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
    // radix and out are set only here, so a refusal leaves the caller's values as they were.
    radix = fits[chosen].first;
    out = std::move(fits[chosen].second.bytes);
    return true;
}

bool ends_with_closing_offset(const DumpText& dump, const DumpForm& form,
                              const std::vector<OffsetLine>& lines, std::string& error) {
    // No lines at all count as cut short, and the error then has no line to point at.
    if (!lines.empty() && (lines.back().closing || lines.back().star)) return true;
    error = dump_error(dump, lines.empty() ? nullptr : lines.back().line, form,
                       "no closing offset: the dump is cut short");
    return false;
}

bool is_star(const Line& line) {
    const std::vector<std::string> words = split_words(line.text, false);
    // A '*' beside any other word is not a folded line.
    return words.size() == 1 && words[0] == "*";
}

// Each hex digit is 4 bits, so groups of 4 digits are named as 16-bit words.
std::string word_order_problem(std::size_t groupDigits, const char* tools) {
    return "groups of " + std::to_string(groupDigits * 4) + "-bit words, whose byte order the " +
           "dump does not say: read it with --endian little (" + tools + ") or --endian big";
}

std::string xxd_text(const std::vector<std::uint8_t>& bytes, bool sevenBits) {
    std::string text;
    for (std::uint8_t b : bytes) {
        // With sevenBits, 0xC1 is shown as 'A' (0x41); without it, as '.'.
        const std::uint8_t shown = sevenBits ? b & 0x7F : b;
        text += shown >= 0x20 && shown < 0x7F ? static_cast<char>(shown) : '.';
    }
    return text;
}

// Walks column with i and want with j: text must match character for character, and runs of blanks
// are compared as a whole.
bool shows_with_tabs(const std::string& column, const std::string& want) {
    std::size_t j = want.find_first_not_of(' ');
    // A want of blanks alone has no text to match, so j starts at its end.
    if (j == std::string::npos) j = want.size();
    for (std::size_t i = 0; i < column.size();) {
        if (column[i] != ' ' && column[i] != '\t') {
            if (j >= want.size() || want[j] != column[i]) return false;
            ++i, ++j;
            continue;
        }
        const std::size_t end = std::min(column.find_first_not_of(" \t", i), column.size());
        // With no tab left, find gives npos, which is never below end.
        const bool tab = column.find('\t', i) < end;
        std::size_t blanks = 0;
        while (j + blanks < want.size() && want[j + blanks] == ' ') ++blanks;
        // A run at the column's end may be of any length; want must only have no more text.
        if (end == column.size()) return want.find_first_not_of(' ', j) == std::string::npos;
        // Between texts, "a\tb" matches an "a" and a "b" three blanks apart, but "a b" does not:
        // without a tab the counts must be equal.
        if (blanks < end - i || (!tab && blanks != end - i)) return false;
        j += blanks;
        i = end;
    }
    // The column is used up, so anything but blanks left in want is text it lacks.
    return want.find_first_not_of(' ', j) == std::string::npos;
}

}  // namespace s5k4h7_otp
