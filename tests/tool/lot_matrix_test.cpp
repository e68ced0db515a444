// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot is total: every input kind with every set of outputs, at several job counts and path
// lengths, on lots big enough to fill the workers' pipes both ways, gives the rows the plain
// folder gives, within a bound the test sets; an interrupt ends any run at once with nothing
// written; an earlier lot's faults are refused before any module is judged.
//
// The test command runs a share of the matrix that changes from day to day (every cell over a
// few days); OTP_LOT_MATRIX=all runs all of it, OTP_LOT_MATRIX=N the share N.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tool_run;  // NOLINT(google-build-using-namespace)

// A run of the matrix takes seconds; one that takes this long has stalled.
constexpr int kCellSeconds = 120;

const std::vector<std::string> kKinds = {"folder", "list", "zip", "tar.gz", "tar.xz"};
const std::vector<std::string> kOutputs = {"csv",     "jsonl", "csv+jsonl", "json",
                                           "against", "plot",  "all"};
const std::vector<std::string> kJobs = {"1", "3", "9"};
const std::vector<std::size_t> kPathLengths = {0, 300, 600};
// The share of the matrix a run of the test command takes (about a minute on two cores).
constexpr std::size_t kCellsPerShare = 24;

// A folder whose path is about `length` bytes long under `top`: names of 100 bytes and less.
std::string deep_folder(const std::string& top, std::size_t length) {
    std::string path = top;
    char letter = 'a';
    while (path.size() + 101 < length) {
        path += "/" + std::string(100, letter);
        letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
    }
    if (path.size() + 2 < length) path += "/" + std::string(length - path.size() - 1, 'q');
    return path;
}

// One row as the comparison sees it: every member but the file name, which differs between
// input kinds, keyed by the module's path inside the lot.
using Rows = std::map<std::string, nlohmann::json>;

Rows rows_of(const std::string& jsonl, const std::string& prefix) {
    Rows rows;
    std::size_t at = 0;
    while (at < jsonl.size()) {
        const std::size_t end = jsonl.find('\n', at);
        nlohmann::json row = nlohmann::json::parse(jsonl.substr(at, end - at), nullptr, false);
        EXPECT_FALSE(row.is_discarded()) << jsonl.substr(at, 200);
        at = end == std::string::npos ? jsonl.size() : end + 1;
        if (row.is_discarded()) continue;
        std::string file = row["file"].get<std::string>();
        EXPECT_EQ(file.compare(0, prefix.size(), prefix), 0) << file << " under " << prefix;
        file = file.substr(std::min(prefix.size(), file.size()));
        for (const char* named : {"file", "same_as", "detail"}) row.erase(named);
        EXPECT_EQ(rows.count(file), 0u) << "one row per module: " << file;
        rows[file] = row;
    }
    return rows;
}

// The CSV's rows keyed the same way, by Python's csv module.
std::map<std::string, std::vector<std::string>> csv_rows(const std::string& csv,
                                                         const std::string& prefix) {
    std::map<std::string, std::vector<std::string>> rows;
    const std::vector<std::vector<std::string>> read = read_csv(csv);
    for (std::size_t i = 1; i < read.size(); ++i) {
        std::vector<std::string> cells = read[i];
        std::string file = cells[0].substr(std::min(prefix.size(), cells[0].size()));
        cells.erase(cells.begin() + 18, cells.begin() + 19);  // the detail names the file
        cells.erase(cells.begin() + 19, cells.end());         // same_as and file_bytes too
        cells.erase(cells.begin());
        rows[file] = cells;
    }
    return rows;
}

class LotMatrix : public Tool {
  protected:
    // The lot, made once per length: its folder, and the inputs of each kind made from it by
    // the real archivers. The hidden manifest stays out of the archives, as the walk leaves it.
    struct Lot {
        std::string parent, folder;  // `folder` under `parent`
    };
    Lot lot_at(std::size_t length) {
        auto found = lots_.find(length);
        if (found != lots_.end()) return found->second;
        Lot lot;
        lot.parent = deep_folder(path("l" + std::to_string(length)), length - (length ? 20 : 0));
        lot.folder = lot.parent + "/lot";
        EXPECT_EQ(tool({"--sh", "mkdir -p " + shell_quote(lot.parent)}).status, 0);
        EXPECT_EQ(tool({"create", "--lot", "2000", "--seed", "9", "--faulty", "0.1", "-o",
                        lot.folder})
                          .status,
                  0);
        const ToolRun made =
                tool({"--sh", "cd " + shell_quote(lot.parent) +
                                      " && zip -qr lot.zip lot -x '*/.*' && tar czf lot.tar.gz "
                                      "--exclude='.*' lot && tar cJf lot.tar.xz --exclude='.*' "
                                      "lot && find lot -type f ! -name '.*' | LC_ALL=C sort > "
                                      "lot.list"});
        EXPECT_EQ(made.status, 0) << made.err;
        lots_[length] = lot;
        return lot;
    }

