// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot against the lots before it (lot --against).

#ifndef S5K4H7_OTP_LOT_LOT_COMPARE_H
#define S5K4H7_OTP_LOT_LOT_COMPARE_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace s5k4h7_otp {

// Compares this lot's rows (JSON lines on descriptor `rows`) with the earlier lots' rows in the
// files `against`, through lot_compare.py (SciPy's tests), into `result`. On failure one line.
bool compare_lots(int rows, const std::vector<std::string>& against, std::optional<double> maxShift,
                  std::optional<double> maxYieldDrop, nlohmann::json& result, std::string& error);

// The comparison as text, for the printed summary.
void print_comparison(const nlohmann::json& comparison, const std::vector<std::string>& against);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_COMPARE_H
