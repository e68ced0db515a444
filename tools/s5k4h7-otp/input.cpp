// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Input formats. An input is read as a hex dump when it is text: printable ASCII and white space,
// after an optional UTF-8 byte-order mark, whatever its line ends. An OTP image is never text (it
// is full of 0x00 in every unburned cell), so text that then fails to parse is a dump with a typo,
// and is reported at its first bad line rather than decoded as a raw image of garbage.
//
// The forms: offset dumps (xxd, hexdump -C, od with offsets, in bytes or in the little-endian
// words od -x and plain hexdump write), a C array (xxd -i), and bare bytes (xxd -p, od -An -tx1,
// "40 07 ..", "0x40, 0x07, .."). Offsets are checked line by line, and are what lets a folded
// '*' line be restored: without them a dump cannot say how many lines it left out.

#include "input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "numbers.h"

namespace otp_tool {

const char* const kDumpForms =
        "xxd, xxd -p, xxd -i, hexdump -C, hexdump, od -A x -t x1z, od -An -v -tx1, od -x, or "
        "bytes like '40 07' or '0x40, 0x07'";

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
bool all_hex(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_hex_digit);
}
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
std::uint8_t byte_at(const std::string& digits, std::size_t i) {
    return static_cast<std::uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1]));
}

struct Line {
    std::size_t number;
    std::string text;
};

// Splits on LF, CR LF or CR, and drops lines that hold nothing but white space.
std::vector<Line> split_lines(const std::string& text) {
    std::vector<Line> lines;
    std::string current;
    std::size_t number = 1;
    const auto flush = [&] {
        if (current.find_first_not_of(" \t\v\f") != std::string::npos)
            lines.push_back({number, current});
        current.clear();
        ++number;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            flush();
        } else if (text[i] == '\n') {
            flush();
        } else {
            current += text[i];
        }
    }
    flush();
    return lines;
}

std::vector<std::string> split_words(const std::string& text, bool commas) {
    std::vector<std::string> words;
    const auto separator = [commas](char c) { return is_blank(c) || (commas && c == ','); };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !separator(text[j])) ++j;
        if (j > i) words.emplace_back(text, i, j - i);
        i = j;
    }
    return words;
}

std::string where(const std::string& name, const Line& line) {
    return name + ":" + std::to_string(line.number) + ": ";
}

bool not_a_byte(const std::string& name, const Line& line, const std::string& token,
                std::string& error) {
    error = where(name, line) + "not a hex byte: '" + printable(token) +
            "' (dumps read: " + kDumpForms + ")";
    return false;
}