    // The rows of the plain folder at one job, which every cell must give: with --tolerance
    // where the cell has one (its rows then say which modules lie outside it). The one without
    // is also the earlier lot of --against.
    const Rows& reference(bool tolerance = false) {
        Rows& rows = tolerance ? toleranceReference_ : reference_;
        if (rows.empty()) {
            const Lot lot = lot_at(0);
            const std::string file = path(tolerance ? "reference-3.jsonl" : "reference.jsonl");
            std::vector<std::string> args = {"lot", lot.folder, "--jsonl", file, "--jobs", "1"};
            if (tolerance) args.insert(args.end(), {"--tolerance", "3%"});
            const ToolRun run = tool(args, "", kCellSeconds);
            EXPECT_EQ(run.status, 0) << run.err;
            rows = rows_of(read_file(file), lot.folder + "/");
            EXPECT_EQ(rows.size(), 2000u);
        }
        return rows;
    }

    void run_cell(const std::string& kind, const std::string& outputs, const std::string& jobs,
                  std::size_t length);

    std::map<std::size_t, Lot> lots_;
    Rows reference_, toleranceReference_;
};

void LotMatrix::run_cell(const std::string& kind, const std::string& outputs,
                         const std::string& jobs, std::size_t length) {
    SCOPED_TRACE(kind + " × " + outputs + " × --jobs " + jobs + " × path " +
                 std::to_string(length));
    const bool all = outputs == "all";
    (void)reference();  // the earlier lot of --against
    const Rows& want = reference(all || outputs == "plot");
    const Lot lot = lot_at(length);
    std::vector<std::string> args = {"lot"};
    std::string input, prefix;
    if (kind == "folder") {
        args.push_back(lot.folder);
        prefix = lot.folder + "/";
    } else if (kind == "list") {
        args.push_back("-");
        input = read_file(lot.parent + "/lot.list");
        // The list's paths are relative to the lot's parent: the tool runs from there.
        std::string absolute;
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t end = input.find('\n', at);
            absolute += lot.parent + "/" + input.substr(at, end - at) + "\n";
            at = end + 1;
        }
        input = absolute;
        prefix = lot.folder + "/";
    } else {
        args.push_back(lot.parent + "/lot." + kind);
        prefix = lot.parent + "/lot." + kind + ":lot/";
    }
    args.insert(args.end(), {"--jobs", jobs});
    const std::string out = path("out-" + kind);
    if (all || outputs.find("csv") != std::string::npos)
        args.insert(args.end(), {"--csv", out + ".csv"});
    if (all || outputs.find("jsonl") != std::string::npos)
        args.insert(args.end(), {"--jsonl", out + ".jsonl"});
    if (all || outputs == "json") args.push_back("--json");
    if (all || outputs == "against")
        args.insert(args.end(), {"--against", path("reference.jsonl"), "--max-shift", "1%"});
    if (all || outputs == "plot")
        args.insert(args.end(), {"--plot", out + ".png", "--tolerance", "3%"});

    const ToolRun run = tool(args, input, kCellSeconds);
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
    if (all || outputs.find("jsonl") != std::string::npos) {
        const Rows got = rows_of(read_file(out + ".jsonl"), prefix);
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [file, row] : want) {
            ASSERT_EQ(got.count(file), 1u) << file;
            EXPECT_EQ(got.at(file), row) << file;
        }
    }
    if (all || outputs.find("csv") != std::string::npos) {
        const auto got = csv_rows(out + ".csv", prefix);
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [file, row] : want) {
            ASSERT_EQ(got.count(file), 1u) << file;
            EXPECT_EQ(got.at(file)[0], row["verdict"].get<std::string>()) << file;
            EXPECT_EQ(got.at(file)[17], row["sha256"].get<std::string>()) << file;
            EXPECT_EQ(got.at(file)[9], row["unit_rg"].get<std::string>()) << file;
        }
    }
    if (all || outputs == "json") {
        const nlohmann::json doc = parse(run.out);
        std::size_t filled = 0;
        for (const auto& [file, row] : want) filled += row["verdict"] == "filled";
        EXPECT_EQ(doc["modules"], want.size()) << run.out.substr(0, 500);
        EXPECT_EQ(doc["verdicts"]["filled"], filled) << run.out.substr(0, 500);
    }
    if (all || outputs == "against") {
        const std::string needle = all ? "\"in_both\"" : "modules in both lots (the same bytes): ";
        EXPECT_NE(run.out.find(needle), std::string::npos) << run.out.substr(0, 500);
    }
    if (all || outputs == "plot") {
        EXPECT_EQ(read_file(out + ".png").substr(1, 3), "PNG");
    }
    for (const std::string& name : dir_entries(dir_))
        EXPECT_EQ(name.find(".lock"), std::string::npos) << "a lock left behind: " << name;
}

