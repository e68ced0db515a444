// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// lot: judges a whole lot of modules as freshly started phones would (a fresh load of the real
// shared object for every module, in a worker process), writes a row per module, and summarises
// the lot. The rows (lot_row), the workers (lot_workers), the outputs (output), the summary
// (lot_summary) and the picture (lot_plot) each have a file of their own.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "history/history.h"
#include "input/input.h"
#include "lot/lot_archive.h"
#include "lot/lot_compare.h"
#include "lot/lot_criteria.h"
#include "lot/lot_earlier.h"
#include "lot/lot_judge.h"
#include "lot/lot_options.h"
#include "lot/lot_outputs.h"
#include "lot/lot_plot.h"
#include "lot/lot_row.h"
#include "lot/lot_seen.h"
#include "lot/lot_select.h"
#include "lot/lot_summary.h"
#include "lot/lot_walk.h"
#include "lot/lot_workers.h"
#include "numbers.h"
#include "output.h"
#include "progress.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

constexpr std::size_t kNamedUnreadable = 5;        // on stderr
constexpr std::size_t kReportedUnreadable = 1000;  // in the report

std::string now_utc_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[32];
    if (gmtime_r(&now, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        return "";
    return text;
}

// The library's file as a report names it: its path and the SHA-256 of its bytes, since the
// shared object carries no version of its own.
std::string library_sha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    return in.bad() ? "" : sha256_of(bytes);
}

// Every option checked, and every earlier lot read whole, before anything is started.
bool check_options(const LotOptions& options, Criteria& criteria, std::string& error) {
    if (!read_criteria(options.criteria, !options.against.empty(), !options.history.empty(),
                       criteria, error))
        return false;
    if (options.history.empty())
        for (const auto& [given, option] :
             {std::pair{!options.lotName.empty(), "--lot-name"},
              std::pair{options.force, "--force"}, std::pair{options.spc, "--spc"},
              std::pair{options.baselineGiven, "--baseline"}})
            if (given) {
                error = std::string(option) + ": a part of --history";
                return false;
            }
    if (options.baselineGiven && !options.spc) {
        error = "--baseline: a part of --spc";
        return false;
    }
    // Read whole now: a fault in an earlier lot is found before the lot's minutes, not after.
    if (!std::all_of(options.against.begin(), options.against.end(),
                     [&error](const std::string& old) { return check_earlier_lot(old, error); }))
        return false;
    if (!options.report.empty() && !ends_with(options.report, ".html"))
        error = "--report: '" + printable(options.report) + "' must end in .html";
    else if (const std::string why = folder_fault(options.report); !why.empty())
        error = "--report " + printable(options.report, 200) + ": " + why;
    if (!error.empty()) return false;
    error = picture_fault("--plot", options.plot);
    if (!error.empty()) return false;
    if (const std::string why = folder_fault(options.plot); !why.empty())
        // Found now, as a --csv there is: not after every module was judged.
        error = "--plot " + printable(options.plot, 200) + ": " + why;
    else if (std::count(options.paths.begin(), options.paths.end(), "-") > 1)
        error = "standard input ('-') can be read only once";
    else if (options.csv == "-" && options.jsonl == "-")
        error = "only one of --csv and --jsonl can be standard output";
    return error.empty();
}

// The inputs as a list: a path list on stdin is read whole first, so that the outputs can be
// checked against every path before any module is judged.
std::vector<std::string> list_inputs(const std::vector<std::string>& paths) {
    std::vector<std::string> inputs;
    for (const std::string& path : paths) {
        if (path != "-") {
            inputs.push_back(path);
            continue;
        }
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t n;
        while ((n = getline(&line, &capacity, stdin)) > 0) {
            std::string p(line, static_cast<std::size_t>(n));
            while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
            if (!p.empty()) inputs.push_back(std::move(p));
        }
        std::free(line);
    }
    return inputs;
}

