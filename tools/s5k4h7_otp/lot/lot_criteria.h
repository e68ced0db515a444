// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's acceptance criteria, from options and a criteria file, and the lot's verdict against
// them.

#ifndef S5K4H7_OTP_LOT_LOT_CRITERIA_H
#define S5K4H7_OTP_LOT_LOT_CRITERIA_H

#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace s5k4h7_otp {

// The criteria as their options were given ("" where not given), and the criteria file.
struct CriteriaText {
    std::string file;
    std::string tolerance, minYield, maxOutliers, minCpk, maxUnreadable, maxShift, maxYieldDrop,
            maxSeen;
};

struct Criteria {
    std::optional<double> tolerance;               // a share of golden
    std::optional<double> minYield;                // filled, of all modules
    std::optional<double> maxOutliers;             // outside the tolerance, of the accepted
    std::optional<double> minCpk;                  // of every golden line and ratio
    std::size_t maxUnreadable = 0;                 // files that could not be read
    std::optional<double> maxShift, maxYieldDrop;  // against earlier lots
    std::optional<std::size_t> maxSeen;            // modules in an earlier lot of the history
};

// Reads the criteria file (a JSON object whose keys are the options' names with '_' for '-')
// and the options, an option winning over the file. `against`: whether earlier lots are named,
// which the two bounds on them need; `history`, which --max-seen needs. On failure sets `error` to
// one line.
bool read_criteria(const CriteriaText& given, bool against, bool history, Criteria& criteria,
                   std::string& error);

// The criteria as the summary records them, under their file's keys.
nlohmann::json criteria_json(const Criteria& criteria);

// The lot's verdict from its summary document alone: {"result": "PASS" or "FAIL", "reasons":
// [one line per criterion that failed, with its figure], "judged": whether a criterion of the
// lot's own failed (not only its unreadable files, or the library on a module)}.
nlohmann::json lot_verdict(const nlohmann::json& doc, const Criteria& criteria);

// "lot: PASS", or "lot: FAIL: REASON; REASON".
std::string verdict_line(const nlohmann::json& verdict);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_CRITERIA_H
