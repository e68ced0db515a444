// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Text helpers every part of the tool uses.

#include "input/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace s5k4h7_otp {

std::string printable(const std::string& text, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Checked before each character, so an escape is never cut in half; the result may run
        // past max by the rest of an escape and the dots.
        if (out.size() >= max) return out + "...";
        const auto c = static_cast<unsigned char>(text[i]);
        // A backslash is escaped as well, so that a literal \x41 in the text cannot be taken for
        // an escape written here.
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

bool ends_with_any_case(std::string_view text, std::string_view suffix) {
    // Keeps the iterator below from starting before the text.
    if (text.size() < suffix.size()) return false;
    return std::equal(
            suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
            [](char want, char c) {
                // Only the text's letter is lowered, so a capital in suffix would match nothing.
                return want == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            });
}

std::string hex_of(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(2 * text.size(), '0');  // written in place: a lot hashes every module
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As a signed char, a byte from 0x80 up could shift to a negative index into kDigits.
        const auto byte = static_cast<unsigned char>(text[i]);
        hex[2 * i] = kDigits[byte >> 4];
        hex[2 * i + 1] = kDigits[byte & 0xF];
    }
    return hex;
}

bool has_hex_prefix(const std::string& text) {
    // Only the prefix and the length are tested: what follows need not be hex digits.
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // At the last part comma is npos, and substr clips the huge count to the text's end. Empty
        // text gives one empty part, and "a," gives "a" and an empty one.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned long min = 0;  // the smallest code point a sequence of this length may carry
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000;
        } else {
            return false;
        }
        // The last byte of the sequence must lie inside the text, so a character cut off at the
        // end is not valid.
        if (i + extra >= text.size()) return false;
        // Keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 following bytes. E2 82 AC
        // gives 2, then 0x82, then 0x20AC.
        unsigned long code = c & (0x3Fu >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // C0 80 decodes to 0, below the 0x80 a two-byte sequence must reach, and is refused as
        // overlong.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string utf8_text(const std::string& text) {
    if (valid_utf8(text)) return text;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // The longest valid sequence that starts here, if any.
        std::size_t len = 0;
        // No shorter prefix of a multi-byte character is valid by itself, so the first length that
        // passes is the whole character.
        for (std::size_t n = 1; n <= 4 && i + n <= text.size() && len == 0; ++n)
            if (valid_utf8(text.substr(i, n))) len = n;
        if (len == 0) {
            // The bytes of U+FFFD. Only one byte is skipped, so a valid character right after a
            // bad byte is kept, and a cut-off E2 82 becomes two replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace s5k4h7_otp