// Every cell, in a fixed order that mixes the dimensions, so that any share holds each value of
// each of them.
std::vector<std::vector<std::size_t>> all_cells() {
    std::vector<std::vector<std::size_t>> cells;
    for (std::size_t k = 0; k < kKinds.size(); ++k)
        for (std::size_t o = 0; o < kOutputs.size(); ++o)
            for (std::size_t j = 0; j < kJobs.size(); ++j)
                for (std::size_t l = 0; l < kPathLengths.size(); ++l) cells.push_back({k, o, j, l});
    std::vector<std::vector<std::size_t>> mixed;
    // 157 is prime to the matrix's 315 cells: every cell once, neighbours far apart.
    for (std::size_t i = 0, at = 0; i < cells.size(); ++i, at = (at + 157) % cells.size())
        mixed.push_back(cells[at]);
    return mixed;
}

TEST_F(LotMatrix, EveryInputWithEveryOutputGivesTheFoldersRows) {
    const std::vector<std::vector<std::size_t>> cells = all_cells();
    const std::size_t shares = (cells.size() + kCellsPerShare - 1) / kCellsPerShare;
    const char* asked = std::getenv("OTP_LOT_MATRIX");
    const bool everything = asked != nullptr && std::string(asked) == "all";
    const std::size_t share =
            asked != nullptr && !everything
                    ? std::strtoul(asked, nullptr, 10) % shares
                    : static_cast<std::size_t>(std::time(nullptr) / 86400) % shares;
    std::printf("the lot's matrix: %s of %zu cells (OTP_LOT_MATRIX=all runs every one)\n",
                everything ? "all" : ("share " + std::to_string(share)).c_str(), cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!everything && i / kCellsPerShare != share) continue;
        const std::vector<std::size_t>& c = cells[i];
        run_cell(kKinds[c[0]], kOutputs[c[1]], kJobs[c[2]], kPathLengths[c[3]]);
        if (HasFatalFailure()) return;
    }
}

// The lot that stalled the tool: 20,000 archive members with their rows as JSON lines fill the
// pipes to the workers and back at once.
TEST_F(LotMatrix, ABigArchiveWithJsonLinesFillsThePipesBothWays) {
    ASSERT_EQ(tool({"create", "--lot", "20000", "--seed", "5", "-o", path("big")}).status, 0);
    ASSERT_EQ(tool({"--sh", "cd " + shell_quote(path("big")) + " && zip -qr ../big.zip . -x '.*'"})
                      .status,
              0);
    for (const char* jobs : {"1", "15"}) {
        const ToolRun run = tool({"lot", path("big.zip"), "--jsonl", path("big.jsonl"), "--csv",
                                  path("big.csv"), "--jobs", jobs},
                                 "", kCellSeconds);
        ASSERT_EQ(run.status, 0) << run.err;
        const Rows rows = rows_of(read_file(path("big.jsonl")), path("big.zip") + ":");
        EXPECT_EQ(rows.size(), 20000u);
    }
}

