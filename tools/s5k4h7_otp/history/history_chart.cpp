// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The history's control charts: an individuals chart of a series of lots, the Western Electric
// rules it breaks, and the lots and charts as text.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "history/history.h"
#include "input/text.h"
#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// A raw ratio's step, 1/1023, as the standard deviation of a rounding to it: 1/1023/sqrt(12).
constexpr double kSigmaFloor = 1.0 / 1023 / 3.4641016151377544;

}  // namespace

// Expects `baseline` to be at most values.size(), since the baseline loop indexes `values` without
// a check of its own. Each value gets a point whether or not there are limits, in the same order,
// so a caller can pair points[i] with the i-th lot. Without limits the rules of every point are an
// empty array.
nlohmann::json individuals_chart(const std::vector<double>& values, std::size_t baseline) {
    nlohmann::json chart = {{"centre", nullptr},
                            {"sigma", nullptr},
                            {"ucl", nullptr},
                            {"lcl", nullptr},
                            {"points", nlohmann::json::array()}};
    std::optional<double> centre, sigma;
    // One lot has no moving range: at a baseline of 1 the division by baseline - 1 would be by
    // zero, and at 0 the unsigned difference would wrap.
    if (baseline >= 2) {
        double sum = 0, ranges = 0;
        for (std::size_t i = 0; i < baseline; ++i) {
            sum += values[i];
            // The first value has no predecessor, so K lots give K - 1 ranges. For 0.50, 0.52,
            // 0.51 the centre is 0.51 and the ranges sum to 0.03; their mean 0.015 over 1.128
            // gives a sigma of about 0.0133, and limits of about 0.4701 and 0.5499.
            if (i > 0) ranges += std::fabs(values[i] - values[i - 1]);
        }
        centre = sum / static_cast<double>(baseline);
        // Never below what the data can resolve: a lot's median moves in steps of a raw
        // ratio's 1/1023, so a baseline of lots whose medians never moved would otherwise have
        // no limits at all, and no drift after it would show.
        sigma = std::max(ranges / static_cast<double>(baseline - 1) / 1.128, kSigmaFloor);
    }
    // The four figures are set together or all stay null, so a reader need test only one of them.
    if (centre && sigma) {
        chart["centre"] = *centre;
        chart["sigma"] = *sigma;
        chart["ucl"] = *centre + 3 * *sigma;
        chart["lcl"] = *centre - 3 * *sigma;
    }
    // The baseline's own lots are judged as well, against the limits they helped to set.
    for (std::size_t i = 0; i < values.size(); ++i) {
        nlohmann::json rules = nlohmann::json::array();
        if (centre && sigma) {
            // Signed distance from the centre in sigmas; the floor on sigma keeps the divisor
            // above zero.
            const auto z = [&](std::size_t k) { return (values[k] - *centre) / *sigma; };
            // The window of `n` ending at i holds at least `need` beyond `level` on the side
            // of point i, point i among them.
            const auto run_of = [&](std::size_t n, std::size_t need, double level) {
                // Too few lots yet for the window; this also keeps i + 1 - n below from wrapping.
                if (i + 1 < n) return false;
                const double side = z(i) >= 0 ? 1 : -1;
                // Point i must itself be beyond the level, so a lot back near the centre isn't
                // marked for its predecessors: z of 2.3, 2.4, 0.3 gives the third lot no rule 2,
                // while 2.3, 0.3, 2.4 does.
                if (side * z(i) <= level) return false;
                std::size_t beyond = 0;
                // Multiplying by `side` turns points across the centre negative, so they never
                // count towards the run.
                for (std::size_t k = i + 1 - n; k <= i; ++k) beyond += side * z(k) > level;
                return beyond >= need;
            };
            if (std::fabs(z(i)) > 3) rules.push_back(1);
            if (run_of(3, 2, 2)) rules.push_back(2);
            if (run_of(5, 4, 1)) rules.push_back(3);
            // Eight points are needed, and i - 7 would wrap with fewer.
            if (i >= 7) {
                const bool above = z(i) > 0;
                // A point exactly on the centre is on neither side, so it ends a run, here as
                // point i and in the loop as an earlier one.
                bool same = z(i) != 0;
                for (std::size_t k = i - 7; k <= i && same; ++k)
                    same = (z(k) > 0) == above && z(k) != 0;
                if (same) rules.push_back(4);
            }
        }
        chart["points"].push_back({{"value", values[i]}, {"rules", rules}});
    }
    return chart;
}

