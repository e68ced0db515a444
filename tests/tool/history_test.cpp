// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// lot --history and the history verb, against both real back ends: an SQLite file, and a
// PostgreSQL server that each test starts itself (initdb and pg_ctl in its scratch folder, a
// Unix socket there, stopped at the end).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tool_run;  // NOLINT(google-build-using-namespace)

const char* const kPgBin = "/usr/lib/postgresql/15/bin";

class History : public Tool, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        Tool::SetUp();
        if (std::string(GetParam()) == "sqlite") {
            db_ = path("history.db");
            return;
        }
        // The server's user must reach its folder inside this test's.
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
        if (access((std::string(kPgBin) + "/initdb").c_str(), X_OK) != 0) {
            if (std::getenv("OTP_REQUIRE_EVERY_STEP") != nullptr)
                FAIL() << "PostgreSQL's server is not installed (Debian's postgresql)";
            GTEST_SKIP() << "PostgreSQL's server is not installed (Debian's postgresql)";
        }
        // initdb refuses root: the server runs as postgres there, in a folder of its own.
        const std::string as = geteuid() == 0 ? "runuser -u postgres -- " : "";
        pg_ = path("pg");
        const ToolRun started =
                shell("mkdir " + shell_quote(pg_) + " && " +
                      (geteuid() == 0 ? "chown postgres " + shell_quote(pg_) + " && " : "") + as +
                      kPgBin + "/initdb -D " + shell_quote(pg_ + "/data") +
                      " -A trust -U postgres > " + shell_quote(pg_ + "/initdb.out") + " && " + as +
                      kPgBin + "/pg_ctl -D " + shell_quote(pg_ + "/data") + " -o \"-k " + pg_ +
                      " -c listen_addresses='' -p 5439\" -l " + shell_quote(pg_ + "/log") +
                      " -w start > " + shell_quote(pg_ + "/start.out"));
        ASSERT_EQ(started.status, 0) << started.err;
        db_ = "postgresql:///postgres?host=" + pg_ + "&port=5439&user=postgres";
    }
    void TearDown() override {
        if (!pg_.empty())
            (void)shell((geteuid() == 0 ? "runuser -u postgres -- " : std::string()) + kPgBin +
                        "/pg_ctl -D " + shell_quote(pg_ + "/data") + " -m immediate stop");
        Tool::TearDown();
    }
    bool postgresql() const { return !pg_.empty(); }

    // One value a query gives, through the back end's own client.
    std::string sql(const std::string& query) {
        const ToolRun run =
                postgresql()
                        ? shell("psql -h " + pg_ + " -p 5439 -U postgres -Atc " +
                                shell_quote(query))
                        : shell("/usr/bin/python3 -c " +
                                shell_quote("import sqlite3,sys; c = sqlite3.connect(sys.argv[1]); "
                                            "r = c.execute(sys.argv[2]).fetchone(); c.commit(); "
                                            "print(r[0])") +
                                " " + shell_quote(db_) + " " + shell_quote(query));
        EXPECT_EQ(run.status, 0) << run.err;
        std::string out = run.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Every lot whole: as many module rows as the lot says it had.
    void expect_every_lot_whole() {
        EXPECT_EQ(sql("SELECT count(*) FROM lots l WHERE l.modules <> (SELECT count(*) FROM "
                      "modules m WHERE m.lot_id = l.id)"),
                  "0");
        EXPECT_EQ(sql("SELECT count(*) FROM modules m WHERE NOT EXISTS (SELECT 1 FROM lots l "
                      "WHERE l.id = m.lot_id)"),
                  "0");
    }
    ToolRun lot(const std::string& folder, std::vector<std::string> more) {
        std::vector<std::string> args = {"lot", path(folder), "--history", db_};
        if (std::find(more.begin(), more.end(), "--lot-name") == more.end())
            args.insert(args.end(), {"--lot-name", folder});
        args.insert(args.end(), more.begin(), more.end());
        return tool(args);
    }
    std::string db_, pg_;
};

