// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// lot's decision: its criteria (options and a criteria file), the verdict and its reasons, the
// exit status beside files that cannot be read, and the capability behind --min-cpk against an
// independent computation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tool_run;  // NOLINT(google-build-using-namespace)

std::string percent(double share) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f%%", 100 * share);
    return text;
}

// The last line of a run's stdout.
std::string last_line(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

class LotDecision : public Tool {
  protected:
    // A lot drifted on purpose, as a supplier's bad shipment: wide, shifted, some modules
    // rejected; its yield and share outside 3% counted from its own rows.
    void SetUp() override {
        Tool::SetUp();
        ASSERT_EQ(tool({"create", "--lot", "400", "--seed", "2", "--shift", "0.015", "--spread",
                        "1.3", "--faulty", "0.08", "-o", path("lot")})
                          .status,
                  0);
        const ToolRun run =
                tool({"lot", path("lot"), "--csv", path("rows.csv"), "--tolerance", "3%"});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto rows = read_csv(path("rows.csv"));
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ++modules_;
            if (rows[i][1] != "filled") continue;
            ++filled_;
            outside_ += rows[i][23] == "true";
        }
        ASSERT_GT(outside_, 0u);
        ASSERT_LT(filled_, modules_);
    }
    std::size_t modules_ = 0, filled_ = 0, outside_ = 0;
};

// Each criterion on its own and together, from options and from a file: the verdict line, the
// JSON verdict and the exit status say the same, and the figures are the lot's own.
TEST_F(LotDecision, CriteriaDecideTheVerdictAndTheStatus) {
    const std::string yield = percent(static_cast<double>(filled_) / static_cast<double>(modules_));
    const std::string share = percent(static_cast<double>(outside_) / static_cast<double>(filled_));
    write_file(path("strict.json"), R"({"min_yield": "99%", "tolerance": 0.03, "min_cpk": 1.33})");
    write_file(path("lenient.json"), R"({"min_yield": 0.5, "max_unreadable": 3})");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> reasons;  // the verdict's, in order; none: PASS
    };
    const std::vector<Case> cases = {
            {{}, 0, {}},
            {{"--min-yield", "50%"}, 0, {}},
            {{"--min-yield", "99%"}, 3, {"yield " + yield + " < 99.0%"}},
            {{"--tolerance", "3%", "--max-outliers", "99%"}, 0, {}},
            {{"--tolerance", "3%", "--max-outliers", "5%"},
             3,
             {"outside tolerance " + share + " > 5.0% (" + std::to_string(outside_) + " of " +
              std::to_string(filled_) + " accepted)"}},
            {{"--tolerance", "20%", "--min-cpk", "1.33"}, 0, {}},
            {{"--criteria", path("strict.json")},
             3,
             {"yield " + yield + " < 99.0%", "Cpk unit_rg", "Cpk unit_bg"}},
            // An option beside the file wins over the file's value.
            {{"--criteria", path("strict.json"), "--min-yield", "50%", "--tolerance", "20%"},
             0,
             {}},
            {{"--criteria", path("lenient.json")}, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"lot", path("lot")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ToolRun text = tool(args);
        EXPECT_EQ(text.status, c.status) << text.err;
        const std::string line = last_line(text.out);
        args.push_back("--json");
        const ToolRun json = tool(args);
        EXPECT_EQ(json.status, c.status);
        const nlohmann::json verdict = parse(json.out)["verdict"];
        EXPECT_EQ(verdict["result"], c.reasons.empty() ? "PASS" : "FAIL");
        std::string want = c.reasons.empty() ? "lot: PASS" : "lot: FAIL";
        const char* sep = ": ";
        for (const nlohmann::json& r : verdict["reasons"]) {
            want += sep + r["text"].get<std::string>();
            sep = "; ";
        }
        EXPECT_EQ(line, want) << "the text's verdict line is the JSON's";
        ASSERT_GE(verdict["reasons"].size(), c.reasons.size());
        for (std::size_t i = 0; i < c.reasons.size(); ++i)
            EXPECT_EQ(verdict["reasons"][i]["text"].get<std::string>().rfind(c.reasons[i], 0), 0u)
                    << verdict["reasons"][i]["text"] << " does not begin with " << c.reasons[i];
        if (c.reasons.size() == 1) {
            EXPECT_EQ(verdict["reasons"].size(), 1u);
        }
    }
}

