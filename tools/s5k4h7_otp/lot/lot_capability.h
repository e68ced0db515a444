// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Process capability of one golden line's ratio against golden ± tolerance.

#ifndef S5K4H7_OTP_LOT_LOT_CAPABILITY_H
#define S5K4H7_OTP_LOT_LOT_CAPABILITY_H

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace s5k4h7_otp {

// Cp and Cpk from the mean and the sample standard deviation, with Cpk's lower 95% confidence
// bound (Bissell's normal approximation); and the indices from the 0.135%, 50% and 99.865%
// points of the values themselves (ISO 22514-2's percentile method, the quantiles by linear
// interpolation between order statistics), which hold for a lot that is not normal. An index
// that cannot be computed (fewer than two modules, no spread) has no value.
struct Capability {
    std::size_t count = 0;
    double lower = 0, upper = 0;  // golden minus and plus the tolerance
    double mean = 0, sd = 0;
    std::optional<double> median, mad;  // the median absolute deviation, unscaled
    std::optional<double> cp, cpk, cpkLower95;
    std::optional<double> p00135, p50, p99865;
    std::optional<double> cpPercentile, cpkPercentile;
};

// `values` is sorted in place. Without `indices`, only the count, mean, sd, median and MAD.
Capability capability_of(std::vector<double>& values, double lower, double upper,
                         bool indices = true);

nlohmann::json capability_json(const Capability& c);
// The count, median, MAD, mean and sd, which a line has with or without a tolerance.
nlohmann::json statistics_json(const Capability& c);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_CAPABILITY_H