namespace {

// Indexed by the rule numbers that individuals_chart() pushes, which start at 1; the empty entry
// only fills place 0.
const char* kRuleNames[] = {"", "beyond 3 sigma", "2 of 3 beyond 2 sigma", "4 of 5 beyond 1 sigma",
                            "8 in a row on one side"};

}  // namespace

std::vector<std::string> spc_reasons(const nlohmann::json& charts, std::int64_t lot) {
    std::vector<std::string> reasons;
    for (const nlohmann::json& c : charts["charts"]) {
        // A golden line that `lot` has no point for ends in an older lot, whose broken rules must
        // not be blamed on this one.
        if (c["lots"].empty() || c["lots"].back()["id"].get<std::int64_t>() != lot) continue;
        for (const char* which : {"median", "spread"}) {
            const nlohmann::json& ch = c[which];
            const nlohmann::json& point = ch["points"].back();
            // A point has rules only where its chart has limits, so `lcl` and `ucl` are numbers,
            // not null, whenever this body runs.
            for (const nlohmann::json& r : point["rules"]) {
                char text[160];
                (void)std::snprintf(text, sizeof text,
                                    ": rule %d (%s) at %.6f, limits %.6f to %.6f from %zu lots",
                                    r.get<int>(), kRuleNames[r.get<int>()],
                                    point["value"].get<double>(), ch["lcl"].get<double>(),
                                    ch["ucl"].get<double>(), c["baseline"].get<std::size_t>());
                // The golden line's and ratio's names are joined on as strings, so their length
                // doesn't count against the fixed buffer.
                reasons.push_back("SPC golden " + c["golden"].get<std::string>() + " " +
                                  c["ratio"].get<std::string>() + " " + which + text);
            }
        }
    }
    return reasons;
}

void print_lots(const nlohmann::json& lots) {
    std::printf("%6s  %-20s  %9s  %7s  %-4s  %s\n", "lot", "recorded", "modules", "yield", "",
                "name");
    for (const nlohmann::json& l : lots) {
        const double modules = l["modules"].get<double>();
        // A lot of no modules shows a yield of 0 instead of dividing by zero; 150 filled of 200
        // shows 75.0%.
        const double yield = modules > 0 ? 100 * l["filled"].get<double>() / modules : 0;
        std::printf("%6lld  %-20s  %9lld  %6.1f%%  %-4s  %s\n", l["id"].get<long long>(),
                    l["recorded"].get<std::string>().c_str(), l["modules"].get<long long>(), yield,
                    l["result"].get<std::string>().c_str(),
                    printable(l["name"].get<std::string>(), 200).c_str());
    }
}

// Reads only the "charts" key, so it takes a larger document that holds one too.
void print_charts(const nlohmann::json& charts) {
    for (const nlohmann::json& c : charts["charts"]) {
        for (const char* which : {"median", "spread"}) {
            const nlohmann::json& ch = c[which];
            std::printf("golden %s %s %s (baseline: the first %zu lots)",
                        c["golden"].get<std::string>().c_str(),
                        c["ratio"].get<std::string>().c_str(), which,
                        c["baseline"].get<std::size_t>());
            if (ch["centre"].is_null())
                std::printf(": no limits (fewer than two baseline lots)\n");
            else
                std::printf(": centre %.6f, limits %.6f to %.6f\n", ch["centre"].get<double>(),
                            ch["lcl"].get<double>(), ch["ucl"].get<double>());
            for (std::size_t i = 0; i < ch["points"].size(); ++i) {
                const nlohmann::json& p = ch["points"][i];
                // Only lots that break a rule are listed; a chart with no such lot is just its
                // heading line.
                if (p["rules"].empty()) continue;
                std::string rules;
                for (const nlohmann::json& r : p["rules"])
                    rules += (rules.empty() ? "" : ", ") + std::string("rule ") +
                             std::to_string(r.get<int>()) + " (" + kRuleNames[r.get<int>()] + ")";
                std::printf("  lot %lld %s: %.6f breaks %s\n", c["lots"][i]["id"].get<long long>(),
                            printable(c["lots"][i]["name"].get<std::string>(), 100).c_str(),
                            p["value"].get<double>(), rules.c_str());
            }
        }
    }
}

}  // namespace s5k4h7_otp