// Hands one listed entry to the pool: a row of its own where it cannot be read, nothing where
// it is an output of this or an earlier run, its members where it is an archive.
bool judge_entry(const Entry& e, int openError, WorkerPool& pool, const WorkerPool::Done& done,
                 const std::vector<FileIdentity>& leftOut, const std::set<std::string>& named,
                 Selection& selection, std::map<std::string, std::size_t>& leftOutKinds,
                 Progress& progress) {
    if (g_interrupted) return false;
    if (openError != 0)  // a path that is not there, a folder that cannot be opened
        return pool.submit_row(
                unreadable_row(e.path, printable(e.path, 200) + ": " +
                                               (openError == EACCES ? "permission denied: the "
                                                                      "folder cannot be read"
                                                                    : std::strerror(openError))),
                done);
    if (std::any_of(leftOut.begin(), leftOut.end(),
                    [&e](const FileIdentity& id) { return entry_is(e, id); }))
        return true;
    if (const char* kind = own_output_kind(e.path)) {
        (void)std::fprintf(stderr, "s5k4h7-otp: left out %s: %s written by this tool\n",
                           printable(e.path, 200).c_str(), kind);
        ++leftOutKinds["outputs of this tool"];
        return true;
    }
    // A file named on the command line is known as an archive by its contents, one in a folder
    // by its name: the main process reads no module of a folder. The patterns choose among the
    // files in a folder and the members of an archive; a file named on the command line is
    // judged, and an archive is opened, as asked.
    const auto chosen = [&](std::string_view inside) {
        if (selection.takes(inside)) return true;
        ++leftOutKinds[Selection::kLeftOut];
        return false;
    };
    if (!is_archive(e.path) &&
        !(e.type == DT_REG && named.count(e.path) > 0 && holds_archive(e.path))) {
        if (named.count(e.path) == 0 && !chosen(std::string_view(e.path).substr(e.inside)))
            return true;
        return pool.submit(e.path, e.type == DT_REG, done);
    }
    const std::size_t inside = e.path.size() + 1;  // after "ARCHIVE:"
    progress.unknown_total();                      // its members are counted as they come

    // Read in place, member by member; a member the archive cannot give is a row.
    std::string archiveError;
    const bool went = read_archive(
            e.path,
            [&](std::string name, std::string bytes) {
                if (!chosen(std::string_view(name).substr(inside))) return !g_interrupted;
                return !g_interrupted && pool.submit_bytes(std::move(name), std::move(bytes), done);
            },
            [&](std::string name, const std::string& why) {
                if (!chosen(std::string_view(name).substr(inside))) return true;
                std::string detail = printable(name, 200) + ": " + why;
                return pool.submit_row(unreadable_row(std::move(name), detail), done);
            },
            [&](const char* kind) { ++leftOutKinds[kind]; }, archiveError);
    if (archiveError.empty()) return went;
    return pool.submit_row(unreadable_row(e.path, archiveError), done);
}

// Every fault is named whatever else holds. A criterion of the lot that failed (drift among
// them) decides the status over a file that could not be read, so that a pipeline gating on 3
// sees it; files beyond --max-unreadable, a module the library failed on, or an output that
// could not be made, give 2.
int lot_status(const Summary& summary, const nlohmann::json& doc,
               const std::vector<std::string>& unreadable, std::size_t ownFaults,
               const std::string& drawError) {
    const auto counted = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (!drawError.empty()) (void)fail(drawError);
    const std::size_t named = std::min(unreadable.size(), kNamedUnreadable);
    for (std::size_t i = 0; i < named; ++i)
        (void)std::fprintf(stderr, "s5k4h7-otp: unreadable: %s\n", unreadable[i].c_str());
    if (summary.unreadable() > named)
        (void)std::fprintf(stderr, "s5k4h7-otp: ... and %zu more unreadable (their rows say why)\n",
                           summary.unreadable() - named);
    if (ownFaults > 0)
        (void)std::fprintf(stderr,
                           "s5k4h7-otp: the tool itself failed on %s, not the library; their rows "
                           "say so\n",
                           counted(ownFaults, "file", "files").c_str());
    if (summary.unreadable() > 0 || summary.failed() > 0)
        (void)std::fprintf(stderr,
                           "s5k4h7-otp: %s could not be read and %s failed in the library; their "
                           "rows say why\n",
                           counted(summary.unreadable(), "file", "files").c_str(),
                           counted(summary.failed(), "module", "modules").c_str());
    if (doc.contains("against"))
        for (const nlohmann::json& line : doc["against"]["drift"])
            (void)std::fprintf(stderr, "s5k4h7-otp: drift: %s\n", line.get<std::string>().c_str());
    bool judged = false, faults = !drawError.empty();
    for (const nlohmann::json& reason : doc["verdict"]["reasons"]) {
        const std::string criterion = reason["criterion"].get<std::string>();
        (criterion == "max_unreadable" || criterion == "failed" ? faults : judged) = true;
    }
    return judged ? kExitDrift : faults ? kExitError : kExitOk;
}