// ---- xxd -i: "unsigned char m_bin[] = { 0x40, 0x07, ... }; unsigned int m_bin_len = 850;"
bool parse_c_array(const std::string& name, const std::vector<Line>& lines,
                   std::vector<std::uint8_t>& out, std::string& error) {
    bool inside = false, closed = false;
    std::optional<unsigned long> declaredLength;
    for (const Line& line : lines) {
        std::string text = line.text;
        if (closed) {
            const std::size_t len = text.find("_len");
            const std::size_t eq = text.find('=', len == std::string::npos ? 0 : len);
            if (len != std::string::npos && eq != std::string::npos)
                declaredLength = std::strtoul(text.c_str() + eq + 1, nullptr, 10);
            continue;
        }
        if (!inside) {
            const std::size_t open = text.find('{');
            if (open == std::string::npos) continue;  // the declaration's own line
            inside = true;
            text = text.substr(open + 1);
        }
        const std::size_t close = text.find('}');
        if (close != std::string::npos) {
            closed = true;
            text.resize(close);
        }
        for (const std::string& token : split_words(text, true)) {
            const bool prefixed = has_hex_prefix(token);
            const std::string digits = prefixed ? token.substr(2) : "";
            if (!all_hex(digits) || digits.size() > 2) return not_a_byte(name, line, token, error);
            out.push_back(static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
        }
    }
    if (!closed) {
        error = name + ": a C array without its closing '}': the dump is cut short";
        return false;
    }
    if (declaredLength && *declaredLength != out.size()) {
        error = name + ": the C array holds " + std::to_string(out.size()) +
                " bytes but its _len says " + std::to_string(*declaredLength);
        return false;
    }
    return true;
}

// ---- offset dumps: xxd, hexdump -C, hexdump, od with offsets
struct OffsetLine {
    const Line* line = nullptr;
    bool star = false;
    std::string offset;
    std::vector<std::string> groups;  // empty: the closing line that gives the total size
};

bool looks_like_offset(const std::string& word) {
    std::string digits = word;
    if (!digits.empty() && digits.back() == ':') digits.pop_back();
    return digits.size() >= 6 && digits.size() <= 16 && all_hex(digits);
}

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

// The bytes the dump holds if its offsets are read in `radix`, or nothing if they do not agree
// with its lines in that radix. A '*' repeats the line before it up to the next offset.
std::optional<std::vector<std::uint8_t>> lay_out(const std::vector<OffsetLine>& lines, int radix,
                                                 bool words, bool& closedShort) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> previous;
    bool pendingStar = false;
    closedShort = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const OffsetLine& l = lines[i];
        if (l.star) {
            if (previous.empty() || pendingStar) return std::nullopt;
            pendingStar = true;
            continue;
        }
        const std::optional<unsigned long long> at = parse_offset(l.offset, radix);
        if (!at) return std::nullopt;
        if (pendingStar) {
            if (*at <= bytes.size() || (*at - bytes.size()) % previous.size() != 0)
                return std::nullopt;
            const unsigned long long copies = (*at - bytes.size()) / previous.size();
            if (*at > kMaxInputBytes) return std::nullopt;
            for (unsigned long long n = 0; n < copies; ++n)
                bytes.insert(bytes.end(), previous.begin(), previous.end());
            pendingStar = false;
        }
        if (l.groups.empty()) {  // the closing offset: the dump's true length
            if (i + 1 != lines.size()) return std::nullopt;
            // A word dump of an odd number of bytes pads its last word; the closing offset
            // says so.
            if (words && *at + 1 == bytes.size()) {
                bytes.pop_back();
                closedShort = true;
            } else if (*at != bytes.size()) {
                return std::nullopt;
            }
            continue;
        }
        if (*at != bytes.size()) return std::nullopt;
        previous.clear();
        for (const std::string& g : l.groups) {
            if (words)  // the machine's own order: little-endian words, low byte first
                for (std::size_t k = g.size(); k >= 2; k -= 2)
                    previous.push_back(byte_at(g, k - 2));
            else
                for (std::size_t k = 0; k + 1 < g.size(); k += 2) previous.push_back(byte_at(g, k));
        }
        bytes.insert(bytes.end(), previous.begin(), previous.end());
    }
    if (pendingStar) return std::nullopt;
    return bytes;
}

