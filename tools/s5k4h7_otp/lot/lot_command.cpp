// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The lot verb's command line: its options in the order --help lists them, a group a function.

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "lot/lot_options.h"
#include "lot/lot_workers.h"
#include "numbers.h"
#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// The inputs and the rows.
void add_row_options(CLI::App* c, LotOptions* options) {
    // CLI11 only stores the list here, and no path is opened yet. `required()` turns a missing
    // PATH into a command-line error, so the callback that starts the lot cannot run without one.
    c->add_option("PATH", options->paths,
                  "An image file, a folder (walked recursively, in name order), an archive (zip, "
                  "tar and its compressed forms, 7z: read member by member, never unpacked), or "
                  "'-' for a list of paths on stdin")
            ->required();
    c->add_option("--csv", options->csv,
                  "Write a row per module to FILE as CSV ('-': stdout; a device or FIFO is "
                  "written through, a file replaced when the lot is complete)")
            ->option_text("FILE")
            ->check(non_empty());
    c->add_option("--jsonl", options->jsonl,
                  "Write a row per module to FILE as JSON lines ('-': stdout)")
            ->option_text("FILE")
            ->check(non_empty());
    c->add_flag("--json", options->json, "Print the summary as a JSON document");
}

// The lot's acceptance criteria of its own.
void add_criteria_options(CLI::App* c, LotOptions* options) {
    // The criteria are kept as the text that was typed, and read_criteria turns them into numbers
    // later. An empty text means "not given" there, so an empty argument has to be refused at this
    // point: if taken, it would drop the criterion without a word.
    c->add_option("--tolerance", options->criteria.tolerance,
                  "List the modules whose unit ratio strays from its golden ratio by more than T: "
                  "a percentage (3%) or a fraction (0.03); the capability of each golden line is "
                  "measured against golden ± T")
            ->option_text("T")
            ->check(non_empty());
    // The two sources are merged key by key, not one replacing the other. With a file holding
    // min_yield 95% and min_cpk 1.33 and `--min-cpk 1.67` beside it, the lot is held to 95% and
    // 1.67.
    c->add_option("--criteria", options->criteria.file,
                  "Read the lot's acceptance criteria from FILE, a JSON object such as "
                  "{\"tolerance\": \"3%\", \"min_yield\": \"95%\", \"min_cpk\": 1.33}: the "
                  "options' names with '_' for '-'; an option given beside it wins, an unknown "
                  "key is an error")
            ->option_text("FILE")
            ->check(non_empty());
    // A yield equal to SHARE passes and only one below it fails: 94 filled of 100 modules fail a
    // bound of 95%, 96 of 100 meet it.
    c->add_option("--min-yield", options->criteria.minYield,
                  "Fail the lot (exit 3) when fewer than SHARE of its modules are filled (95% or "
                  "0.95)")
            ->option_text("SHARE")
            ->check(non_empty());
    // The share is taken of the filled modules, not of the whole lot: 3 outside among 60 filled
    // are 5%, however many modules were rejected beside them. Without a tolerance, from an option
    // or the file, read_criteria refuses this bound and --min-cpk.
    c->add_option("--max-outliers", options->criteria.maxOutliers,
                  "Fail the lot when more than SHARE of its accepted modules lie outside "
                  "--tolerance")
            ->option_text("SHARE")
            ->check(non_empty());
    c->add_option("--min-cpk", options->criteria.minCpk,
                  "Fail the lot when the Cpk of a golden line's unit ratio against golden ± "
                  "--tolerance is below X (1.33, or 1.67), or cannot be computed")
            ->option_text("X")
            ->check(non_empty());
    // This bound applies even when the option is left out: it is then 0, and a single unreadable
    // file fails the lot.
    c->add_option("--max-unreadable", options->criteria.maxUnreadable,
                  "Files that cannot be read that a lot may hold and still pass (default 0)")
            ->option_text("N")
            ->check(non_empty());
}

// The modules to tune white balance on, and to check a tuning on.
void add_tuning_options(CLI::App* c, LotOptions* options) {
    // The text of K is checked while the command line is parsed, so a bad K is refused before the
    // callback starts any work on the modules.
    c->add_option("--typical", options->typical,
                  "For each golden line (the five largest), name the K accepted modules nearest "
                  "the centre of unit R/G and B/G (their medians), in units of each ratio's "
                  "median absolute deviation: the modules to tune white balance on")
            ->option_text("K")
            ->check(whole_number("of modules", 1, 1000, "K"));
    c->add_flag("--limits", options->limits,
                "For each golden line, name the accepted modules (within --tolerance where given) "
                "farthest from the centre: the highest and lowest R/G and B/G, and the ends of "
                "the two principal axes of the line's spread: the modules to check a tuning on");
}