// Recorded once, refused a second time unless forced; a module shipped in an earlier lot named
// in its row, the summary and a criterion.
TEST_P(History, ALotIsRecordedOnceAndItsModulesAreKnownLater) {
    ASSERT_EQ(tool({"create", "--lot", "200", "--seed", "3", "-o", path("first")}).status, 0);
    ASSERT_EQ(tool({"create", "--lot", "200", "--seed", "4", "-o", path("second")}).status, 0);
    for (const char* name : {"module-007.bin", "module-011.bin", "module-150.bin"})
        ASSERT_EQ(shell("cp " + shell_quote(path(std::string("first/") + name)) + " " +
                        shell_quote(path(std::string("second/again-") + name)))
                          .status,
                  0);
    // An image repeated within the lot, one an earlier lot holds and one it does not: each of
    // its modules answered alike, not only the first.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"first/module-007.bin", "second/twice-007.bin"},
          {"second/module-020.bin", "second/twice-020.bin"}})
        ASSERT_EQ(shell("cp " + shell_quote(path(from)) + " " + shell_quote(path(to))).status, 0);
    ToolRun run = lot("first", {"--tolerance", "3%", "--csv", path("first.csv")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sql("SELECT count(*) FROM modules"), "200");
    // The first file of the first lot with each image: what a row of the second must name.
    std::map<std::string, std::string> firstWith;
    for (const auto& row : read_csv(path("first.csv")))
        if (row[0] != "file" && firstWith.count(row[19]) == 0) firstWith[row[19]] = row[0];

    run = lot("second", {"--json", "--csv", path("second.csv"), "--max-seen", "2"});
    EXPECT_EQ(run.status, 3) << run.err;
    const nlohmann::json doc = parse(run.out);
    std::size_t seen = 0, copies = 0;
    for (const auto& row : read_csv(path("second.csv"))) {
        if (row[0] == "file") {
            EXPECT_EQ(row.back(), "seen_in");
            continue;
        }
        const auto earlier = firstWith.find(row[19]);
        EXPECT_EQ(row.back(), earlier == firstWith.end() ? "" : "first (" + earlier->second + ")")
                << row[0];
        seen += earlier != firstWith.end();
        copies += row[0].find("again-") != std::string::npos && earlier != firstWith.end();
    }
    EXPECT_EQ(copies, 3u) << "each copy is seen";
    EXPECT_EQ(doc["seen_before"]["modules"], seen);
    EXPECT_EQ(doc["verdict"]["reasons"][0]["text"],
              "seen in earlier lots " + std::to_string(seen) + " > 2");

    const std::string lots = sql("SELECT count(*) FROM lots");
    run = lot("first", {});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("the lot 'first' with these 200 modules is already recorded"),
              std::string::npos)
            << run.err;
    EXPECT_EQ(sql("SELECT count(*) FROM lots"), lots) << "the history as it was";
    run = lot("first", {"--force"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sql("SELECT count(*) FROM lots"), lots) << "replaced, not added";
    EXPECT_EQ(sql("SELECT count(*) FROM modules"), "405");
    expect_every_lot_whole();
}

// A lot is known again by the set of its images, whatever their order and repeats: the digest
// of the sorted set.
TEST_P(History, ALotIsKnownByTheDigestOfItsSetOfImages) {
    ASSERT_EQ(tool({"create", "--lot", "3000", "--seed", "10", "-o", path("lot")}).status, 0);
    ASSERT_EQ(lot("lot", {"--csv", path("lot.csv")}).status, 0);
    // The set's digest as Python computes it from the rows.
    const ToolRun digest =
            shell("/usr/bin/python3 -c " +
                  shell_quote("import csv, hashlib, sys\n"
                              "rows = list(csv.reader(open(sys.argv[1])))\n"
                              "images = sorted({bytes.fromhex(r[19]) for r in rows[1:] if r[19]})\n"
                              "assert len(images) < len(rows) - 1, 'images repeated'\n"
                              "print(hashlib.sha256(b''.join(images)).hexdigest())\n") +
                  " " + shell_quote(path("lot.csv")));
    ASSERT_EQ(digest.status, 0) << digest.err;
    EXPECT_EQ(sql("SELECT images FROM lots WHERE name = 'lot'") + "\n", digest.out);
}

