// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Typical and limit modules of a lot, for camera tuning: per golden line, the accepted modules
// nearest the colour centre and those farthest from it.

#ifndef S5K4H7_OTP_LOT_LOT_TUNING_H
#define S5K4H7_OTP_LOT_LOT_TUNING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace s5k4h7_otp {

// One accepted module: its unit R/G and B/G, its golden line, and how to get its name.
struct TuningModule {
    float rg, bg;
    std::uint32_t line;  // index into the lines' golden texts
    std::uint64_t name;  // handed to the name lookup
    bool outlier;        // outside --tolerance
};

struct TuningRequest {
    std::size_t typical = 0;  // K nearest the centre, per line; 0: none
    bool limits = false;
    std::size_t lines = 5;  // the largest golden lines only, to keep the summary bounded
};

// The "typical" and "limits" members of the lot's summary. The centre of a line is the median
// of its unit R/G and of its unit B/G; distances are in units of each ratio's median absolute
// deviation (MAD), sqrt(dr^2 + db^2). Limits are the modules (within --tolerance where it was
// given) with the largest and smallest R/G and B/G, and the largest and smallest projection on
// the two principal axes of the line's covariance of R/G and B/G. Ties (distances equal to a
// millionth of a MAD) go to the module first in the lot's order.
nlohmann::json tuning_json(const std::vector<TuningModule>& modules,
                           const std::vector<std::array<std::string, 3>>& golden,
                           const TuningRequest& request,
                           const std::function<std::string(std::uint64_t)>& name_of);

// The same as text lines for the printed summary.
void print_tuning(const nlohmann::json& doc);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_TUNING_H
