// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// What the verbs share (tool.h): the exit statuses, loading the plug-in, the common options,
// file names in JSON documents.

#include <elf.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool.h"

#include <sys/ioctl.h>

#include "help.h"

#include "output.h"

namespace s5k4h7_otp {

namespace {

// What each status means for each verb: the one table every help text is written from.
struct ExitMeaning {
    int status;
    const char* verb;
    const char* meaning;
};
// Row order matters only within one status. exit_status_help walks the statuses in its own order
// and takes the matching rows as they stand here, so the kExitDrift row prints last for lot
// although other rows of lot come earlier. A verb may have several rows for one status; the first
// carries the number and the rest line up under it.
const ExitMeaning kExitMeanings[] = {
        {kExitOk, "decode", "every record was filled"},
        {kExitRejected, "decode",
         "the library rejected at least one buffer (a result, not an error)"},
        {kExitError, "decode", "a usage, file or value error"},
        {kExitOk, "pages", "the file was read and explained (whatever the pages hold)"},
        {kExitError, "pages", "a usage, file or value error"},
        {kExitOk, "create", "the image (or the lot) was written"},
        {kExitError, "create", "a usage, file or value error, and nothing was written"},
        {kExitOk, "lot",
         "the lot passed its criteria (a rejected module is a result; with no criterion given, "
         "every file was read and the library judged every module)"},
        {kExitError, "lot",
         "a usage error, a refused --against or --criteria file, an interrupt or a write error, "
         "or a comparison with --against that could not be made (no output file is left); or, "
         "after every row was written, more files that could not be read than --max-unreadable "
         "allows (0 by default), a module the library failed on (crashed, exited, timed out), or "
         "a picture or report that could not be made"},
        {kExitOk, "history", "the history was read (and its charts drawn)"},
        {kExitError, "history",
         "a usage error, a history that cannot be opened or read (one line), or a picture that "
         "could not be drawn"},
        {kExitDrift, "lot",
         "the lot failed a criterion of its own: --min-yield, --max-outliers, --min-cpk, with "
         "--history --max-seen or a rule broken under --spc, or, with --against, a drift beyond "
         "--max-shift or --max-yield-drop or such a bound that "
         "could not be measured (no golden line in common); this wins over the faults of 2, "
         "which are named as well (every output is written)"},
};

// `text` in lines of at most `width` characters, the first after `first`, the others after
// `indent`.
std::string wrapped(const std::string& text, const std::string& first, const std::string& indent,
                    std::size_t width = 92) {
    std::string out, line = first;
    // True while the line holds only its prefix. It keeps a space from following the prefix, and
    // lets a word longer than `width` stand on a line of its own instead of first pushing out a
    // line with nothing but the indent.
    bool empty = true;
    std::size_t at = 0;
    while (at < text.size()) {
        // For the last word find gives npos, which the clamp turns into the end of the text; `at`
        // then becomes size + 1 and ends the loop.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        if (!empty && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = indent;
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
        at = end + 1;
    }
    return out + line + "\n";
}

}  // namespace

// Columns for help text: the terminal's width when stdout is one and reports at least 40, else
// COLUMNS from 40 to 1000, else 80. A terminal that reports 0 columns, or fewer than 40, falls
// through to the later choices, so callers can rely on 40 or more.
std::size_t help_width() {
    struct winsize size {};
    if (isatty(STDOUT_FILENO) != 0 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
        size.ws_col >= 40)
        return size.ws_col;
    // As ls does: COLUMNS where stdout is no terminal (the manual's maker asks for less).
    const char* columns = std::getenv("COLUMNS");
    // A value that is not a number gives 0, and one too large gives LONG_MAX; both fall outside
    // the range below and end as 80.
    const long asked = columns != nullptr ? std::strtol(columns, nullptr, 10) : 0;
    return asked >= 40 && asked <= 1000 ? static_cast<std::size_t>(asked) : 80;
}

// Unlike wrapped(), this keeps the line breaks of the text, adds no prefix and puts no newline
// after the last line. For example, "aa bb cc" at width 5 gives "aa bb", then "cc": the second
// word just fits (2 + 1 + 2 = 5), the third would make 8.
std::string wrap_text(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t start = 0;
    // `<=` rather than `<`: after a closing newline `start` equals the size, and this last pass
    // appends an empty piece and breaks, so the newline is kept. Empty text takes the same way
    // out.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end - start <= width) {  // a line that fits keeps its own spacing
            out.append(text, start, end - start);
            if (end == text.size()) break;
            out += "\n";
            start = end + 1;
            continue;
        }
        std::string line;
        std::size_t at = start;
        while (at < end) {
            // The next space may lie in a later line of the text, or not exist, so the search is
            // cut at `end`.
            const std::size_t next = std::min(text.find(' ', at), end);
            const std::string word = text.substr(at, next - at);
            // Leading spaces give empty words that leave `line` empty, so a line too long to fit
            // loses its indentation when it is folded. A single word over the width is not split.
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            at = next + 1;
        }
        out += line;
        if (end == text.size()) break;
        out += "\n";
        start = end + 1;
    }
    return out;
}