// What one run holds from its options to its exit status, stage by stage.
struct LotRun {
    explicit LotRun(LotOptions& o) : options(o) {}
    LotOptions& options;
    std::string library;
    Criteria criteria;
    std::vector<NamedOutput> outputs;
    std::unique_ptr<History> history;
    LotPicture picture;
    std::unique_ptr<WorkerPool> pool;
    Listing listing;
    std::vector<FileIdentity> leftOut;  // the outputs' own files, met in the walk
    RowOutputs rows;
    std::vector<std::string> unreadable;  // the first ones: a few on stderr, more in the report
    std::map<std::string, std::size_t> leftOutKinds;
    std::string judgedAt, librarySha256;  // for the history and the report alike
    bool drawing() const { return !options.plot.empty() || !options.report.empty(); }
};

// The options, the library and the outputs' paths, all checked before anything starts.
bool check_run(LotRun& run, std::string& error) {
    const LotOptions& options = run.options;
    if (!library_to_load(options.library, options.libraryGiven, run.library, error)) return false;
    if (!load_plugin(run.library, error)) return false;  // once, to name a broken one
    if (!check_options(options, run.criteria, error)) return false;
    // A path on the command line that is not there is a typo, refused before anything is
    // judged; one inside a walk or a path list stays a row of its own.
    for (const std::string& path : options.paths) {
        struct stat st;
        if (path != "-" && stat(path.c_str(), &st) != 0) {
            error = printable(path, 200) + ": " + std::strerror(errno);
            return false;
        }
    }
    return distinct_outputs({{"--csv", options.csv},
                             {"--jsonl", options.jsonl},
                             {"--plot", options.plot},
                             {"--report", options.report}},
                            options.against, run.outputs, error);
}

// The picture's script, the workers and the history started, the inputs listed and the row
// outputs opened: everything a module needs before the first is handed out.
bool start_run(LotRun& run, std::string& error) {
    const LotOptions& options = run.options;
    const std::vector<std::string> inputs = list_inputs(options.paths);
    // From here on an interrupt ends the run with exit 2 and removes what was begun: the
    // picture's script and its temporary file are the first things this run starts.
    install_interrupt_trap();
    // The picture's script starts now, so that python3 loads matplotlib while the lot is judged.
    if (run.drawing()) run.picture.start(options.plot, options.report, options.against);
    // The workers start while the inputs are listed. No module goes to them before the outputs
    // are known to be clear of the inputs.
    const bool csvText = !options.csv.empty(),
               jsonText = !options.jsonl.empty() || !options.against.empty();
    run.pool =
            std::make_unique<WorkerPool>(options.jobs, run.library, options.format, options.timeout,
                                         csvText && jsonText ? RowTexts::kBoth
                                         : csvText           ? RowTexts::kCsv
                                         : jsonText          ? RowTexts::kJson
                                                             : RowTexts::kNone,
                                         run.criteria.tolerance);
    if (!run.pool->start(error)) return false;
    // Opened after the workers are forked, so that none of them maps SQLite or libpq; before any
    // module is judged, so that a history that cannot be read or written costs no lot.
    if (!options.history.empty()) {
        run.history = std::make_unique<History>();
        if (!run.history->open(options.history, error) ||
            !run.history->begin_recording(lot_name(options), error))
            return false;
    }
    for (const std::string& input : inputs) run.listing.add(input);
    if (!outputs_clear_of_inputs(run.outputs, run.listing, run.leftOut, error)) return false;
    return run.rows.open(options.csv, options.jsonl, !options.against.empty(), error);
}

// Every entry judged and its row taken in; false, with `error`, when the run stopped.
bool judge_lot(LotRun& run, Summary& summary, SeenLookup& seen, std::string& error) {
    Progress progress("judged", run.listing.size());
    // One function object for the whole run, not one made at every module handed out.
    const WorkerPool::Done take_row = [&](Row& row, const RowText& text) {
        const std::string& sameAs = summary.add(row);
        if (row.verdict == Verdict::kUnreadable && run.unreadable.size() < kReportedUnreadable)
            run.unreadable.push_back(row.detail);
        progress.tick(summary.modules());
        return run.history ? seen.add(text, sameAs, row) : run.rows.add(text, sameAs);
    };
    const std::set<std::string> named(run.options.paths.begin(), run.options.paths.end());
    WorkerPool& pool = *run.pool;
    pool.expect(run.listing.size());  // an archive holds more, which the pool allows for
    run.leftOutKinds = run.listing.left_out();
    bool going = run.listing.each([&](const Entry& e, int openError) {
        return judge_entry(e, openError, pool, take_row, run.leftOut, named, run.options.selection,
                           run.leftOutKinds, progress);
    });
    if (going) going = pool.finish(take_row);
    // The stages end whatever happened, before their errors are read.
    if (run.history) going = seen.finish(going);
    // Killed now and reaped when the pool goes: they tear down while the outputs are committed.
    pool.kill_all();
    progress.done();
    if (going) going = run.rows.flush();
    if (!g_interrupted && going) return true;
    run.rows.discard();
    error = g_interrupted               ? "interrupted: no output file was written"
            : !seen.error().empty()     ? seen.error()
            : !run.rows.error().empty() ? run.rows.error() + "; the run stopped there"
            : !pool.error().empty()     ? pool.error()
                                        : "the workers stopped";
    return false;
}

