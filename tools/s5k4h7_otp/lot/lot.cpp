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
#include "lot/lot_outputs.h"
#include "lot/lot_plot.h"
#include "lot/lot_row.h"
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

struct LotOptions {
    std::vector<std::string> paths;
    std::string csv, jsonl, plot, report, library;
    CriteriaText criteria;
    std::string history, lotName;
    bool force = false, spc = false;
    std::size_t baseline = 0;
    bool baselineGiven = false;
    bool libraryGiven = false;
    bool json = false;
    std::size_t typical = 0;
    bool limits = false;
    std::vector<std::string> against;
    std::vector<std::string> includes, excludes;
    Selection selection;  // both, in the order of the command line
    double timeout = 10;
    unsigned jobs = 0;
    InputFormat format;
};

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

// The rows wait here in batches while the history is asked which of their images an earlier
// lot holds: one query a batch, not one a module, so that a server far away costs little.
class SeenLookup {
  public:
    static constexpr std::size_t kBatch = 512;
    static constexpr std::size_t kNamed = 20;
    SeenLookup(History* history, RowOutputs& rows) : history_(history), rows_(rows) {}
    bool add(const RowText& text, const std::string& sameAs, const Row& row) {
        waiting_.push_back({text, sameAs, row.sha256, row.file});
        return waiting_.size() < kBatch || flush();
    }
    bool flush() {
        std::vector<std::string> hashes;
        for (const Waiting& w : waiting_)
            if (w.sha256.size() == 64) hashes.push_back(w.sha256);
        std::map<std::string, SeenIn> found;
        if (!hashes.empty() && !history_->seen(hashes, found, error_)) return false;
        bool ok = true;
        for (const Waiting& w : waiting_) {
            const auto it = found.find(w.sha256);
            std::string seenIn;
            if (it != found.end()) {
                seenIn = it->second.lot + " (" + it->second.file + ")";
                if (count_++ < kNamed)
                    named_.push_back({{"file", utf8_text(w.file)},
                                      {"lot", utf8_text(it->second.lot)},
                                      {"earlier_file", utf8_text(it->second.file)}});
            }
            ok = ok && rows_.add(w.text, w.sameAs, seenIn);
        }
        waiting_.clear();
        return ok;
    }
    nlohmann::json json() const { return {{"modules", count_}, {"named", named_}}; }
    const std::string& error() const { return error_; }

  private:
    struct Waiting {
        RowText text;                      // cppcheck-suppress unusedStructMember
        std::string sameAs, sha256, file;  // cppcheck-suppress unusedStructMember
    };
    History* history_;
    RowOutputs& rows_;
    std::vector<Waiting> waiting_;
    std::size_t count_ = 0;
    nlohmann::json named_ = nlohmann::json::array();
    std::string error_;
};

std::string lot_name(const LotOptions& options) {
    if (!options.lotName.empty()) return options.lotName;
    std::string name;
    for (const std::string& p : options.paths) name += (name.empty() ? "" : " ") + p;
    return name;
}

// The lot recorded whole, then with --spc its control charts, whose rules broken by this lot
// join its verdict; the charts go into the document for the report.
bool record_in_history(History& history, const LotOptions& options, ModuleSpool& spool,
                       nlohmann::json& doc, std::string& error) {
    if (!history.record(doc, lot_name(options), spool, options.force, error)) return false;
    nlohmann::json charts;
    if (!history.chart(
                options.baselineGiven ? std::optional<std::size_t>(options.baseline) : std::nullopt,
                charts, error))
        return false;
    doc["history"] = {{"lot_id", history.recorded()}, {"charts", charts["charts"]}};
    if (!options.spc) return true;
    const std::vector<std::string> reasons = spc_reasons(charts, history.recorded());
    for (const std::string& r : reasons)
        doc["verdict"]["reasons"].push_back({{"criterion", "spc"}, {"text", r}});
    if (!reasons.empty()) doc["verdict"]["result"] = "FAIL";
    return history.update_verdict(doc["verdict"], error);
}

