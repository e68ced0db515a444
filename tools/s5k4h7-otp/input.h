// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Reading OTP images: raw binary, or the hex text dumps engineers paste from logs and dump tools.

#ifndef S5K4H7_OTP_TOOL_INPUT_H
#define S5K4H7_OTP_TOOL_INPUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace otp_tool {

enum class InputFormat { kAuto, kRaw, kHex };

struct InputImage {
    std::string name;  // the path as given, or "-" for standard input
    std::vector<std::uint8_t> bytes;
    bool fromHex = false;
};

// Reads `path` ("-" is standard input) whole. On failure returns false and sets `error` to a
// one-line message that names the file (and, for a hex dump, the first offending line).
bool read_input(const std::string& path, InputFormat format, InputImage& image, std::string& error);

// The same decision and parsing on bytes already read; exposed for the tests.
bool looks_like_hex_dump(const std::vector<std::uint8_t>& bytes);
bool parse_hex_dump(const std::string& name, const std::vector<std::uint8_t>& text,
                    std::vector<std::uint8_t>& out, std::string& error);

}  // namespace otp_tool

#endif  // S5K4H7_OTP_TOOL_INPUT_H
