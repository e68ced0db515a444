// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// history: the lots a history holds, and their control charts.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>

#include "history/history.h"
#include "lot/lot_scripts.h"
#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// Adds the `history` subcommand and runs it. add_history_command() binds the command line to one
// shared set of options, and its callback hands them to run_history() and stores the exit status.
// run_history() checks the options, opens the history, and gathers lots and charts into a single
// JSON document. That document feeds the text or JSON output, and then draw_charts(), which passes
// it to a Python script.
struct HistoryOptions {
    std::string where, plot;
    bool chart = false, json = false;
    std::size_t baseline = 0;
    bool baselineGiven = false;
};

// The charts drawn by matplotlib through history_plot.py beside the tool, put in place whole.
bool draw_charts(const nlohmann::json& charts, const std::string& path, std::string& error) {
    const std::string script = script_path("history_plot.py");
    OutputFile picture;
    if (!picture.open(path, error)) {
        error = "--plot: " + error;
        return false;
    }
    const int data = scratch_file(), err = scratch_file();
    // With the `replace` handler, a name that is not valid UTF-8 gets replacement characters; the
    // default handler would throw.
    const std::string text = charts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (data < 0 || err < 0 || !write_all(data, text.data(), text.size())) {
        error = "--plot: cannot write its data in TMPDIR";
        return false;
    }
    // The script is told its descriptors by number, the data first and the picture second, in the
    // order of the list after them. The format is the path's last three characters: "trend.svg"
    // gives "svg".
    const int status = run_script(
            script,
            {std::to_string(kDataFd), std::to_string(kDataFd + 1), path.substr(path.size() - 3)},
            {data, picture.fd()}, STDOUT_FILENO, err, {picture.fd()});
    // Taken before the scratch file is closed, for use in the refusal below.
    const std::string cause = last_line(err);
    (void)close(data);
    (void)close(err);
    // A negative status is no wait status, so it has to be sorted out before the WIFEXITED macros
    // decode it.
    if (status < 0) {
        error = "--plot: interrupted; the picture was not written";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Exit status 3 is the script's sign that Python or matplotlib is missing. Any other
        // failure shows the last line of its errors, or "drawing failed" if it left none.
        error = WIFEXITED(status) && WEXITSTATUS(status) == 3
                        ? "--plot: python3 with matplotlib is needed (Debian's python3-matplotlib)"
                        : "--plot: " + printable(path, 200) + ": " +
                                  (cause.empty() ? std::string("drawing failed") : cause);
        return false;
    }
    (void)lseek(picture.fd(), 0, SEEK_END);
    // Reached only after the script has exited with 0, so a failed drawing is never committed to
    // the path.
    if (!picture.commit(error)) {
        error = "--plot: " + error;
        return false;
    }
    return true;
}

int run_history(const HistoryOptions& options) {
    std::string error;
    // Faults in the options are reported before the history is opened, as opening one can also
    // create it.
    if (const std::string why = picture_fault("--plot", options.plot); !why.empty())
        return fail(why);
    // With both options given but no --chart, the message names --baseline.
    if ((options.baselineGiven || !options.plot.empty()) && !options.chart)
        return fail(std::string(options.baselineGiven ? "--baseline" : "--plot") +
                    ": a part of --chart");
    install_interrupt_trap();
    History history;
    if (!history.open(options.where, error)) return fail(error);
    nlohmann::json doc;
    if (!history.lots(doc["lots"], error)) return fail(error);
    if (options.chart) {
        nlohmann::json charts;
        // Without --baseline an empty optional is passed, not the field's 0, so that chart() takes
        // every lot before the newest.
        if (!history.chart(options.baselineGiven ? std::optional<std::size_t>(options.baseline)
                                                 : std::nullopt,
                           charts, error))
            return fail(error);
        doc["charts"] = charts["charts"];
    }
    if (options.json) {
        std::printf("%s\n", json_text(doc).c_str());
    } else {
        print_lots(doc["lots"]);
        if (options.chart) print_charts(doc);
    }
    // The printf results are not checked, so a full disk or a closed output shows up here and
    // turns into a failing exit status.
    if (std::fflush(stdout) != 0) return fail("stdout: cannot be written");
    // Drawn last: the listing is already out if the drawing fails, though the exit status then
    // tells of the failure.
    if (!options.plot.empty() && !draw_charts(doc, options.plot, error)) return fail(error);
    return kExitOk;
}

}  // namespace

void add_history_command(CLI::App& app, int* status) {
    // Shared with the callback, which runs during parsing, after this function has returned;
    // locals would be gone by then. `status` must likewise outlive the parsing.
    auto options = std::make_shared<HistoryOptions>();
    CLI::App* c = app.add_subcommand(
            "history",
            "List the lots a history holds (lot --history DB), and chart them: an individuals "
            "chart of each golden line's median and spread per ratio, lot after lot, with the "
            "Western Electric rules marked on the lots that break them");
    c->add_option("DB", options->where,
                  "The history: an SQLite file, or a postgresql:// URL of a server (its password "
                  "from PGPASSWORD or ~/.pgpass, never printed)")
            ->required()
            ->check(non_empty());
    c->add_flag("--chart", options->chart, "Give the control charts");
    CLI::Option* baseline =
            c->add_option("--baseline", options->baseline,
                          "Take the charts' centre lines and limits from the first K lots "
                          "(default: every lot before the newest)")
                    ->option_text("K")
                    ->check(whole_number("of lots", 2, 1000000000, "K"));
    c->add_flag("--json", options->json, "Print a JSON document");
    c->add_option("--plot", options->plot,
                  "Draw the charts to FILE.png or FILE.svg (needs python3-matplotlib)")
            ->option_text("FILE")
            ->check(non_empty());
    c->footer(exit_status_help("history"));
    c->callback([options, status, baseline] {
        // The count tells a given --baseline from the field's default.
        options->baselineGiven = baseline->count() > 0;
        *status = run_history(*options);
    });
}

}  // namespace s5k4h7_otp