// The width left for descriptions beside the column of names, never under 20. The test comes
// before the subtraction because the values are unsigned and a narrow terminal would wrap round to
// a huge number. With 80 columns and a column_width_ of 30 the result is 48; with 50 columns it is
// 20.
std::size_t HelpFormatter::room() const {
    const std::size_t width = help_width();
    // Two more for the options of a group, which CLI11 indents by two.
    return width > column_width_ + 22 ? width - column_width_ - 2 : 20;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
    return wrap_text(CLI::Formatter::make_option_desc(option), room());
}

// The description is folded before format_help lays it out, and to room() rather than
// help_width(), because it starts to the right of the name.
std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true),
                             wrap_text(sub->get_description(), room()), column_width_);
    return out.str();
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    return wrap_text(CLI::Formatter::make_description(app), help_width());
}

// The footer starts at the left edge, so it gets the full width. Lines that already fit, such as
// aligned ones from exit_status_help, pass through wrap_text unchanged.
std::string HelpFormatter::make_footer(const CLI::App* app) const {
    return wrap_text(CLI::Formatter::make_footer(app), help_width());
}

std::string exit_status_help(const char* verb) {
    std::string text = "Exit status:\n";
    // This list sets the order of the output and which statuses appear: a new status needs an
    // entry here as well as rows in the table.
    for (int status : {kExitOk, kExitRejected, kExitError, kExitDrift}) {
        bool first = true;
        for (const ExitMeaning& m : kExitMeanings) {
            if (m.status != status || (verb != nullptr && std::strcmp(m.verb, verb) != 0)) continue;
            // Five characters for a one-digit status, as in "  2  ". Later lines are indented by
            // that much, plus two when every verb is listed, so that the continuation stands in
            // from the "lot: " that opens each entry.
            const std::string number = "  " + std::to_string(status) + "  ";
            const std::string meaning = verb != nullptr ? std::string(m.meaning)
                                                        : std::string(m.verb) + ": " + m.meaning;
            text += wrapped(meaning, first ? number : std::string(number.size(), ' '),
                            std::string(number.size() + (verb != nullptr ? 0 : 2), ' '),
                            help_width());
            first = false;
        }
    }
    return text;
}

// The extern declaration in tool.h gives this constant external linkage; without it a const at
// namespace scope would be local to this file.
const char* const kVersion = OTP_TOOL_VERSION;

// CLI11 takes an empty string from a validator as acceptance and any other as the error to show;
// the checks below follow the same convention.
CLI::Validator non_empty() {
    return CLI::Validator(
            [](const std::string& text) {
                return text.empty() ? std::string("an empty value is not taken") : std::string();
            },
            "");
}

// The lambda runs when the command line is parsed, after this function has returned, so it
// captures copies and not references. Both bounds are included in the range.
CLI::Validator whole_number(const std::string& what, unsigned long long lo, unsigned long long hi,
                            const std::string& name) {
    return CLI::Validator(
            [what, lo, hi](std::string& text) -> std::string {
                char* end = nullptr;
                // strtoull leaves errno alone on success, so an older error would otherwise be
                // taken for an overflow.
                errno = 0;
                const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
                // Empty text has to be refused by name, since strtoull reads it as 0 with nothing
                // left over. The sign test is needed because strtoull accepts "-1" and wraps it to
                // the largest value. `*end` catches trailing characters, as in "12x", and errno a
                // number too big for the type.
                if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' ||
                    errno != 0 || v < lo || v > hi)
                    return "a whole number" + (what.empty() ? "" : " " + what) + " from " +
                           std::to_string(lo) + " to " + std::to_string(hi) +
                           " is expected, not '" + printable(text) + "'";
                return "";
            },
            name);
}

