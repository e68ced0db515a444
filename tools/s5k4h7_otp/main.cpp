// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// s5k4h7-otp: the verbs' registration and main, which checks what was printed.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "help.h"
#include "tool.h"

namespace {

// Help and version text through stdio, like every other output, so that main's check of the
// final flush sees a failed write with its reason.
int print_exit(const CLI::App& app, const CLI::Error& e) {
    std::ostringstream out, err;
    const int status = app.exit(e, out, err);
    (void)std::fputs(out.str().c_str(), stdout);
    (void)std::fputs(err.str().c_str(), stderr);
    return status;
}

int run(int argc, char** argv) {
    CLI::App app{
            "Decode, explain and create the OTP images of S5K4H7 camera modules, judge whole lots "
            "of them, and keep their history.",
            "s5k4h7-otp"};
    app.require_subcommand(1);
    // Set before the verbs are added: each verb takes its own copy of the command's formatter.
    app.formatter(std::make_shared<s5k4h7_otp::HelpFormatter>());
    // One word for the verbs everywhere: the errors say verb, and so does the help.
    app.get_formatter()->label("SUBCOMMAND", "VERB");
    app.get_formatter()->label("SUBCOMMANDS", "VERBS");
    app.set_version_flag("--version", std::string("s5k4h7-otp ") + s5k4h7_otp::kVersion);
    app.footer(s5k4h7_otp::exit_status_help(nullptr) +
               "\nRun 's5k4h7-otp VERB --help' for the options of a verb.\n");
    int status = s5k4h7_otp::kExitOk;
    s5k4h7_otp::add_decode_command(app, &status);
    s5k4h7_otp::add_pages_command(app, &status);
    s5k4h7_otp::add_create_command(app, &status);
    s5k4h7_otp::add_lot_command(app, &status);
    s5k4h7_otp::add_history_command(app, &status);
    for (CLI::App* verb : app.get_subcommands([](const CLI::App*) { return true; }))
        verb->group("Verbs");
    // CLI11 would call an unknown verb a stray argument; name it for what it is.
    if (argc > 1 && argv[1][0] != '-') {
        const auto verbs = app.get_subcommands([](const CLI::App*) { return true; });
        const bool known = std::any_of(verbs.begin(), verbs.end(),
                                       [&](const CLI::App* v) { return v->get_name() == argv[1]; });
        if (!known)
            return s5k4h7_otp::fail(std::string("unknown verb '") + argv[1] +
                                    "' (try 's5k4h7-otp --help')");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return print_exit(app, e);
    } catch (const CLI::CallForAllHelp& e) {
        return print_exit(app, e);
    } catch (const CLI::CallForVersion& e) {
        return print_exit(app, e);
    } catch (const CLI::ParseError& e) {
        // The options are listed under each verb's own help: send people there.
        std::string verb;
        for (const CLI::App* v : app.get_subcommands())
            if (v != nullptr) verb = v->get_name();
        if (verb.empty() && argc > 1 && argv[1][0] != '-') verb = argv[1];
        std::string what = e.what();
        return s5k4h7_otp::fail(what + " (try 's5k4h7-otp " + (verb.empty() ? "" : verb + " ") +
                                "--help')");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int status;
    // CLI11 reports through exceptions; none may leave main as an abort.
    try {
        status = run(argc, argv);
    } catch (const std::exception& e) {
        status = s5k4h7_otp::fail(e.what());
    }
    // What was printed is the result: a full disk or a closed pipe must not pass for success.
    // The close is checked too, since some file systems report a failed write only then.
    errno = 0;
    const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    const int writeErrno = errno;
    // A verb that already failed on its output said so in its own line; one line is enough.
    if ((std::fclose(stdout) != 0 || !written) && status != s5k4h7_otp::kExitError)
        return s5k4h7_otp::fail(std::string("standard output: ") +
                                std::strerror(written ? errno : writeErrno));
    return written ? status : s5k4h7_otp::kExitError;
}
