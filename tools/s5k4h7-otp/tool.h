// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The verbs of s5k4h7-otp and what they share.

#ifndef S5K4H7_OTP_TOOL_H
#define S5K4H7_OTP_TOOL_H

#include <string>

#include "input.h"

namespace CLI {
class App;
}

namespace otp_tool {

// Exit statuses, the same for every verb.
constexpr int kExitOk = 0;        // decode: every record was filled
constexpr int kExitRejected = 1;  // decode: the library rejected at least one buffer
constexpr int kExitError = 2;     // usage, file and value errors; nothing was written

// The exit statuses as --help states them.
extern const char* const kExitStatusHelp;

// Prints "s5k4h7-otp: message" on stderr and returns kExitError.
int fail(const std::string& message);

// The shared object the tool loads when --lib is not given: the one beside the executable.
std::string default_library_path();

// --format, shared by the verbs that read images.
void add_format_option(CLI::App& command, InputFormat* format);

// Each verb adds its subcommand and sets `*status` when it has run.
void add_decode_command(CLI::App& app, int* status);
void add_pages_command(CLI::App& app, int* status);
void add_create_command(CLI::App& app, int* status);

}  // namespace otp_tool

#endif  // S5K4H7_OTP_TOOL_H
