// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// lot: judges a whole lot of modules as freshly started phones would (a fresh load of the real
// shared object for every module, in a worker process), writes a row per module, and summarises
// the lot. The rows (lot_row), the workers (lot_workers), the outputs (output), the summary
// (lot_summary) and the picture (lot_plot) each have a file of their own.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "input.h"
#include "lot_plot.h"
#include "lot_row.h"
#include "lot_summary.h"
#include "lot_workers.h"
#include "output.h"
#include "tool.h"

namespace otp_tool {
namespace {

struct LotOptions {
    std::vector<std::string> paths;
    std::string csv, jsonl, plot, library, tolerance;
    bool libraryGiven = false;
    bool json = false;
    double timeout = 10;
    unsigned jobs = 0;
    InputFormat format;
};

// "3%" or a fraction such as 0.03. A bare number above 1 is a percentage written without its
// sign, far more often than a tolerance of more than 100%: refused, with the likely meaning.
bool parse_tolerance(const std::string& text, double& value, std::string& error) {
    std::string number = text;
    const bool percent = !number.empty() && number.back() == '%';
    if (percent) number.pop_back();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(number.c_str(), &end);
    if (number.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(v) ||
        v < 0) {
        error = "--tolerance: '" + printable(text) + "' is not a share such as 3% or 0.03";
        return false;
    }
    if (!percent && v > 1) {
        error = "--tolerance: " + printable(text) + " would be " + printable(text) +
                "00%; did you mean " + printable(text) + "%?";
        return false;
    }
    value = percent ? v / 100 : v;
    return true;
}

bool hidden(const char* name) {
    return name[0] == '.';
}

// Calls `each` with every image path under `path`: a file as given, a directory walked
// recursively in byte order of the names (hidden entries left out, symbolic links to folders
// not followed, the run's own outputs left out), "-" a list of paths on stdin, one a line. A
// path that does not exist is passed on too, to be reported as unreadable. `each` returns false
// to stop the walk.
template <typename Each>
bool walk(const std::string& path, const std::vector<FileIdentity>& outputs, Each&& each) {
    const auto isOutput = [&outputs](const std::string& p) {
        const FileIdentity id = identify(p);
        return id.exists && std::any_of(outputs.begin(), outputs.end(),
                                        [&id](const FileIdentity& o) { return o.same_as(id); });
    };
    if (path == "-") {
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t n;
        bool going = true;
        while (going && (n = getline(&line, &capacity, stdin)) > 0) {
            std::string p(line, static_cast<std::size_t>(n));
            while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
            if (!p.empty() && !isOutput(p)) going = each(p);
        }
        std::free(line);
        return going;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return each(path);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return each(path);  // reported as unreadable
    // The entry's type from the folder itself where the file system gives it, so that a lot of
    // a hundred thousand files costs no extra call per file.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (const dirent* entry = readdir(dir))
        if (!hidden(entry->d_name)) entries.emplace_back(entry->d_name, entry->d_type);
    (void)closedir(dir);
    std::sort(entries.begin(), entries.end());
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const auto& [name, type] : entries) {
        const std::string child = prefix + name;
        unsigned char kind = type;
        struct stat cst;
        if (kind == DT_UNKNOWN && lstat(child.c_str(), &cst) == 0)
            kind = S_ISDIR(cst.st_mode) ? DT_DIR : S_ISLNK(cst.st_mode) ? DT_LNK : DT_REG;
        if (kind == DT_DIR) {
            if (!walk(child, outputs, each)) return false;
            continue;
        }
        // A link to a folder is never followed, so no walk can loop; a re-run's own CSV, JSON
        // lines or picture is not a module.
        const bool linkToFolder =
                kind == DT_LNK && stat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
        if (!linkToFolder && !(!outputs.empty() && isOutput(child)) && !each(child)) return false;
    }
    return true;
}

// ---- the progress line, on a terminal only

class Progress {
  public:
    Progress() : on_(isatty(STDERR_FILENO) != 0) {}
    void tick(std::size_t done) {
        if (!on_ || done % 64 != 0) return;
        (void)std::fprintf(stderr, "\r  judged %zu modules\x1b[K", done);
    }
    void done() {
        if (on_) (void)std::fprintf(stderr, "\r\x1b[K");
    }

