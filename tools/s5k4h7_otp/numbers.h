// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Numbers from the command line, checked against the field they go into.

#ifndef S5K4H7_OTP_NUMBERS_H
#define S5K4H7_OTP_NUMBERS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "input/text.h"

namespace s5k4h7_otp {

// Parses a whole number, decimal or 0x-prefixed hex, no larger than `max`. On failure sets
// `error` to "OPTION: ..." naming the value and the range.
bool parse_unsigned(const std::string& option, const std::string& text, std::uint32_t max,
                    std::uint32_t& value, std::string& error);

// Three comma-separated values: ratios (decimal, rounded to the nearest raw value) or raw values.
bool parse_ratios(const std::string& option, const std::string& text,
                  std::array<std::uint16_t, 3>& raw, std::string& error);
bool parse_raw_ratios(const std::string& option, const std::string& text,
                      std::array<std::uint16_t, 3>& raw, std::string& error);

// Whether the `index`th comma-separated decimal ratio of `text` is above zero (for the warning
// about a ratio too small for its raw field).
bool ratio_is_positive(const std::string& text, std::size_t index);

// A share, "3%" or a fraction such as 0.03, as --tolerance and the --against bounds take it. A
// bare number above 1 is refused, naming the percentage it likely meant. On failure sets `error`
// to "--tolerance: ...".
bool parse_tolerance(const std::string& text, double& value, std::string& error);

// The median of `values` (0 for none): of an even count, the mean of the two middle ones. In
// linear time, so that a million modules wait for no sort.
double median(std::vector<double> values);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_NUMBERS_H
