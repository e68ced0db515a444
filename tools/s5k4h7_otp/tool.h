// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The verbs of s5k4h7-otp and what they share.

#ifndef S5K4H7_OTP_TOOL_H
#define S5K4H7_OTP_TOOL_H

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host_harness.h"
#include "input/input.h"

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace s5k4h7_otp {

// Exit statuses, the same for every verb.
constexpr int kExitOk = 0;        // decode: every record was filled
constexpr int kExitRejected = 1;  // decode: the library rejected at least one buffer
constexpr int kExitError = 2;     // usage, file and value errors (lot: also a module that failed)
constexpr int kExitDrift = 3;     // lot: the lot failed a criterion of its own (drift among them)

// The exit statuses as --help states them.
// The exit statuses and what each means: for `verb`, or for every verb (nullptr), from one
// table.
std::string exit_status_help(const char* verb);

// Prints "s5k4h7-otp: message" on stderr and returns kExitError.
int fail(const std::string& message);

// The project's version, as --version prints it and every JSON document carries it.
extern const char* const kVersion;

// The folder the tool's executable is in.
std::string tool_folder();
// A file the tool brings: beside it in a build folder, or after an install in `folder` of the
// prefix (lib/, share/s5k4h7-otp/), the bin/ the tool is in being beside it.
std::string beside_or_installed(const std::string& name, const std::string& folder);
// The shared object the tool loads when --lib is not given: the one beside the executable, or
// after an install the one in the prefix's lib/.
std::string default_library_path();

// The library --lib names (or the default beside the tool when it is not given), as a path that
// dlopen takes as a file, never as a name to look up; checked with check_library_file. Sets
// `error` and returns false for an empty --lib or a library of another machine.
bool library_to_load(const std::string& lib, bool given, std::string& path, std::string& error);

// Loads the plug-in at `path` and checks that it works as one: it loads, and its entry point
// hands back a routine (a null one would crash the host at its first call). On failure returns
// null with `error` naming the library.
std::unique_ptr<host_harness::LoadedLibrary> load_plugin(const std::string& path,
                                                         std::string& error);

// Checks that `path` can be a plug-in for this build of the tool before it is loaded: a library
// of another ELF class or machine (the 32-bit ARM build, on an x86-64 host) gets a line that says
// so and how to run the tool's ARM build instead.
bool check_library_file(const std::string& path, std::string& error);

// --format and --endian, shared by the verbs that read images.
void add_format_option(CLI::App& command, InputFormat* format);
// --lib, shared by the verbs that load the plug-in.
CLI::Option* add_library_option(CLI::App& command, std::string* library);

// Checks of a numeric option's text whose refusal says, in words, what it takes: "a whole
// number of WHAT from LO to HI is expected, not 'x'"; "a number (WHAT) is expected, not 'x'".
// Refuses an empty value: a script that passes an unset variable must not lose what it asked
// for (a gate, an output) in silence.
CLI::Validator non_empty();
CLI::Validator whole_number(const std::string& what, unsigned long long lo, unsigned long long hi,
                            const std::string& name = "N");
CLI::Validator decimal_number(const std::string& what, const std::string& name);

// A file name in a JSON document: "file" as text (bytes that are not UTF-8 become U+FFFD) and,
// only for such a name, "file_bytes": the exact name in hex.
void add_file_name(nlohmann::json& object, const std::string& name);
// The document as text, with "version" added; never throws on a name that is not UTF-8.
std::string json_text(nlohmann::json document);

// Each verb adds its subcommand and sets `*status` when it has run.
void add_decode_command(CLI::App& app, int* status);
void add_pages_command(CLI::App& app, int* status);
void add_create_command(CLI::App& app, int* status);
void add_lot_command(CLI::App& app, int* status);
void add_history_command(CLI::App& app, int* status);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_TOOL_H
