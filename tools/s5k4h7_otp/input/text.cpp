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

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

std::string hex_of(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(2 * text.size(), '0');  // written in place: a lot hashes every module
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        hex[2 * i] = kDigits[byte >> 4];
        hex[2 * i + 1] = kDigits[byte & 0xF];
    }
    return hex;
}

bool has_hex_prefix(const std::string& text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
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
        if (i + extra >= text.size()) return false;
        unsigned long code = c & (0x3Fu >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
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
        for (std::size_t n = 1; n <= 4 && i + n <= text.size() && len == 0; ++n)
            if (valid_utf8(text.substr(i, n))) len = n;
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

std::size_t scan_fields(const char* text, std::string_view format,
                        std::vector<std::string_view>& fields) {
    fields.clear();
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const char* p = text;
    std::size_t f = 0;
    while (f < format.size()) {
        const char d = format[f];
        if (space(d)) {  // any run of white space in the format: any run, or none, in the text
            while (f < format.size() && space(format[f])) ++f;
            while (space(*p)) ++p;
            continue;
        }
        if (d != '%') {
            if (*p != d) break;
            ++p;
            ++f;
            continue;
        }
        std::size_t width = 0;
        for (++f; f < format.size() && format[f] >= '0' && format[f] <= '9'; ++f)
            width = width * 10 + static_cast<std::size_t>(format[f] - '0');
        if (width == 0) width = static_cast<std::size_t>(-1);
        const char* start = p;
        if (f < format.size() && format[f] == 's') {
            while (space(*p)) ++p;
            start = p;
            while (*p != '\0' && !space(*p) && static_cast<std::size_t>(p - start) < width) ++p;
            f += 1;
        } else if (format.compare(f, 2, "[^") == 0 && f + 3 < format.size() &&
                   format[f + 3] == ']') {
            const char stop = format[f + 2];
            while (*p != '\0' && *p != stop && static_cast<std::size_t>(p - start) < width) ++p;
            f += 4;
        } else {
            break;
        }
        if (p == start) break;  // the end of the text, or nothing the conversion takes
        fields.emplace_back(start, static_cast<std::size_t>(p - start));
    }
    return fields.size();
}

}  // namespace s5k4h7_otp