CLI::Validator decimal_number(const std::string& what, const std::string& name) {
    return CLI::Validator(
            [what](std::string& text) -> std::string {
                char* end = nullptr;
                const double v = std::strtod(text.c_str(), &end);
                // strtod also reads "inf" and "nan", and turns "1e999" into infinity; isfinite
                // refuses all three. Sign and range are not checked here, so a caller that needs
                // bounds must test them itself.
                if (text.empty() || *end != '\0' || !std::isfinite(v))
                    return "a number (" + what + ") is expected, not '" + printable(text) + "'";
                return "";
            },
            name);
}

int fail(const std::string& message) {
    (void)std::fprintf(stderr, "s5k4h7-otp: %s\n", message.c_str());
    return kExitError;
}

std::string tool_folder() {
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the count it returns. If
    // the link cannot be read, the folder is taken to be the working directory.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? folder_of(std::string(exe, static_cast<std::size_t>(n))) : ".";
}

// The file beside the tool wins over the installed one. When neither exists the path beside the
// tool is returned, so a caller gets a name to report but must not take the result as proof that
// the file is there.
std::string beside_or_installed(const std::string& name, const std::string& folder) {
    const std::string dir = tool_folder();
    const std::string beside = dir + "/" + name;
    if (access(beside.c_str(), F_OK) == 0) return beside;
    // Resolving the ".." gives a plain path: from /usr/local/bin with folder "lib" the result is
    // /usr/local/lib/name. realpath returns null on failure, in which case the unresolved form is
    // used, and otherwise a buffer that must be freed.
    char* prefix = realpath((dir + "/..").c_str(), nullptr);
    const std::string installed =
            (prefix != nullptr ? std::string(prefix) : dir + "/..") + "/" + folder + "/" + name;
    std::free(prefix);
    return access(installed.c_str(), F_OK) == 0 ? installed : beside;
}

std::string default_library_path() {
    return beside_or_installed(OTP_LIBRARY_FILE, "lib");
}

// False means a definite mismatch of class or machine. A file that cannot be opened, is too short
// or is not ELF gives true, which leaves the verdict and its wording to the loader; true is
// therefore no promise that the file loads.
bool check_library_file(const std::string& path, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return true;  // dlopen says why, in its own words
    // Zeroed because a short file may fill only part of it: the machine field then reads as 0 and
    // not as whatever was on the stack.
    unsigned char header[sizeof(Elf64_Ehdr)] = {};
    const std::size_t got = std::fread(header, 1, sizeof header, file);
    (void)std::fclose(file);
    if (got < EI_NIDENT || std::memcmp(header, ELFMAG, SELFMAG) != 0) return true;
    const bool ours64 = sizeof(void*) == 8;
    const bool file64 = header[EI_CLASS] == ELFCLASS64;
    std::uint16_t machine = 0;
    // The field follows the 16 identification bytes and the 2-byte type, hence 18. It is copied,
    // not read through a cast, as the byte array has no alignment for a 16-bit read.
    std::memcpy(&machine, header + 18, sizeof machine);  // e_machine, the same place in both
#if defined(__x86_64__)
    constexpr std::uint16_t kOurMachine = EM_X86_64;
#elif defined(__arm__)
    constexpr std::uint16_t kOurMachine = EM_ARM;
#elif defined(__aarch64__)
    constexpr std::uint16_t kOurMachine = EM_AARCH64;
#else
    constexpr std::uint16_t kOurMachine = EM_NONE;  // a machine not named above: dlopen judges
#endif
    // cppcheck-suppress knownConditionTrueFalse ; true only where no machine is named above
    if (file64 == ours64 && (machine == kOurMachine || kOurMachine == EM_NONE)) return true;
    const std::string shown = printable(path, 200);
    // The emulator and the tool's build that run a library of the other ARM machines.
    const bool arm32 = machine == EM_ARM && !file64;
    // The class must agree with the machine here too; an AArch64 file of the 32-bit class gets the
    // general message below, with no emulator suggested.
    const bool arm64 = machine == EM_AARCH64 && file64;
    const char* emulator = arm32 ? "arm" : arm64 ? "aarch64" : nullptr;
    if (emulator != nullptr) {
        const std::string arch = emulator;
        const std::string triplet = arch == "arm" ? "arm-linux-gnueabihf" : "aarch64-linux-gnu";
        const std::string build = arch == "arm" ? "armhf" : "aarch64";
        error = shown + ": " + (arch == "arm" ? "a 32-bit ARM" : "a 64-bit ARM (AArch64)") +
                " library, and this tool is built for this machine; run the tool's " + build +
                " build under qemu-" + arch + " instead: qemu-" + arch + " -L /usr/" + triplet +
                " build/" + build + "/s5k4h7-otp decode --lib " + shown + " FILE";
    } else {
        // For example, a 32-bit x86 library given to an x86-64 build is reported as ELF class
        // 32-bit, machine 3.
        error = shown + ": a library for another machine (ELF class " + (file64 ? "64" : "32") +
                "-bit, machine " + std::to_string(machine) +
                "); this tool loads libraries built for the machine it runs on";
    }
    return false;
}