// The comparison with earlier lots and its gates.
void add_comparison_options(CLI::App* c, LotOptions* options) {
    c->add_option("--against", options->against,
                  "Compare the lot with earlier ones: the JSON lines or CSV a lot of this tool "
                  "wrote (repeatable; needs python3-scipy)")
            ->option_text("FILE")
            ->check(non_empty());
    // This bound and --max-yield-drop have a meaning only beside earlier lots, and read_criteria
    // refuses them when it is told that there are none. Unlike --min-yield and --max-outliers they
    // are not held to 100% at most.
    c->add_option(
             "--max-shift", options->criteria.maxShift,
             "With --against: fail the lot when a unit ratio's median moved by more than SHARE of "
             "its golden value (1% or 0.01)")
            ->option_text("SHARE")
            ->check(non_empty());
    c->add_option(
             "--max-yield-drop", options->criteria.maxYieldDrop,
             "With --against: fail the lot when the share of accepted modules dropped by more than "
             "SHARE (2% or 0.02)")
            ->option_text("SHARE")
            ->check(non_empty());
}

// --include and --exclude, whose order on the command line decides.
std::pair<CLI::Option*, CLI::Option*> add_selection_options(CLI::App* c, LotOptions* options) {
    // Both options are handed back to the caller, because the two lists they fill do not show how
    // the patterns were interleaved. The callback recovers that order by comparing these pointers
    // with the parser's own record.
    CLI::Option* include =
            c->add_option("--include", options->includes,
                          "Judge only the files in a folder or archive whose path inside the lot "
                          "matches PATTERN (a shell pattern; without a '/' it is matched against "
                          "the file's name; repeatable, the last --include or --exclude that "
                          "matches deciding)")
                    ->option_text("PATTERN")
                    ->check(non_empty());
    CLI::Option* exclude = c->add_option("--exclude", options->excludes,
                                         "Leave out the files whose path inside the lot matches "
                                         "PATTERN (as --include; repeatable)")
                                   ->option_text("PATTERN")
                                   ->check(non_empty());
    return {include, exclude};
}

// The history: where the lot is recorded, and its criteria.
CLI::Option* add_history_options(CLI::App* c, LotOptions* options) {
    c->add_option("--history", options->history,
                  "Record the lot in the history DB once it is judged (an SQLite file, made when "
                  "it is not there, or a postgresql:// URL of a server), and name each module "
                  "whose image an earlier lot of it holds (the rows' seen_in)")
            ->option_text("DB")
            ->check(non_empty());
    c->add_option("--lot-name", options->lotName,
                  "The lot's name in the history (default: its PATHs)")
            ->option_text("NAME")
            ->check(non_empty());
    c->add_flag("--force", options->force,
                "Replace a lot of the same name and the same images that the history holds "
                "(refused without it)");
    // It is listed with the history but stored with the criteria, so the criteria file can set it
    // as max_seen. read_criteria refuses it from either source when no history is in use.
    c->add_option("--max-seen", options->criteria.maxSeen,
                  "Fail the lot when more than N of its modules are in earlier lots of the "
                  "history")
            ->option_text("N")
            ->check(non_empty());
    c->add_flag("--spc", options->spc,
                "Fail the lot when it breaks a Western Electric rule on a control chart of the "
                "history (history DB --chart)");
    // The option itself is returned, not only its bound field, since the callback has to ask
    // whether it was given at all.
    CLI::Option* baseline =
            c->add_option("--baseline", options->baseline,
                          "With --spc: the charts' limits from the first K lots of the history "
                          "(default: every lot before this one)")
                    ->option_text("K")
                    ->check(whole_number("of lots", 2, 1000000000, "K"));
    return baseline;
}

// The picture and the report.
void add_drawing_options(CLI::App* c, LotOptions* options) {
    c->add_option("--plot", options->plot,
                  "Draw the lot's picture to FILE.png or FILE.svg (needs python3-matplotlib)")
            ->option_text("FILE")
            ->check(non_empty());
    c->add_option("--report", options->report,
                  "Write the lot's report to FILE.html: one self-contained page, to open offline "
                  "and send on, with the criteria, the verdict and its reasons, the statistics, "
                  "capability, the pictures and every outlier (needs python3-matplotlib)")
            ->option_text("FILE")
            ->check(non_empty());
}