// A file that cannot be read fails the lot unless --max-unreadable allows it, with exit 2; a
// criterion of the lot's own that failed gives 3 over it, and both are named.
TEST_F(LotDecision, UnreadableFilesAndFailedCriteriaCombine) {
    write_file(path("lot/zz-notes.txt"), "not a module\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
            {{}, 2, {"unreadable 1 > 0"}},
            {{"--max-unreadable", "1"}, 0, {}},
            {{"--min-yield", "99%"}, 3, {"yield", "unreadable 1 > 0"}},
            {{"--min-yield", "99%", "--max-unreadable", "1"}, 3, {"yield"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"lot", path("lot"), "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find("unreadable: "), std::string::npos) << "always named: " << run.err;
        const nlohmann::json reasons = parse(run.out)["verdict"]["reasons"];
        ASSERT_EQ(reasons.size(), c.reasons.size()) << reasons;
        for (std::size_t i = 0; i < c.reasons.size(); ++i)
            EXPECT_EQ(reasons[i]["text"].get<std::string>().rfind(c.reasons[i], 0), 0u)
                    << reasons[i];
    }
    // The rows on stdout: the verdict still reaches the person, on stderr.
    const ToolRun rows = tool({"lot", path("lot"), "--csv", "-", "--min-yield", "99%"});
    EXPECT_EQ(rows.status, 3);
    EXPECT_NE(rows.err.find("s5k4h7-otp: lot: FAIL: yield "), std::string::npos) << rows.err;
    EXPECT_EQ(rows.out.find("lot: FAIL"), std::string::npos);
}

// Criteria that cannot be judged, or are written wrong, are refused before any module is.
TEST_F(LotDecision, CriteriaThatCannotBeMeasuredAreRefused) {
    write_file(path("typo.json"), R"({"min_yeild": "95%"})");
    write_file(path("shift.json"), R"({"max_shift": "1%"})");
    write_file(path("list.json"), R"(["min_yield"])");
    write_file(path("nested.json"), R"({"min_yield": {"share": 0.9}})");
    write_file(path("big.json"), R"({"min_yield": 95})");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"--max-outliers", "5%"}, "--max-outliers: measured against --tolerance"},
            {{"--min-cpk", "1.33"}, "--min-cpk: measured against --tolerance"},
            {{"--tolerance", "3%", "--min-cpk", "0"}, "--min-cpk: a capability index above 0"},
            {{"--min-yield", "120%"}, "--min-yield: '120%' is more than all of them"},
            {{"--min-yield", "abc"}, "--min-yield: 'abc' is not a share"},
            {{"--max-unreadable", "-1"}, "--max-unreadable: a whole number of files"},
            {{"--criteria", path("typo.json")}, "unknown criterion 'min_yeild' (known: tolerance"},
            {{"--criteria", path("shift.json")}, "max_shift: a bound of --against"},
            {{"--criteria", path("list.json")}, "not a JSON object of criteria"},
            {{"--criteria", path("nested.json")}, "min_yield: a number or a text"},
            {{"--criteria", path("big.json")}, "min_yield: 95 would be 9500%"},
            {{"--criteria", path("none.json")}, "No such file or directory"},
    };
    for (const auto& [options, message] : cases) {
        std::vector<std::string> args = {"lot", path("lot"), "--csv", path("out.csv")};
        args.insert(args.end(), options.begin(), options.end());
        SCOPED_TRACE(options.back());
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_FALSE(exists(path("out.csv"))) << "refused before judging";
    }
}

// An empty lot has no yield and no capability: a criterion on them fails, never passes unseen.
TEST_F(LotDecision, AnEmptyLotFailsWhatItCannotShow) {
    ASSERT_EQ(tool({"--sh", "mkdir " + shell_quote(path("empty"))}).status, 0);
    const ToolRun run = tool({"lot", path("empty"), "--json", "--min-yield", "90%", "--tolerance",
                              "3%", "--min-cpk", "1.33", "--max-outliers", "1%"});
    EXPECT_EQ(run.status, 3) << run.err;
    std::vector<std::string> texts;
    const nlohmann::json doc = parse(run.out);
    for (const nlohmann::json& r : doc["verdict"]["reasons"]) texts.push_back(r["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"yield of no module: the lot is empty",
                                               "outside tolerance: no module was accepted",
                                               "Cpk: no module was accepted"}));
}

// Cp, Cpk, its lower bound and the percentile indices of every golden line and ratio, against
// the same computed from the rows with numpy and SciPy (capability_reference.py).
TEST_F(LotDecision, CapabilityIsWhatAnIndependentComputationFinds) {
    const ToolRun run = tool({"lot", path("lot"), "--tolerance", "3%", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json got = parse(run.out);
    const ToolRun reference =
            tool({"--sh", "/usr/bin/python3 " +
                                  shell_quote(std::string(OTP_SOURCE_DIR) +
                                              "/tests/tool/capability_reference.py") +
                                  " " + shell_quote(path("rows.csv")) + " 0.03"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const nlohmann::json want = parse(reference.out);
    ASSERT_GE(want.size(), 2u) << "two golden lines";
    ASSERT_EQ(got["golden_ratios"].size(), want.size());
    std::size_t compared = 0;
    for (const nlohmann::json& line : got["golden_ratios"]) {
        const nlohmann::json* match = nullptr;
        for (const nlohmann::json& w : want)
            if (w["golden"][0] == line["golden_rg"] && w["golden"][1] == line["golden_bg"] &&
                w["golden"][2] == line["golden_grgb"])
                match = &w;
        ASSERT_NE(match, nullptr) << line;
        EXPECT_EQ(line["modules"], (*match)["modules"]);
        for (const auto& [ratio, w] : (*match)["ratios"].items()) {
            const nlohmann::json& c = line["capability"][ratio];
            for (const auto& [key, value] : w.items()) {
                SCOPED_TRACE(ratio + " " + key);
                ASSERT_TRUE(c[key].is_number()) << c;
                const double a = c[key].get<double>(), b = value.get<double>();
                EXPECT_NEAR(a, b, 1e-9 * std::max(1.0, std::fabs(b)));
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, want.size() * 3 * 11);
}

}  // namespace