// The summary's document: what was left out, the comparison with earlier lots, the criteria
// and the verdict, and the lot recorded in the history. Nothing is written yet: a comparison
// or a recording that fails leaves nothing, as every other exit 2 does.
bool conclude_lot(LotRun& run, const Summary& summary, SeenLookup& seen, nlohmann::json& doc,
                  std::string& error) {
    const LotOptions& options = run.options;
    doc = summary.json();
    doc["left_out"] = run.leftOutKinds;
    for (const auto& [kind, n] : run.leftOutKinds)
        (void)std::fprintf(stderr, "s5k4h7-otp: left out %zu: %s\n", n, kind.c_str());
    for (const std::string& pattern : options.selection.unmatched())
        (void)std::fprintf(stderr, "s5k4h7-otp: %s matched nothing\n", pattern.c_str());
    if (run.rows.rows_fd() >= 0) {
        nlohmann::json comparison;
        if (!compare_lots(run.rows.rows_fd(), options.against, run.criteria.maxShift,
                          run.criteria.maxYieldDrop, comparison, error))
            return false;
        doc["against"] = comparison;
    }
    if (run.history) doc["seen_before"] = seen.json();
    doc["criteria"] = criteria_json(run.criteria);
    doc["verdict"] = lot_verdict(doc, run.criteria);
    // When and with what the lot was judged, once, for the history and the report alike.
    if (run.history || run.drawing()) {
        run.judgedAt = now_utc_text();
        run.librarySha256 = library_sha256(run.library);
    }
    if (!run.history) return true;
    doc["lot_name"] = lot_name(options);
    doc["date"] = run.judgedAt;
    doc["library_sha256"] = run.librarySha256;
    if (!seen.finish_writes()) {
        error = seen.error();
        return false;
    }
    return record_in_history(*run.history, options, doc, error);
}

// The rows put in place, the summary printed, then the picture and the report: a failed one
// costs neither the rows nor the summary. Returns what the drawing's failure says, or "".
std::string publish_lot(LotRun& run, Summary& summary, const nlohmann::json& doc) {
    const LotOptions& options = run.options;
    if (options.csv != "-" && options.jsonl != "-") {
        if (options.json) {
            nlohmann::json out = doc;
            out["library"] = run.library;
            std::printf("%s\n", json_text(out).c_str());
        } else {
            print_summary(doc);
            if (doc.contains("against")) print_comparison(doc["against"], options.against);
            std::printf("%s\n", verdict_line(doc["verdict"]).c_str());
        }
        (void)std::fflush(stdout);
    } else {
        // The rows are on stdout: the verdict still reaches the person who ran it.
        (void)std::fprintf(stderr, "s5k4h7-otp: %s\n", verdict_line(doc["verdict"]).c_str());
    }
    std::string drawError;
    if (!run.drawing()) return drawError;
    nlohmann::json drawn = doc;
    drawn["inputs"] = options.paths;
    drawn["library"] = run.library;
    drawn["library_sha256"] = run.librarySha256;
    drawn["tool_version"] = kVersion;
    drawn["date"] = run.judgedAt;
    drawn["unreadable_named"] = run.unreadable;
    if (!options.report.empty() && doc.contains("tolerance"))
        drawn["every_outlier"] = summary.every_outlier();
    (void)run.picture.draw(summary, drawn, drawError);
    return drawError;
}

}  // namespace

int run_lot(LotOptions& options) {
    LotRun run(options);
    std::string error;
    if (!check_run(run, error) || !start_run(run, error)) return fail(error);
    TuningRequest tuning;
    tuning.typical = options.typical;
    tuning.limits = options.limits;
    Summary summary(run.criteria.tolerance, tuning, !options.history.empty());
    SeenLookup seen(run.history.get(), run.rows);
    if (!judge_lot(run, summary, seen, error)) return fail(error);
    nlohmann::json doc;
    if (!conclude_lot(run, summary, seen, doc, error)) {
        run.rows.discard();
        return fail(error);
    }
    if (!run.rows.commit(error)) return fail(error);
    const std::string drawError = publish_lot(run, summary, doc);
    return lot_status(summary, doc, run.unreadable, run.pool->own_faults(), drawError);
}

}  // namespace s5k4h7_otp
