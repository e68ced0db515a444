// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Reading OTP images: raw binary, or the hex text dumps engineers paste from logs and dump tools.

#ifndef S5K4H7_OTP_TOOL_INPUT_H
#define S5K4H7_OTP_TOOL_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace otp_tool {

enum class InputFormat { kAuto, kRaw, kHex };

// Far more than an 850-byte image or any of its dumps (a few KiB); a larger input is refused
// before more of it is read, so that /dev/zero or a wrong file cannot fill the memory.
constexpr std::size_t kMaxInputBytes = std::size_t{64} * 1024;

// The dump forms read, as the refusal of any other text names them.
extern const char* const kDumpForms;

struct InputImage {
    std::string name;  // the path as given, or "-" for standard input
    std::vector<std::uint8_t> bytes;
    bool fromHex = false;
    std::string form;  // "raw", or the dump form the bytes were read from
};

// Reads `path` ("-" is standard input) whole. On failure returns false and sets `error` to a
// one-line message that names the file (and, for a hex dump, the first offending line).
bool read_input(const std::string& path, InputFormat format, InputImage& image, std::string& error);

// The same decision and parsing on bytes already read. A dump becomes exactly the bytes it
// holds: never padded, cut or guessed (a line od folded into '*' is restored only where the
// offsets say how many lines it stands for). `form` names what was recognised.
bool looks_like_hex_dump(const std::vector<std::uint8_t>& bytes);
bool parse_hex_dump(const std::string& name, const std::vector<std::uint8_t>& text,
                    std::vector<std::uint8_t>& out, std::string& form, std::string& error);

// `text` fit for an error line: control and non-ASCII bytes written as \xNN, and cut after
// `max` characters.
std::string printable(const std::string& text, std::size_t max = 40);

// Every byte of `text` as two lower-case hex digits.
std::string hex_of(const std::string& text);

}  // namespace otp_tool

#endif  // S5K4H7_OTP_TOOL_INPUT_H
