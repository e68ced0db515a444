// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// s5k4h7-otp: decode, explain and create S5K4H7 OTP images off the device.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdio>

#include "tool.h"

namespace otp_tool {

// Turns a command line into one verb's run and its exit status. run registers the verbs with
// CLI11, each holding a pointer to run's local status; parsing then calls the chosen verb's
// callback, which stores its result there for run to return. Usage errors and stray exceptions
// both go through fail, so they share its stderr prefix and status 2.
const char* const kExitStatusHelp =
        "Exit status:\n"
        "  0  success (decode: every record was filled)\n"
        "  1  decode: the library rejected at least one buffer\n"
        "  2  usage, file or value error; nothing was written\n";

int fail(const std::string& message) {
    (void)std::fprintf(stderr, "s5k4h7-otp: %s\n", message.c_str());
    return kExitError;
}

// readlink adds no terminating zero, so the path is built from the length it returns.
// /opt/otp/s5k4h7-otp gives the folder /opt/otp; if the link cannot be read, the folder stays ".",
// the current one.
std::string default_library_path() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (n > 0) {
        const std::string path(exe, static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) dir = path.substr(0, slash);
    }
    return dir + "/com.zanthe.eeprom.kolvar_s5k4h7_otp.so";
}

}  // namespace otp_tool

namespace {

int run(int argc, char** argv) {
    CLI::App app{"Decode, explain and create the OTP images of S5K4H7 camera modules.",
                 "s5k4h7-otp"};
    app.require_subcommand(1);
    app.footer(std::string(otp_tool::kExitStatusHelp) +
               "\nRun 's5k4h7-otp VERB --help' for the options of a verb.\n");
    int status = otp_tool::kExitOk;
    otp_tool::add_decode_command(app, &status);
    otp_tool::add_pages_command(app, &status);
    otp_tool::add_create_command(app, &status);
    // CLI11 would call an unknown verb a stray argument; name it for what it is.
    if (argc > 1 && argv[1][0] != '-') {
        // The filter makes get_subcommands list the registered verbs; without one it returns just
        // those already parsed, none at this point.
        const auto verbs = app.get_subcommands([](const CLI::App*) { return true; });
        const bool known = std::any_of(verbs.begin(), verbs.end(),
                                       [&](const CLI::App* v) { return v->get_name() == argv[1]; });
        if (!known)
            return otp_tool::fail(std::string("unknown verb '") + argv[1] +
                                  "' (try 's5k4h7-otp --help')");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help requests are ParseErrors too, so they have to be caught first; exit prints the help
        // and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        return otp_tool::fail(what + " (try 's5k4h7-otp --help')");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // CLI11 reports through exceptions; none may leave main as an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return otp_tool::fail(e.what());
    }
}