// Ten lots, the later ones drifting step by step: the charts' limits and every rule broken, as
// numpy computes them from the rows; the drifted lot fails --spc.
TEST_P(History, ControlChartsAreWhatAnIndependentComputationFinds) {
    std::vector<std::string> csvs;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "lot" + std::to_string(i);
        const std::string shift = i < 5 ? "0" : std::to_string(0.002 * (i - 4));
        ASSERT_EQ(tool({"create", "--lot", "300", "--seed", std::to_string(20 + i), "--shift",
                        shift, "-o", path(name)})
                          .status,
                  0);
        const ToolRun run = lot(name, {"--csv", path(name + ".csv")});
        ASSERT_EQ(run.status, 0) << run.err;
        csvs.push_back(path(name + ".csv"));
    }
    const ToolRun got = tool({"history", db_, "--chart", "--baseline", "5", "--json"});
    ASSERT_EQ(got.status, 0) << got.err;
    std::string command =
            "/usr/bin/python3 " +
            shell_quote(std::string(OTP_SOURCE_DIR) + "/tests/tool/spc_reference.py") + " 5";
    for (const std::string& c : csvs) command += " " + shell_quote(c);
    const ToolRun reference = shell(command);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const nlohmann::json want = parse(reference.out);
    const nlohmann::json charts = parse(got.out)["charts"];
    ASSERT_EQ(charts.size(), want.size());
    std::size_t broken = 0;
    for (const nlohmann::json& c : charts) {
        const std::string key =
                c["golden"].get<std::string>() + " " + c["ratio"].get<std::string>();
        ASSERT_TRUE(want.contains(key)) << key;
        for (const char* which : {"median", "spread"}) {
            SCOPED_TRACE(key + " " + which);
            const nlohmann::json& w = want[key][which];
            for (const char* limit : {"centre", "ucl", "lcl"}) {
                if (w[limit].is_null()) {
                    EXPECT_TRUE(c[which][limit].is_null()) << c[which][limit];
                    continue;
                }
                ASSERT_TRUE(c[which][limit].is_number()) << limit;
                EXPECT_NEAR(c[which][limit].get<double>(), w[limit].get<double>(),
                            1e-9 * std::fabs(w[limit].get<double>()));
            }
            ASSERT_EQ(c[which]["points"].size(), w["rules"].size());
            for (std::size_t i = 0; i < w["rules"].size(); ++i) {
                EXPECT_EQ(c[which]["points"][i]["rules"], w["rules"][i]) << "lot " << i;
                broken += w["rules"][i].size();
            }
        }
    }
    EXPECT_GT(broken, 0u) << "the drift breaks rules";
    // One more drifted lot, judged against the charts of the ten.
    ASSERT_EQ(
            tool({"create", "--lot", "300", "--seed", "40", "--shift", "0.015", "-o", path("late")})
                    .status,
            0);
    const ToolRun spc = lot("late", {"--spc", "--json"});
    EXPECT_EQ(spc.status, 3) << spc.err;
    const nlohmann::json verdict = parse(spc.out)["verdict"];
    ASSERT_FALSE(verdict["reasons"].empty());
    EXPECT_EQ(verdict["reasons"][0]["text"].get<std::string>().rfind("SPC golden ", 0), 0u)
            << verdict;
    EXPECT_EQ(sql("SELECT result FROM lots WHERE name = 'late'"), "FAIL") << "recorded so";
}

// Two stations recording at the same moment: both lots whole.
TEST_P(History, TwoLotsRecordedAtOnceAreBothWhole) {
    for (const char* name : {"a", "b"})
        ASSERT_EQ(tool({"create", "--lot", "3000", "--seed", name[0] == 'a' ? "5" : "6", "-o",
                        path(name)})
                          .status,
                  0);
    ASSERT_EQ(lot("a", {}).status, 0);  // the schema made first, as a site's first station does
    const ToolRun both =
            shell("for l in a b; do \"$TOOL\" lot " + shell_quote(dir_) + "/$l --history " +
                  shell_quote(db_) + " --lot-name again-$l --jobs 2 > " + shell_quote(dir_) +
                  "/out-$l.txt & eval p$l=$!; "
                  "done; wait $pa; a=$?; wait $pb; b=$?; exit $((a | b))");
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(sql("SELECT count(*) FROM lots"), "3");
    EXPECT_EQ(sql("SELECT count(*) FROM modules"), "9000");
    expect_every_lot_whole();
}