bool library_to_load(const std::string& lib, bool given, std::string& path, std::string& error) {
    // `given` tells an explicit empty --lib from an absent one. Without this test an unset
    // variable in a script would quietly become the path "./".
    if (given && lib.empty()) {
        error = "--lib: an empty path names no library (leave --lib out for the default)";
        return false;
    }
    path = given ? lib : default_library_path();
    // dlopen searches the system's library folders for a name without a slash; --lib names a
    // file, so "build.so" means the one here, never a library found elsewhere under that name.
    if (path.find('/') == std::string::npos) path = "./" + path;
    return check_library_file(path, error);
}

std::unique_ptr<host_harness::LoadedLibrary> load_plugin(const std::string& path,
                                                         std::string& error) {
    auto library = std::make_unique<host_harness::LoadedLibrary>(path);
    // The load has to be checked before apis() is used. The error text is copied into `error`
    // before the return destroys the library object that supplied it.
    if (!library->ok()) {
        error = "cannot load the library: " + printable(library->error(), 300);
        return nullptr;
    }
    if (library->apis().formatWbData == nullptr) {
        error = printable(path, 200) +
                ": its GetEEPROMLibraryAPIs left formatWbData unset: not a working plug-in";
        return nullptr;
    }
    return library;
}

// The string is bound here and filled during parsing, so it must outlive the parse. The returned
// option lets the caller find out whether --lib was given, which library_to_load needs to know.
CLI::Option* add_library_option(CLI::App& command, std::string* library) {
    return command.add_option(
            "--lib", *library,
            "The shared object to load (default: the one beside this program). Its "
            "code runs "
            "inside this tool and its worker processes, constructors included, with "
            "your rights: "
            "name only a library you trust");
}

// `format` is written during parsing, so it must still exist then; the validators hold their own
// copies of the names.
void add_format_option(CLI::App& command, InputFormat* format) {
    const std::vector<std::string> names = dump_form_names();
    std::string list;  // the forms alone: auto, raw and hex are named before them
    for (const std::string& name : names)
        if (name != "auto" && name != "raw" && name != "hex")
            list += (list.empty() ? "" : ", ") + name;
    command.add_option("--format", format->form,
                       "Input format: auto (default: text is read as a dump of the form its "
                       "lines show, anything else as raw), raw, hex (a dump of any form), or "
                       "one form: " +
                               list)
            ->check(CLI::Validator(
                    [names, list](const std::string& text) {
                        // The check uses the full set of names, so auto, raw and hex pass although
                        // `list` leaves them out; the message puts them back in front.
                        if (std::find(names.begin(), names.end(), text) != names.end())
                            return std::string();
                        return "'" + printable(text) + "' is not one of auto, raw, hex, " + list;
                    },
                    ""))
            ->option_text("FORMAT");
    command.add_option_function<std::string>(
                   "--endian",
                   [format](const std::string& text) {
                       // CLI11 validates before it calls this, so text other than "little" can
                       // only be "big". Without --endian it is not called and format->endian keeps
                       // its earlier value.
                       format->endian = text == "little" ? Endian::kLittle : Endian::kBig;
                   },
                   "The byte order of a dump of 16-, 32- or 64-bit words (od -x, od -t x2, "
                   "hexdump, xxd -e), which the dump does not say: little (what they write on "
                   "x86 and ARM) or big. Without it such a dump is refused")
            ->check(CLI::Validator(
                    [](const std::string& text) {
                        if (text == "little" || text == "big") return std::string();
                        return "'" + printable(text) + "' is not one of little, big";
                    },
                    ""))
            ->option_text("little|big");
}

void add_file_name(nlohmann::json& object, const std::string& name) {
    object["file"] = utf8_text(name);
    // Two different names can turn into the same text once bad bytes are replaced; the hex keeps
    // them apart.
    if (!valid_utf8(name)) object["file_bytes"] = hex_of(name);
}

// The document is taken by value, so the version goes into this copy, replacing one already there,
// and a caller's own object stays as it was.
std::string json_text(nlohmann::json document) {
    document["version"] = kVersion;
    // Two-space indentation, with characters beyond ASCII written as they are. The replace handler
    // matters: by default dump throws on a string that is not valid UTF-8.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace s5k4h7_otp
