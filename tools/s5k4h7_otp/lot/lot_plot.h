// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's picture, drawn by matplotlib through the script installed beside the tool.

#ifndef S5K4H7_OTP_LOT_LOT_PLOT_H
#define S5K4H7_OTP_LOT_LOT_PLOT_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lot/lot_summary.h"

namespace s5k4h7_otp {

// Draws the picture of `summary` (whose document is `doc`) to `out`, written as the CSV is:
// into a file of its own beside `out`, put in place only when the drawing succeeded, so that a
// failed or interrupted draw leaves the old picture. The summary's points are handed over and
// freed before the drawing starts. On failure sets `error` to one line with the real cause (the
// script's own last line).
bool draw_lot(Summary& summary, const nlohmann::json& doc, const std::string& out,
              const std::vector<std::string>& against, std::string& error);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_PLOT_H