// A module that never returns keeps every worker busy; the run must end at the signal anyway.
TEST_F(LotMatrix, AnInterruptEndsARunAtOnceWithNothingWritten) {
    ASSERT_EQ(tool({"create", "--lot", "3000", "--seed", "2", "-o", path("lot")}).status, 0);
    ASSERT_EQ(tool({"create", "--mid", "0xCE", "-o", path("lot/module-0000-hangs.bin")}).status, 0);
    ASSERT_EQ(tool({"--sh", "cd " + shell_quote(path("lot")) + " && zip -qr ../lot.zip . -x '.*'"})
                      .status,
              0);
    for (const int sig : {SIGTERM, SIGINT}) {
        for (const std::string& input : {path("lot"), path("lot.zip")}) {
            SCOPED_TRACE(input + (sig == SIGTERM ? " SIGTERM" : " SIGINT"));
            const pid_t pid = fork();
            if (pid == 0) {
                const int null = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                (void)dup2(null, 1);
                (void)dup2(null, 2);
                execl(OTP_TOOL_PATH, OTP_TOOL_PATH, "lot", input.c_str(), "--lib",
                      OTP_PLUGIN_FAULTY, "--jobs", "2", "--timeout", "600", "--csv",
                      path("rows.csv").c_str(), "--jsonl", path("rows.jsonl").c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            // Its outputs open (their lock files there) once its trap is set: then a moment for
            // the workers to take their batches.
            const auto started = std::chrono::steady_clock::now();
            while (!exists(path(".rows.jsonl.lock")) &&
                   std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(kill(pid, sig), 0);
            int status = 0;
            pid_t done = 0;
            while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() - sent < std::chrono::seconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto took = std::chrono::steady_clock::now() - sent;
            if (done == 0) {
                (void)kill(pid, SIGKILL);
                (void)waitpid(pid, &status, 0);
                FAIL() << "still running 10 s after the signal";
            }
            EXPECT_LT(took, std::chrono::seconds(1));
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 2);
            EXPECT_NE(read_file(path("stderr")).find("interrupted"), std::string::npos)
                    << read_file(path("stderr"));
            for (const std::string& name : dir_entries(dir_))
                EXPECT_TRUE(name == "lot" || name == "lot.zip" || name == "stderr")
                        << "left behind: " << name;
        }
    }
}

// An earlier lot that cannot be compared is refused before any module is judged: the lot holds
// a module on which the plug-in never returns, so a refusal after judging would not come in time.
TEST_F(LotMatrix, EarlierLotsAreCheckedWholeBeforeJudging) {
    ASSERT_EQ(tool({"create", "--lot", "30", "--seed", "2", "-o", path("lot")}).status, 0);
    ASSERT_EQ(tool({"lot", path("lot"), "--jsonl", path("old.jsonl"), "--csv", path("old.csv")})
                      .status,
              0);
    ASSERT_EQ(tool({"create", "--mid", "0xCE", "-o", path("lot/module-hangs.bin")}).status, 0);
    const std::string jsonl = read_file(path("old.jsonl")), csv = read_file(path("old.csv"));
    // A filled module's row, whose ratios the comparison reads.
    const std::size_t filled = jsonl.rfind('\n', jsonl.find("\"verdict\":\"filled\"")) + 1;
    const std::string first = jsonl.substr(filled, jsonl.find('\n', filled) + 1 - filled);
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string rg = first.substr(first.find("\"unit_rg\":"));
    const std::string rgValue = rg.substr(0, rg.find(',') + 1);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
            {"cut.csv", csv.substr(0, csv.size() - 20), "cut.csv:31: the last line is cut short"},
            {"cut.jsonl", jsonl.substr(0, jsonl.size() - 5), "cut.jsonl:30: the last line is cut"},
            {"short.csv", csv + "x,filled\n", "short.csv:32: 2 cells where the header has"},
            {"quote.csv", csv + "\"x,filled\n", "quote.csv:32: a quoted cell that never ends"},
            {"abc.jsonl", jsonl + replaced(first, rgValue, "\"unit_rg\":\"abc\","),
             "abc.jsonl:31: unit_rg 'abc' of a filled module is not a number"},
            {"null.jsonl", replaced(first, "\"verdict\":\"filled\"", "\"verdict\":null"),
             "null.jsonl:1: \"verdict\" is null, not a string"},
            {"list.jsonl", jsonl + replaced(first, "\"sha256\":\"", "\"sha256\":[\"x\"],\"a\":\""),
             "list.jsonl:31: \"sha256\" is a list, not a string"},
            {"deep.jsonl", jsonl + std::string(100000, '[') + "\n",
             "deep.jsonl:31: not a JSON object but a list"},
            {"bad.jsonl", jsonl + "{\"file\": \n", "bad.jsonl:31: not JSON"},
            {"verdict.jsonl", replaced(first, "\"verdict\":\"filled\"", "\"verdict\":\"fine\""),
             "verdict.jsonl:1: verdict 'fine' is none of"},
            {"field.jsonl", replaced(first, "\"sha256\":", "\"sha\":"),
             "field.jsonl:1: no \"sha256\" field"},
            {"hash.jsonl", replaced(first, "\"sha256\":\"", "\"sha256\":\"zz"),
             "hash.jsonl:1: sha256 'zz"},
            {"empty.jsonl", "", "empty.jsonl:1: empty"},
            {"text.txt", "hello\n", "text.txt:1: not the rows of a lot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.name), c.bytes);
        const ToolRun run = tool({"lot", path("lot"), "--lib", OTP_PLUGIN_FAULTY, "--timeout",
                                  "600", "--against", path(c.name), "--csv", path("new.csv")},
                                 "", 60);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err.rfind("s5k4h7-otp: --against " + path(c.message), 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(exists(path("new.csv")));
    }
    // The files the tool wrote are taken, whole.
    for (const char* old : {"old.jsonl", "old.csv"}) {
        std::vector<std::string> args = {"lot",     path("lot"),   "--against",
                                         path(old), "--max-shift", "1%"};
        std::remove(path("lot/module-hangs.bin").c_str());
        const ToolRun run = tool(args, "", kCellSeconds);
        EXPECT_EQ(run.status, 0) << old << ": " << run.err;
    }
}

}  // namespace