bool parse_offset_dump(const std::string& name, const std::vector<Line>& lines,
                       std::vector<std::uint8_t>& out, std::string& form, std::string& error) {
    std::vector<OffsetLine> parsed;
    bool colon = false, bars = false, angles = false;
    for (const Line& line : lines) {
        OffsetLine l;
        l.line = &line;
        const std::vector<std::string> words = split_words(line.text, false);
        if (words.size() == 1 && words[0] == "*") {
            l.star = true;
            parsed.push_back(l);
            continue;
        }
        if (!looks_like_offset(words[0]))
            return not_a_byte(name, line, words[0], error);  // an offset was expected here
        const std::size_t offsetEnd = line.text.find(words[0]) + words[0].size();
        l.offset = words[0];
        std::string data = line.text.substr(offsetEnd);
        if (l.offset.back() == ':') {
            l.offset.pop_back();
            colon = true;
            // xxd: the groups, then two spaces and the text column.
            const std::size_t textColumn = data.find("  ", 1);
            if (textColumn != std::string::npos) data.resize(textColumn);
        } else if (data.find('|') != std::string::npos) {
            bars = true;  // hexdump -C: |text|
            data.resize(data.find('|'));
        } else if (data.find('>') != std::string::npos) {
            angles = true;  // od -t x1z: >text<
            data.resize(data.find('>'));
        }
        l.groups = split_words(data, false);
        const auto bad = std::find_if(l.groups.begin(), l.groups.end(), [](const std::string& g) {
            return !all_hex(g) || g.size() % 2 != 0;
        });
        if (bad != l.groups.end()) return not_a_byte(name, line, *bad, error);
        parsed.push_back(l);
    }

    // One group width for the whole dump (xxd may end on a shorter group).
    std::size_t width = 0;
    for (const OffsetLine& l : parsed)
        for (const std::string& g : l.groups) width = std::max(width, g.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        for (std::size_t k = 0; k < parsed[i].groups.size(); ++k) {
            const bool lastGroup = k + 1 == parsed[i].groups.size();
            const std::size_t w = parsed[i].groups[k].size();
            if (w != width && !(colon && lastGroup && w < width))
                return not_a_byte(name, *parsed[i].line, parsed[i].groups[k], error);
        }
    }
    bool words = false;
    if (colon && width > 4) {
        error = name + ": xxd groups of " + std::to_string(width / 2) +
                " bytes are ambiguous (xxd -e writes them little-endian); dump with 'xxd' or "
                "'xxd -p'";
        return false;
    }
    if (!colon && width == 4) {
        words = true;  // od -x, plain hexdump
    } else if (!colon && width != 2) {
        error = name + ": groups of " + std::to_string(width) +
                " hex digits: not a byte dump; dump with 'od -A x -t x1z' or 'xxd'";
        return false;
    }

    // xxd and hexdump -C count in hex; od in octal unless told otherwise. Take the radix in
    // which the offsets agree with the lines, and refuse if more than one reading fits.
    std::vector<int> radices = colon || bars ? std::vector<int>{16} : std::vector<int>{8, 16, 10};
    std::optional<std::vector<std::uint8_t>> found;
    int foundRadix = 0;
    for (int radix : radices) {
        bool closedShort = false;
        std::optional<std::vector<std::uint8_t>> bytes = lay_out(parsed, radix, words, closedShort);
        if (!bytes) continue;
        if (found && *found != *bytes) {
            error = name +
                    ": its offsets read as octal, decimal or hex give different bytes; "
                    "dump with 'od -A x -t x1z'";
            return false;
        }
        if (!found) foundRadix = radix;
        found = std::move(bytes);
    }
    if (!found) {
        const bool stars = std::any_of(parsed.begin(), parsed.end(),
                                       [](const OffsetLine& l) { return l.star; });
        error = name + ": its offsets do not follow its lines" +
                (stars ? " (a '*' with no offset after it cannot be restored)" : "") +
                "; a line is missing or the dump is cut short";
        return false;
    }
    out = std::move(*found);
    if (colon)
        form = "xxd";
    else if (bars)
        form = "hexdump -C";
    else if (words)
        form = "od -x or hexdump (little-endian words)";
    else
        form = std::string("od") + (angles ? " -t x1z" : " -t x1") +
               (foundRadix == 16   ? " (hex offsets)"
                : foundRadix == 10 ? " (decimal offsets)"
                                   : "");
    return true;
}

