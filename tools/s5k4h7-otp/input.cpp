// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Input formats. A file is read as a hex dump when it is printable text with at least one line
// break: every dump tool ends its lines, while an OTP image is full of bytes that are not
// printable (0x00 in every unburned cell). Text that then fails to parse is a dump with a typo,
// and is reported at its first bad line rather than decoded as a raw image of garbage.

#include "input.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "otp_image.h"

namespace otp_tool {
namespace {

bool is_hex_digit(std::uint8_t c) {
    return std::isxdigit(c) != 0;
}
bool is_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// One whitespace-separated token: "0x4f", "4f", "f", or a run of byte pairs like xxd -p's.
bool parse_token(const std::string& token, std::vector<std::uint8_t>& out) {
    std::string digits = token;
    const bool prefixed =
            digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (prefixed) digits = digits.substr(2);
    if (digits.empty()) return false;
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return is_hex_digit(static_cast<std::uint8_t>(c)); }))
        return false;
    if (digits.size() == 1) {
        out.push_back(static_cast<std::uint8_t>(hex_value(digits[0])));
        return true;
    }
    if (prefixed && digits.size() > 2) return false;  // "0x1234" is not one byte
    if (digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(
                static_cast<std::uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1])));
    return true;
}

}  // namespace

bool looks_like_hex_dump(const std::vector<std::uint8_t>& bytes) {
    bool lineBreak = false;
    for (std::uint8_t c : bytes) {
        if (c == '\n') lineBreak = true;
        if (!(c >= 0x20 && c < 0x7F) && !is_space(c)) return false;
    }
    return lineBreak;
}

bool parse_hex_dump(const std::string& name, const std::vector<std::uint8_t>& text,
                    std::vector<std::uint8_t>& out, std::string& error) {
    out.clear();
    // od collapses a run of identical lines into one "*" line and, without addresses, no
    // longer says how long the run was. One such run can still be restored, because an OTP
    // image has one size: it is what the dump lacks of 850 bytes, if that is a whole number of
    // the line before it. More than one run cannot be told apart.
    struct Star {
        std::size_t line = 0;
        std::size_t at = 0;
        // cppcheck-suppress unusedStructMember ; read through the optional below, which it misses
        std::vector<std::uint8_t> repeated;
    };
    std::optional<Star> star;
    const auto star_error = [&](std::size_t line) {
        error = name + ":" + std::to_string(line) +
                ": '*' stands for repeated lines that od left out, and how many cannot be told; "
                "dump with 'od -An -v -tx1'";
        return false;
    };
    std::size_t lineNumber = 1;
    std::size_t pos = 0;
    std::vector<std::uint8_t> previousLine;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && text[end] != '\n') ++end;
        const std::string line(text.begin() + static_cast<std::ptrdiff_t>(pos),
                               text.begin() + static_cast<std::ptrdiff_t>(end));
        const std::size_t lineStart = out.size();
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_space(static_cast<std::uint8_t>(line[i]))) ++i;
            std::size_t j = i;
            while (j < line.size() && !is_space(static_cast<std::uint8_t>(line[j]))) ++j;
            if (j == i) break;
            const std::string token = line.substr(i, j - i);
            if (token == "*" && lineStart == out.size() &&
                line.find_first_not_of(" \t\r", j) == std::string::npos) {
                if (star || previousLine.empty()) return star_error(lineNumber);
                star = Star{lineNumber, out.size(), previousLine};
            } else if (!parse_token(token, out)) {
                error = name + ":" + std::to_string(lineNumber) + ": not a hex byte: '" + token +
                        "'";
                return false;
            }
            i = j;
        }
        if (out.size() > lineStart)
            previousLine.assign(out.begin() + static_cast<std::ptrdiff_t>(lineStart), out.end());
        pos = end + 1;
        ++lineNumber;
    }
    if (!star) return true;
    const std::size_t missing = out.size() < otp::kImageSize ? otp::kImageSize - out.size() : 0;
    if (missing == 0 || missing % star->repeated.size() != 0) return star_error(star->line);
    std::vector<std::uint8_t> run;
    for (std::size_t n = 0; n < missing / star->repeated.size(); ++n)
        run.insert(run.end(), star->repeated.begin(), star->repeated.end());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(star->at), run.begin(), run.end());
    return true;
}

bool read_input(const std::string& path, InputFormat format, InputImage& image,
                std::string& error) {
    image = {};
    image.name = path;
    FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    const bool failed = std::ferror(file) != 0;
    const int readErrno = errno;
    if (file != stdin) (void)std::fclose(file);  // read only: nothing to lose on close
    if (failed) {
        error = path + ": " + std::strerror(readErrno);
        return false;
    }

    const bool hex = format == InputFormat::kHex ||
                     (format == InputFormat::kAuto && looks_like_hex_dump(bytes));
    if (!hex) {
        image.bytes = std::move(bytes);
        return true;
    }
    image.fromHex = true;
    return parse_hex_dump(path, bytes, image.bytes, error);
}

}  // namespace otp_tool