  private:
    bool on_;
};

int run_lot(const LotOptions& o) {
    std::string library, error;
    if (!library_to_load(o.library, o.libraryGiven, library, error)) return fail(error);
    if (!load_plugin(library, error)) return fail(error);  // once, to name a broken one
    std::optional<double> tolerance;
    if (!o.tolerance.empty()) {
        double t = 0;
        if (!parse_tolerance(o.tolerance, t, error)) return fail(error);
        tolerance = t;
    }
    if (!(o.timeout > 0 && o.timeout <= 86400))
        return fail("--timeout: seconds from 0 to 86400 are expected");
    if (!o.plot.empty()) {
        const std::string ext = o.plot.size() > 4 ? o.plot.substr(o.plot.size() - 4) : "";
        if (ext != ".png" && ext != ".svg")
            return fail("--plot: '" + printable(o.plot) + "' must end in .png or .svg");
    }
    if (std::count(o.paths.begin(), o.paths.end(), "-") > 1)
        return fail("standard input ('-') can be read only once");
    if (o.csv == "-" && o.jsonl == "-")
        return fail("only one of --csv and --jsonl can be standard output");

    // No output may be one of the lot's inputs or another output: refused before any module
    // is judged, so that nothing is lost.
    std::vector<std::pair<std::string, FileIdentity>> outputs;
    for (const auto& [option, path] : {std::pair<const char*, const std::string&>{"--csv", o.csv},
                                       {"--jsonl", o.jsonl},
                                       {"--plot", o.plot}}) {
        if (path.empty() || path == "-") continue;
        const FileIdentity id = identify(path);
        for (const auto& [other, otherId] : outputs)
            if (otherId.same_as(id))
                return fail(std::string(option) + " " + printable(path, 200) +
                            ": the same file as " + other);
        for (const std::string& input : o.paths) {
            struct stat st;
            if (input != "-" && stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                id.same_as(identify(input)))
                return fail(std::string(option) + " " + printable(path, 200) +
                            ": one of the lot's own inputs; not overwritten");
        }
        outputs.emplace_back(std::string(option) + " " + printable(path, 200), id);
    }
    std::vector<FileIdentity> skip;
    for (const auto& [name, id] : outputs) skip.push_back(id);

    install_interrupt_trap();
    OutputFile csv, jsonl;
    if (!o.csv.empty() && !csv.open(o.csv, error)) return fail(error);
    if (!o.jsonl.empty() && !jsonl.open(o.jsonl, error)) return fail(error);
    const bool summaryOnStdout = o.csv != "-" && o.jsonl != "-";
    if (csv.get() != nullptr) (void)std::fputs(csv_header().c_str(), csv.get());

    Summary summary(tolerance);
    Progress progress;
    std::string writeError;
    const auto emit = [&](Row&& row) {
        summary.add(row);
        if (csv.get() != nullptr) (void)std::fputs(csv_line(row).c_str(), csv.get());
        if (jsonl.get() != nullptr) (void)std::fputs(jsonl_line(row).c_str(), jsonl.get());
        progress.tick(summary.modules());
        // A write error stops the run when it happens, not after every module was judged.
        return csv.check(writeError) && jsonl.check(writeError);
    };

    WorkerPool pool(o.jobs, library, o.format, o.timeout);
    if (!pool.start(error)) return fail(error);
    std::size_t index = 0;
    bool going = true;
    for (const std::string& path : o.paths) {
        going = walk(path, skip, [&](const std::string& p) {
            return !g_interrupted && pool.submit(index++, p, emit);
        });
        if (!going) break;
    }
    if (going) going = pool.finish(emit);
    pool.stop();
    progress.done();

    if (g_interrupted) {
        csv.discard();
        jsonl.discard();
        return fail("interrupted: no output file was written");
    }
    if (!writeError.empty()) {
        csv.discard();
        jsonl.discard();
        return fail(writeError + "; the run stopped there");
    }
    if (!going) {
        csv.discard();
        jsonl.discard();
        return fail(pool.error().empty() ? "the workers stopped" : pool.error());
    }
    if (!csv.commit(error) || !jsonl.commit(error)) return fail(error);

    nlohmann::json doc = summary.json();
    if (summaryOnStdout) {
        if (o.json) {
            nlohmann::json out = doc;
            out["library"] = library;
            std::printf("%s\n", json_text(out).c_str());
        } else {
            summary.print_text(doc);
        }
    }
    // The picture last: a failed one costs neither the rows nor the summary.
    std::string plotError;
    if (!o.plot.empty()) (void)draw_lot(summary, doc, o.plot, plotError);
    if (!plotError.empty()) return fail(plotError);
    if (summary.unreadable() > 0 || summary.failed() > 0)
        return fail(std::to_string(summary.unreadable()) + " file(s) could not be read and " +
                    std::to_string(summary.failed()) +
                    " module(s) failed in the library; their rows say why");
    return kExitOk;
}

}  // namespace

void add_lot_command(CLI::App& app, int* status) {
    auto o = std::make_shared<LotOptions>();
    CLI::App* c = app.add_subcommand(
            "lot",
            "Judge a whole lot of modules as freshly started phones would (a fresh load of the "
            "library for every module), write a row per module and summarise the lot");
    c->add_option("PATH", o->paths,
                  "An image file, a folder (walked recursively, in name order), or '-' for a "
                  "list of paths on stdin")
            ->required();
    c->add_option("--csv", o->csv,
                  "Write a row per module to FILE as CSV ('-': stdout; a device or FIFO is "
                  "written through, a file replaced when the lot is complete)");
    c->add_option("--jsonl", o->jsonl,
                  "Write a row per module to FILE as JSON lines ('-': stdout)");
    c->add_flag("--json", o->json, "Print the summary as a JSON document");
    c->add_option("--tolerance", o->tolerance,
                  "List the modules whose unit ratio strays from its golden ratio by more than T: "
                  "a percentage (3%) or a fraction (0.03)")
            ->option_text("T");
    c->add_option("--plot", o->plot,
                  "Draw the lot's picture to FILE.png or FILE.svg (needs python3-matplotlib)");
    c->add_option("--timeout", o->timeout,
                  "Seconds the library may take on one module before its row says 'timed out' "
                  "(default 10)");
    o->jobs = usable_cpus();
    c->add_option("--jobs", o->jobs, "Worker processes (default: the CPUs this process may run on)")
            ->check(CLI::Range(1u, 1024u));
    CLI::Option* lib = add_library_option(*c, &o->library);
    add_format_option(*c, &o->format);
    c->footer(std::string(
            "Exit status: 0 when every file was read and judged (a rejected module is a result);\n"
            "2 for a usage error, an interrupt or a write error (no output file is left), and at\n"
            "the end of a lot in which a file could not be read or the library failed on a\n"
            "module (crashed, exited, timed out; every row is still written).\n"));
    c->callback([o, status, lib] {
        o->libraryGiven = lib->count() > 0;
        *status = run_lot(*o);
    });
}

}  // namespace otp_tool
