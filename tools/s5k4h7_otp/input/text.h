// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Text helpers every part of the tool uses: error-line escaping, hex, splitting, UTF-8.

#ifndef S5K4H7_OTP_INPUT_TEXT_H
#define S5K4H7_OTP_INPUT_TEXT_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace s5k4h7_otp {

// `text` fit for an error line: control and non-ASCII bytes written as \xNN, and cut after
// `max` characters.
std::string printable(const std::string& text, std::size_t max = 40);

// Every byte of `text` as two lower-case hex digits.
std::string hex_of(const std::string& text);
// Whether `text` ends with `suffix` in any case of its ASCII letters, for names that any case may
// spell (.ZIP, Thumbs.db); `suffix` is in lower case.
bool ends_with_any_case(std::string_view text, std::string_view suffix);

// Inline: a dump's reader calls these for every character of a lot's dumps.
constexpr bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_value(char c) {  // of a hex digit
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Non-empty, hex digits only.
inline bool all_hex(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_hex_digit(c); });
}

// Whether `text` ends with `suffix`.
inline bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `text` starts with 0x or 0X and has something after it.
bool has_hex_prefix(const std::string& text);

// "a,b,c" split at every comma; empty parts are kept, so that a caller can name them.
std::vector<std::string> split_commas(const std::string& text);

// Whether `text` is UTF-8 as the standard defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view text);

// `text` as valid UTF-8: each byte that starts no valid sequence becomes U+FFFD. The one way a
// name that is not UTF-8 is written as text, so that every output shows it alike.
std::string utf8_text(const std::string& text);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_INPUT_TEXT_H