// ---- bare bytes: xxd -p, od -An -tx1, "40 07 ..", "0x40, 0x07, .."
bool parse_bare(const std::string& name, const std::vector<Line>& lines,
                std::vector<std::uint8_t>& out, std::string& form, std::string& error) {
    std::vector<std::string> tokens;  // the hex digits of each, without 0x
    std::size_t longestBare = 0;
    bool anyFourDigits = false;
    for (const Line& line : lines) {
        for (const std::string& word : split_words(line.text, true)) {
            if (word == "*") {
                error = where(name, line) +
                        "'*' stands for repeated lines that od left out, and without offsets "
                        "how many cannot be told; dump with 'od -An -v -tx1' (-v keeps every "
                        "line) or 'od -A x -t x1z'";
                return false;
            }
            const bool prefixed = has_hex_prefix(word);
            const std::string digits = prefixed ? word.substr(2) : word;
            if (!all_hex(digits) || (prefixed && digits.size() > 2) ||
                (digits.size() > 2 && digits.size() % 2 != 0))
                return not_a_byte(name, line, word, error);
            if (!prefixed) {
                longestBare = std::max(longestBare, digits.size());
                anyFourDigits = anyFourDigits || digits.size() == 4;
            }
            tokens.push_back(digits);
        }
    }
    // Four hex digits a group and nothing longer: od -An -x writes such groups as little-endian
    // words, other tools as two bytes in order. Neither reading is safe to guess.
    if (anyFourDigits && longestBare == 4) {
        error = name +
                ": groups of four hex digits without offsets: od -x writes them as "
                "little-endian words, other tools as byte pairs, and which this is cannot be "
                "told; dump with 'od -An -v -tx1' or 'xxd -p'";
        return false;
    }
    for (const std::string& digits : tokens) {
        if (digits.size() <= 2)
            out.push_back(static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
        else
            for (std::size_t k = 0; k < digits.size(); k += 2) out.push_back(byte_at(digits, k));
    }
    form = longestBare > 4 ? "xxd -p" : "hex bytes";
    return true;
}

}  // namespace

std::string printable(const std::string& text, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (out.size() >= max) return out + "...";
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string hex_of(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

bool looks_like_hex_dump(const std::vector<std::uint8_t>& bytes) {
    std::size_t start = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
    bool anyDigit = false;
    for (std::size_t i = start; i < bytes.size(); ++i) {
        const std::uint8_t c = bytes[i];
        const bool space = c == '\n' || c == '\r' || is_blank(static_cast<char>(c));
        if (!(c >= 0x20 && c < 0x7F) && !space) return false;
        anyDigit = anyDigit || is_hex_digit(static_cast<char>(c));
    }
    return anyDigit;
}

bool parse_hex_dump(const std::string& name, const std::vector<std::uint8_t>& text,
                    std::vector<std::uint8_t>& out, std::string& form, std::string& error) {
    out.clear();
    std::size_t start = 0;
    if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) start = 3;
    const std::string body(text.begin() + static_cast<std::ptrdiff_t>(start), text.end());
    const std::vector<Line> lines = split_lines(body);
    if (lines.empty()) {
        error = name + ": an empty dump";
        return false;
    }
    if (body.find('{') != std::string::npos) {
        form = "xxd -i";
        return parse_c_array(name, lines, out, error);
    }
    const std::vector<std::string> first = split_words(lines[0].text, false);
    if (first.size() >= 2 && looks_like_offset(first[0]))
        return parse_offset_dump(name, lines, out, form, error);
    return parse_bare(name, lines, out, form, error);
}

bool read_input(const std::string& path, InputFormat format, InputImage& image,
                std::string& error) {
    image = {};
    image.name = path;
    const std::string shown = printable(path, 200);
    const int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = shown + ": " + std::strerror(errno);
        return false;
    }
    // Read one byte past the limit, no more: that is enough to refuse an endless input.
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    int readErrno = 0;
    while (bytes.size() <= kMaxInputBytes) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readErrno = errno;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    if (fd != STDIN_FILENO) (void)close(fd);  // read only: nothing to lose on close
    if (readErrno != 0) {
        error = shown + ": " + std::strerror(readErrno);
        return false;
    }
    if (bytes.size() > kMaxInputBytes) {
        error = shown + ": more than " + std::to_string(kMaxInputBytes / 1024) +
                " KiB: not an OTP image (850 bytes) nor a dump of one; nothing more was read";
        return false;
    }

    const bool hex = format == InputFormat::kHex ||
                     (format == InputFormat::kAuto && looks_like_hex_dump(bytes));
    if (!hex) {
        image.bytes = std::move(bytes);
        image.form = "raw";
        return true;
    }
    image.fromHex = true;
    return parse_hex_dump(shown, bytes, image.bytes, image.form, error);
}

}  // namespace otp_tool