int run_lot(LotOptions& options) {
    std::string library, error;
    if (!library_to_load(options.library, options.libraryGiven, library, error)) return fail(error);
    if (!load_plugin(library, error)) return fail(error);  // once, to name a broken one
    Criteria criteria;
    if (!check_options(options, criteria, error)) return fail(error);
    std::unique_ptr<History> history;
    std::unique_ptr<ModuleSpool> spool;  // every module, for the history alone
    // A path on the command line that is not there is a typo, refused before anything is
    // judged; one inside a walk or a path list stays a row of its own.
    for (const std::string& path : options.paths) {
        struct stat st;
        if (path != "-" && stat(path.c_str(), &st) != 0)
            return fail(printable(path, 200) + ": " + std::strerror(errno));
    }
    const std::vector<std::string> inputs = list_inputs(options.paths);
    std::vector<NamedOutput> outputs;
    if (!distinct_outputs({{"--csv", options.csv},
                           {"--jsonl", options.jsonl},
                           {"--plot", options.plot},
                           {"--report", options.report}},
                          options.against, outputs, error))
        return fail(error);
    // From here on an interrupt ends the run with exit 2 and removes what was begun: the
    // picture's script and its temporary file are the first things this run starts.
    install_interrupt_trap();
    // The picture's script starts now, so that python3 loads matplotlib while the lot is judged.
    LotPicture picture;
    if (!options.plot.empty() || !options.report.empty())
        picture.start(options.plot, options.report, options.against);
    // The workers start while the inputs are listed. No module goes to them before the outputs
    // are known to be clear of the inputs.
    const bool csvText = !options.csv.empty(),
               jsonText = !options.jsonl.empty() || !options.against.empty();
    WorkerPool pool(options.jobs, library, options.format, options.timeout,
                    csvText && jsonText ? RowTexts::kBoth
                    : csvText           ? RowTexts::kCsv
                    : jsonText          ? RowTexts::kJson
                                        : RowTexts::kNone,
                    criteria.tolerance);
    if (!pool.start(error)) return fail(error);
    // Opened after the workers are forked, so that none of them maps SQLite or libpq; before any
    // module is judged, so that a history that cannot be read or written costs no lot.
    if (!options.history.empty()) {
        history = std::make_unique<History>();
        if (!history->open(options.history, error)) return fail(error);
        spool = std::make_unique<ModuleSpool>();
    }
    Listing listing;
    for (const std::string& input : inputs) listing.add(input);
    std::vector<FileIdentity> leftOut;
    if (!outputs_clear_of_inputs(outputs, listing, leftOut, error)) return fail(error);
    RowOutputs rows;
    if (!rows.open(options.csv, options.jsonl, !options.against.empty(), error)) return fail(error);

    TuningRequest tuning;
    tuning.typical = options.typical;
    tuning.limits = options.limits;
    Summary summary(criteria.tolerance, tuning, !options.history.empty());
    Progress progress("judged", listing.size());
    std::vector<std::string> unreadable;  // the first ones: a few on stderr, more in the report
    // One function object for the whole run, not one made at every module handed out.
    SeenLookup seen(history.get(), rows);
    const WorkerPool::Done take_row = [&](Row& row, const RowText& text) {
        const std::string& sameAs = summary.add(row);
        if (row.verdict == Verdict::kUnreadable && unreadable.size() < kReportedUnreadable)
            unreadable.push_back(row.detail);
        progress.tick(summary.modules());
        if (!history) return rows.add(text, sameAs);
        if (row.verdict != Verdict::kUnreadable) spool->add(row.sha256, row.file);
        return seen.add(text, sameAs, row);
    };
    const std::set<std::string> named(options.paths.begin(), options.paths.end());
    pool.expect(listing.size());  // an archive holds more, which the pool allows for
    std::map<std::string, std::size_t> leftOutKinds = listing.left_out();
    bool going = listing.each([&](const Entry& e, int openError) {
        return judge_entry(e, openError, pool, take_row, leftOut, named, options.selection,
                           leftOutKinds, progress);
    });
    if (going) going = pool.finish(take_row);
    if (going && history) going = seen.flush();
    // Killed now and reaped when the pool goes: they tear down while the outputs are committed.
    pool.kill_all();
    progress.done();
    if (going) going = rows.flush();
    if (g_interrupted || !going) {
        rows.discard();
        return fail(g_interrupted           ? "interrupted: no output file was written"
                    : !seen.error().empty() ? seen.error()
                    : !rows.error().empty() ? rows.error() + "; the run stopped there"
                    : !pool.error().empty() ? pool.error()
                                            : "the workers stopped");
    }
    nlohmann::json doc = summary.json();
    doc["left_out"] = leftOutKinds;
    for (const auto& [kind, n] : leftOutKinds)
        (void)std::fprintf(stderr, "s5k4h7-otp: left out %zu: %s\n", n, kind.c_str());
    for (const std::string& pattern : options.selection.unmatched())
        (void)std::fprintf(stderr, "s5k4h7-otp: %s matched nothing\n", pattern.c_str());
    // Compared before the outputs are put in place: a comparison that cannot be made leaves
    // nothing written, as every other exit 2 does.
    if (rows.rows_fd() >= 0) {
        nlohmann::json comparison;
        if (!compare_lots(rows.rows_fd(), options.against, criteria.maxShift, criteria.maxYieldDrop,
                          comparison, error)) {
            rows.discard();
            return fail(error);
        }
        doc["against"] = comparison;
    }
    if (history) doc["seen_before"] = seen.json();
    doc["criteria"] = criteria_json(criteria);
    doc["verdict"] = lot_verdict(doc, criteria);
    // When and with what the lot was judged, once, for the history and the report alike.
    const bool drawing = !options.plot.empty() || !options.report.empty();
    const std::string judgedAt = history || drawing ? now_utc_text() : "";
    const std::string librarySha256 = history || drawing ? library_sha256(library) : "";
    if (history) {
        doc["lot_name"] = lot_name(options);
        doc["date"] = judgedAt;
        doc["library_sha256"] = librarySha256;
        if (!record_in_history(*history, options, *spool, doc, error)) {
            rows.discard();
            return fail(error);
        }
    }
    if (!rows.commit(error)) return fail(error);
    if (options.csv != "-" && options.jsonl != "-") {
        if (options.json) {
            nlohmann::json out = doc;
            out["library"] = library;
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
    // The picture and the report last: a failed one costs neither the rows nor the summary.
    std::string drawError;
    if (drawing) {
        nlohmann::json drawn = doc;
        drawn["inputs"] = options.paths;
        drawn["library"] = library;
        drawn["library_sha256"] = librarySha256;
        drawn["tool_version"] = kVersion;
        drawn["date"] = judgedAt;
        drawn["unreadable_named"] = unreadable;
        if (!options.report.empty() && doc.contains("tolerance"))
            drawn["every_outlier"] = summary.every_outlier();
        (void)picture.draw(summary, drawn, drawError);
    }
    return lot_status(summary, doc, unreadable, pool.own_faults(), drawError);
}

}  // namespace

void add_lot_command(CLI::App& app, int* status) {
    auto options = std::make_shared<LotOptions>();
    CLI::App* c = app.add_subcommand(
            "lot",
            "Judge a whole lot of modules as freshly started phones would (a fresh load of the "
            "library for every module), write a row per module and summarise the lot");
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
    c->add_option("--tolerance", options->criteria.tolerance,
                  "List the modules whose unit ratio strays from its golden ratio by more than T: "
                  "a percentage (3%) or a fraction (0.03); the capability of each golden line is "
                  "measured against golden ± T")
            ->option_text("T")
            ->check(non_empty());
    c->add_option("--criteria", options->criteria.file,
                  "Read the lot's acceptance criteria from FILE, a JSON object such as "
                  "{\"tolerance\": \"3%\", \"min_yield\": \"95%\", \"min_cpk\": 1.33}: the "
                  "options' names with '_' for '-'; an option given beside it wins, an unknown "
                  "key is an error")
            ->option_text("FILE")
            ->check(non_empty());
    c->add_option("--min-yield", options->criteria.minYield,
                  "Fail the lot (exit 3) when fewer than SHARE of its modules are filled (95% or "
                  "0.95)")
            ->option_text("SHARE")
            ->check(non_empty());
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
    c->add_option("--max-unreadable", options->criteria.maxUnreadable,
                  "Files that cannot be read that a lot may hold and still pass (default 0)")
            ->option_text("N")
            ->check(non_empty());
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
    c->add_option("--against", options->against,
                  "Compare the lot with earlier ones: the JSON lines or CSV a lot of this tool "
                  "wrote (repeatable; needs python3-scipy)")
            ->option_text("FILE")
            ->check(non_empty());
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
    c->add_option("--max-seen", options->criteria.maxSeen,
                  "Fail the lot when more than N of its modules are in earlier lots of the "
                  "history")
            ->option_text("N")
            ->check(non_empty());
    c->add_flag("--spc", options->spc,
                "Fail the lot when it breaks a Western Electric rule on a control chart of the "
                "history (history DB --chart)");
    CLI::Option* baseline =
            c->add_option("--baseline", options->baseline,
                          "With --spc: the charts' limits from the first K lots of the history "
                          "(default: every lot before this one)")
                    ->option_text("K")
                    ->check(whole_number("of lots", 2, 1000000000, "K"));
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
    // Numbers checked on their text, so that a refusal says in words what is taken.
    c->add_option("--timeout", options->timeout,
                  "Seconds the library may take on one module before its row says 'timed out' "
                  "(default 10)")
            ->option_text("SECONDS")
            ->check(CLI::Validator(
                    [](std::string& text) -> std::string {
                        char* end = nullptr;
                        const double v = std::strtod(text.c_str(), &end);
                        if (text.empty() || *end != '\0' || !(v > 0 && v <= 86400))
                            return "a number of seconds above 0 and at most 86400 (a day) is "
                                   "expected, not '" +
                                   printable(text) + "'";
                        return "";
                    },
                    "SECONDS"));
    options->jobs = usable_cpus();
    c->add_option("--jobs", options->jobs,
                  "Worker processes (default: the CPUs this process may run on)")
            ->option_text("N")
            ->check(whole_number("of workers", 1, 1024));
    CLI::Option* lib = add_library_option(*c, &options->library);
    add_format_option(*c, &options->format);
    c->footer(exit_status_help("lot"));
    c->callback([c, options, status, lib, include, exclude, baseline] {
        options->libraryGiven = lib->count() > 0;
        options->baselineGiven = baseline->count() > 0;
        // In the order of the command line: the last pattern that matches decides.
        std::size_t included = 0, excluded = 0;
        for (const CLI::Option* o : c->parse_order()) {
            if (o == include && included < options->includes.size())
                options->selection.add(true, options->includes[included++]);
            else if (o == exclude && excluded < options->excludes.size())
                options->selection.add(false, options->excludes[excluded++]);
        }
        *status = run_lot(*options);
    });
}

}  // namespace s5k4h7_otp
