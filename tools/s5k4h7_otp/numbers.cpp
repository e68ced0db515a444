// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Number parsing for the tool's options.

#include "numbers.h"

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "otp_image.h"

namespace s5k4h7_otp {

// Turns the text of command-line options into checked numbers: bounded integers, three-part ratio
// sets held as 16-bit raw values, and a tolerance held as a fraction. Each parser returns false
// with a one-line message in `error`, and writes a scalar result only once its checks have passed.
// The two ratio parsers share `parse_three`, which splits the text and hands each part to a
// callback. The raw form goes on through `parse_unsigned`, the decimal form through `strtod` and
// `otp_image::encode_ratio`. `median` stands apart and works on numbers already parsed.
bool ratio_is_positive(const std::string& text, std::size_t index) {
    const std::vector<std::string> parts = split_commas(text);
    // An index past the last part gives false instead of reading beyond the vector, and a part
    // strtod cannot convert counts as 0. The decimal itself is tested, before any rounding to a
    // raw value.
    return index < parts.size() && std::strtod(parts[index].c_str(), nullptr) > 0;
}

namespace {

// For a `max` of 65535 this gives "0 to 65535 (0x0 to 0xffff)". The largest 32-bit value needs 35
// characters, well inside the buffer.
std::string range_text(std::uint32_t max) {
    char text[64];
    (void)std::snprintf(text, sizeof text, "0 to %u (0x0 to 0x%x)", max, max);
    return text;
}

}  // namespace

bool parse_unsigned(const std::string& option, const std::string& text, std::uint32_t max,
                    std::uint32_t& value, std::string& error) {
    const bool hex = has_hex_prefix(text);
    const std::string digits = hex ? text.substr(2) : text;
    // A bare "0x" leaves no digits and is refused like empty text. The loop checks every character
    // because strtoull would also take leading blanks and a sign, and would wrap "-1" round to a
    // huge value.
    bool ok = !digits.empty();
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                  : std::isdigit(static_cast<unsigned char>(c))))
            ok = false;
    if (!ok) {
        error = option + ": '" + printable(text) + "' is not a number (decimal, or hex with 0x)";
        return false;
    }
    errno = 0;
    // The base is given outright, so "010" is ten and not octal eight. The range test is made on
    // the wide result: 4294967296 is refused, where narrowing first would have turned it into 0.
    const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || parsed > max) {
        error = option + ": " + printable(text) + " is out of range " + range_text(max);
        return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

namespace {

// R/G,B/G,Gr/Gb: three comma-separated parts, each turned into a raw value by `parse_one`.
template <typename ParseOne>
bool parse_three(const std::string& option, const std::string& text, const char* what,
                 std::array<std::uint16_t, 3>& raw, std::string& error, ParseOne parse_one) {
    const std::vector<std::string> parts = split_commas(text);
    if (parts.size() != 3) {
        error = option + ": '" + printable(text) + "' is not three " + what + " R/G,B/G,Gr/Gb";
        return false;
    }
    // Stops at the first bad part, whose message stays in `error`. Parts before it are already in
    // `raw`, so a caller must not use `raw` after a false return.
    for (std::size_t i = 0; i < 3; ++i)
        if (!parse_one(parts[i], raw[i])) return false;
    return true;
}

}  // namespace

bool parse_raw_ratios(const std::string& option, const std::string& text,
                      std::array<std::uint16_t, 3>& raw, std::string& error) {
    return parse_three(option, text, "values", raw, error,
                       [&](const std::string& part, std::uint16_t& out) {
                           std::uint32_t value = 0;
                           // The 0xFFFF limit makes the narrowing below lossless: "1024" and
                           // "0x400" both store 1024, while "65536" is refused.
                           if (!parse_unsigned(option, part, 0xFFFF, value, error)) return false;
                           out = static_cast<std::uint16_t>(value);
                           return true;
                       });
}

bool parse_ratios(const std::string& option, const std::string& text,
                  std::array<std::uint16_t, 3>& raw, std::string& error) {
    return parse_three(
            option, text, "ratios", raw, error, [&](const std::string& part, std::uint16_t& out) {
                char* end = nullptr;
                errno = 0;
                const double ratio = part.empty() ? 0 : std::strtod(part.c_str(), &end);
                // `end` is still null for an empty part, so emptiness is tested first. Comparing
                // it with the end of the part refuses trailing text such as "1.5x".
                if (part.empty() || end != part.c_str() + part.size() || errno == ERANGE) {
                    error = option + ": '" + printable(part) + "' is not a decimal ratio";
                    return false;
                }
                const auto encoded = otp_image::encode_ratio(ratio);
                if (!encoded) {
                    char message[160];
                    (void)std::snprintf(message, sizeof message,
                                        ": %s does not fit 16 bits; ratios run from 0 "
                                        "to %.6f (raw 0 to 65535)",
                                        printable(part).c_str(), 65535 / otp_image::kRatioScale);
                    error = option + message;
                    return false;
                }
                out = *encoded;
                return true;
            });
}

// "3%" or a fraction such as 0.03. A bare number above 1 is a percentage written without its
// sign, far more often than a tolerance of more than 100%: refused, with the likely meaning.
bool parse_tolerance(const std::string& text, double& value, std::string& error) {
    std::string number = text;
    // A lone "%" leaves `number` empty and is refused below. The sign also lifts the upper limit:
    // "150%" is accepted as 1.5, and a bare "1" still passes as the whole.
    const bool percent = !number.empty() && number.back() == '%';
    if (percent) number.pop_back();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(number.c_str(), &end);
    // isfinite is needed because strtod reads "inf" and "nan" as valid numbers, and a NaN would
    // slip past the `v < 0` test.
    if (number.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(v) ||
        v < 0) {
        error = "--tolerance: '" + printable(text) + "' is not a share such as 3% or 0.03";
        return false;
    }
    if (!percent && v > 1) {
        error = "--tolerance: " + printable(text) + " would be " + printable(text) +
                "00%; did you mean " + printable(text) + "%?";
        return false;
    }
    value = percent ? v / 100 : v;
    return true;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    // Reorders the by-value copy, so the caller's vector keeps its order. For 4, 1, 3, 2 the
    // middle is index 2, which receives 3; the largest value before it is 2, and the median is
    // 2.5.
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 != 0) return *middle;
    // The largest of the lower half, which nth_element left before the middle.
    return (*std::max_element(values.begin(), middle) + *middle) / 2;
}

}  // namespace s5k4h7_otp