// A station that finds another writing (which, on an SQLite file, holds its write lock while its
// lot is judged) judges its own lot meanwhile and records it whole.
TEST_P(History, ALotJudgedWhileAnotherStationWritesIsRecordedWhole) {
    ASSERT_EQ(tool({"create", "--lot", "3000", "--seed", "9", "-o", path("lot")}).status, 0);
    ASSERT_EQ(lot("lot", {"--lot-name", "before"}).status, 0);
    const std::string held = shell_quote(path("held"));
    const std::string other =
            postgresql()
                    ? "psql -h " + pg_ + " -p 5439 -U postgres -Atq -c BEGIN -c " +
                              shell_quote(
                                      "INSERT INTO lots (name, recorded, tool_version, "
                                      "criteria, result, verdict, summary, modules, filled, "
                                      "images) VALUES ('other', '', '', '', '', '', '', 0, 0, "
                                      "'x')") +
                              " -c " + shell_quote("\\! touch " + held) +
                              " -c 'SELECT pg_sleep(2)' -c ROLLBACK"
                    : "/usr/bin/python3 -c " +
                              shell_quote(
                                      "import sqlite3, sys, time\n"
                                      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                      "c.execute('BEGIN IMMEDIATE')\n"
                                      "open(sys.argv[2], 'w').close()\n"
                                      "time.sleep(2)\n"
                                      "c.execute('ROLLBACK')\n") +
                              " " + shell_quote(db_) + " " + held;
    const ToolRun run = shell(other + " & p=$!; while [ ! -e " + held +
                              " ]; do sleep 0.05; done; \"$TOOL\" lot " + shell_quote(path("lot")) +
                              " --history " + shell_quote(db_) + " --lot-name during --csv " +
                              shell_quote(path("during.csv")) + "; s=$?; wait $p; exit $s");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sql("SELECT modules FROM lots WHERE name = 'during'"), "3000");
    expect_every_lot_whole();
    // Its lookups were made meanwhile: every module was in the lot before.
    std::size_t seen = 0;
    for (const auto& row : read_csv(path("during.csv")))
        seen += row[0] != "file" && row.back().rfind("before (", 0) == 0;
    EXPECT_EQ(seen, 3000u);
}

// A recording killed at any moment leaves every lot whole or absent.
TEST_P(History, AnInterruptedRecordingLeavesTheHistoryAsItWas) {
    ASSERT_EQ(tool({"create", "--lot", "60000", "--seed", "7", "-o", path("big")}).status, 0);
    ASSERT_EQ(lot("big", {"--lot-name", "whole"}).status, 0);
    // Killed before, while and after the lot is recorded: at shares of the time a run took here
    // (one that finds every module already seen, as the killed ones do).
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(lot("big", {"--lot-name", "timed"}).status, 0);
    const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (double share : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 2.0, 3.0}) {
        SCOPED_TRACE(share);
        const ToolRun run =
                shell("\"$TOOL\" lot " + shell_quote(path("big")) + " --history " +
                      shell_quote(db_) + " --lot-name cut-" + std::to_string(share) + " > " +
                      shell_quote(path("cut.out")) + " 2>&1 & p=$!; sleep " +
                      std::to_string(share * seconds) + "; kill -9 $p; wait $p; exit 0");
        EXPECT_EQ(run.status, 0);
        expect_every_lot_whole();
    }
    EXPECT_EQ(sql("SELECT count(*) FROM lots WHERE name = 'whole'"), "1");
    const int cut = std::stoi(sql("SELECT count(*) FROM lots WHERE name LIKE 'cut-%'"));
    EXPECT_GT(cut, 0) << "some runs were killed after they recorded";
    EXPECT_LT(cut, 12) << "some were killed before";
}

// A history that cannot be opened, written or read is one line before any module is judged.
TEST_P(History, ABadHistoryIsOneLineBeforeAnyModuleIsJudged) {
    ASSERT_EQ(tool({"create", "--lot", "20", "--seed", "8", "-o", path("lot")}).status, 0);
    ASSERT_EQ(lot("lot", {}).status, 0);
    // A later tool's history: refused by this one.
    ASSERT_FALSE(sql("UPDATE history_schema SET version = 99 RETURNING version").empty());
    std::vector<std::pair<std::string, std::string>> cases = {
            {db_, "a history of schema version 99, which this tool"}};
    if (!postgresql()) {
        write_file(path("notes.txt"), "not a database, but it is long enough to be read as one\n");
        cases.emplace_back(path("notes.txt"), "file is not a database");
        cases.emplace_back(path("no/such/folder/h.db"), "unable to open database file");
    } else {
        cases.emplace_back("postgresql:///postgres?host=" + pg_ + "&port=1&user=postgres",
                           "connection to server");
        cases.emplace_back("postgresql://someone:s3cret@" + std::string("127.0.0.1:1/db"),
                           "someone:***@127.0.0.1");
    }
    for (const auto& [where, message] : cases) {
        SCOPED_TRACE(where);
        const ToolRun run =
                tool({"lot", path("lot"), "--history", where, "--csv", path("out.csv")});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << "a password is never printed";
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_FALSE(exists(path("out.csv")));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, History, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& backend) {
                             return std::string(backend.param) == "sqlite" ? "SQLite"
                                                                           : "PostgreSQL";
                         });

}  // namespace