// How the modules are judged.
void add_worker_options(CLI::App* c, LotOptions* options) {
    // Numbers checked on their text, so that a refusal says in words what is taken.
    c->add_option("--timeout", options->timeout,
                  "Seconds the library may take on one module before its row says 'timed out' "
                  "(default 10)")
            ->option_text("SECONDS")
            ->check(CLI::Validator(
                    [](std::string& text) -> std::string {
                        // strtod sets `end` to the first character it did not use, which is how
                        // trailing text is found: "10s" stops at the 's' and is refused, while
                        // "0.5" is used up whole.
                        char* end = nullptr;
                        const double v = std::strtod(text.c_str(), &end);
                        // An empty text is tested by itself, as strtod leaves `end` on its
                        // terminator and it would look fully read. The range is written as a
                        // negated "inside" test because "nan" is a number to strtod and fails both
                        // comparisons: `v <= 0 || v > 86400` would let it through. "1e5" reads as
                        // 100000 and is refused as more than a day.
                        if (text.empty() || *end != '\0' || !(v > 0 && v <= 86400))
                            return "a number of seconds above 0 and at most 86400 (a day) is "
                                   "expected, not '" +
                                   printable(text) + "'";
                        // For a CLI11 validator an empty string means the value is accepted, and
                        // any other string is the error shown to the user.
                        return "";
                    },
                    "SECONDS"));
    // The default must be stored before parsing. CLI11 leaves the bound variable alone when the
    // option is absent, and the check on the next option's text is not run on this value.
    options->jobs = usable_cpus();
    c->add_option("--jobs", options->jobs,
                  "Worker processes (default: the CPUs this process may run on)")
            ->option_text("N")
            ->check(whole_number("of workers", 1, 1024));
}

}  // namespace

// Registers the verb and its options, and judges nothing itself: the work is in the callback,
// which CLI11 runs once the command line has been parsed. `status` is written only there, so it
// must point to something that outlives the parsing, and it keeps its former value when another
// verb is chosen.
void add_lot_command(CLI::App& app, int* status) {
    // The options are bound to fields of this object by address, and parsing happens after this
    // function has returned. The callback's copy of the shared pointer keeps the object alive
    // until then; a local LotOptions would leave those addresses dangling.
    auto options = std::make_shared<LotOptions>();
    CLI::App* c = app.add_subcommand(
            "lot",
            "Judge a whole lot of modules as freshly started phones would (a fresh load of the "
            "library for every module), write a row per module and summarise the lot");
    // The order of these calls is the order of the groups in the help text.
    add_row_options(c, options.get());
    add_criteria_options(c, options.get());
    add_tuning_options(c, options.get());
    add_comparison_options(c, options.get());
    const std::pair<CLI::Option*, CLI::Option*> patterns = add_selection_options(c, options.get());
    CLI::Option* include = patterns.first;
    CLI::Option* exclude = patterns.second;
    CLI::Option* baseline = add_history_options(c, options.get());
    add_drawing_options(c, options.get());
    add_worker_options(c, options.get());
    CLI::Option* lib = add_library_option(*c, &options->library);
    add_format_option(*c, &options->format);
    c->footer(exit_status_help("lot"));
    // The option pointers and `c` are captured as plain pointers, since the application owns them
    // and holds this callback too. `options` has to be captured by value to keep its object alive.
    c->callback([c, options, status, lib, include, exclude, baseline] {
        // The count tells an option that was given from a default left in place, which the stored
        // value cannot do when the two are equal.
        options->libraryGiven = lib->count() > 0;
        options->baselineGiven = baseline->count() > 0;
        // In the order of the command line: the last pattern that matches decides.
        std::size_t included = 0, excluded = 0;
        // parse_order() names an option again for each value it took, so the nth mention of
        // --include belongs to includes[n]. With `--include 'a*' --exclude '*.bin' --include
        // 'a1.bin'` the selection receives a*, then *.bin as an exclusion, then a1.bin, and a1.bin
        // is judged although *.bin matches it.
        for (const CLI::Option* o : c->parse_order()) {
            // Each list has its own counter, and the bound keeps an index inside its list even if
            // the parser names the option more often than it stored a pattern. Options of other
            // kinds fall through both tests.
            if (o == include && included < options->includes.size())
                options->selection.add(true, options->includes[included++]);
            else if (o == exclude && excluded < options->excludes.size())
                options->selection.add(false, options->excludes[excluded++]);
        }
        *status = run_lot(*options);
    });
}

}  // namespace s5k4h7_otp
