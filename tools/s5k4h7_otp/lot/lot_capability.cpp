// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Process capability of one golden line's ratio against golden ± tolerance.

#include "lot/lot_capability.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace s5k4h7_otp {
namespace {

// The one-sided 95% point of the standard normal distribution.
constexpr double kZ95 = 1.6448536269514722;

// The p-quantile of sorted values, interpolated between the order statistics around (n - 1) p:
// the estimator spreadsheets and numpy use by default, so that a reader can check the figure.
double quantile(const std::vector<double>& sorted, double p) {
    // Needs at least one value: on an empty vector size() - 1 would wrap around. With four values
    // and p = 0.5, h is 1.5, so the result lies halfway between sorted[1] and sorted[2].
    const double h = static_cast<double>(sorted.size() - 1) * p;
    const auto below = static_cast<std::size_t>(std::floor(h));
    // At the last index there is no upper neighbour to interpolate towards, as with a single value
    // or p = 1.
    if (below + 1 >= sorted.size()) return sorted.back();
    return sorted[below] + (h - static_cast<double>(below)) * (sorted[below + 1] - sorted[below]);
}

// The negated test also turns away a NaN divisor, so a zero spread gives no index instead of an
// infinite one.
std::optional<double> ratio(double over, double under) {
    if (!(under > 0) || !std::isfinite(over / under)) return std::nullopt;
    return over / under;
}

}  // namespace

// Sorts the caller's vector in place once it holds two values or more, so its original order is
// lost. A NaN among them would break the ordering that the sort relies on.
Capability capability_of(std::vector<double>& values, double lower, double upper, bool indices) {
    Capability c;
    c.lower = lower;
    c.upper = upper;
    c.count = values.size();
    if (values.empty()) return c;
    if (values.size() == 1) {  // a centre, no spread to speak of
        c.mean = values[0];
        c.median = values[0];
        c.mad = 0.0;
        return c;
    }
    const double n = static_cast<double>(values.size());
    c.mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
    const double squares = std::accumulate(
            values.begin(), values.end(), 0.0,
            [&c](double sum, double v) { return sum + (v - c.mean) * (v - c.mean); });
    // The sample deviation: the early returns leave n at 2 or more, so the divisor is never zero.
    c.sd = std::sqrt(squares / (n - 1));
    std::sort(values.begin(), values.end());
    c.median = quantile(values, 0.5);
    // Unscaled median of the distances from the median: 1, 2, 4 has median 2, distances 0, 1, 2
    // once sorted, and so a mad of 1.
    std::vector<double> spread(values.size());
    std::transform(values.begin(), values.end(), spread.begin(),
                   [&c](double v) { return std::fabs(v - *c.median); });
    std::sort(spread.begin(), spread.end());
    c.mad = quantile(spread, 0.5);
    if (!indices) return c;
    c.cp = ratio(upper - lower, 6 * c.sd);
    // The nearer limit decides, and a mean outside the limits makes this negative. Limits 0.9 and
    // 1.1, mean 1.04 and sd 0.02 give cp 1.67 but cpk 0.06 / 0.06 = 1.
    c.cpk = ratio(std::min(upper - c.mean, c.mean - lower), 3 * c.sd);
    // An approximate one-sided bound that tightens as n grows: a cpk of 1 from 50 values gives
    // about 0.82.
    if (c.cpk)
        c.cpkLower95 = *c.cpk - kZ95 * std::sqrt(1 / (9 * n) + *c.cpk * *c.cpk / (2 * (n - 1)));
    // On a normal distribution these two percentiles lie three deviations either side of the mean.
    // In a small sample they sit close to the extremes: with 101 values, h is 0.135, just above
    // the smallest.
    c.p00135 = quantile(values, 0.00135);
    c.p50 = quantile(values, 0.5);
    c.p99865 = quantile(values, 0.99865);
    c.cpPercentile = ratio(upper - lower, *c.p99865 - *c.p00135);
    // Each side is measured against its own half of the spread, so a skewed distribution is not
    // judged as symmetric.
    const std::optional<double> high = ratio(upper - *c.p50, *c.p99865 - *c.p50),
                                low = ratio(*c.p50 - lower, *c.p50 - *c.p00135);
    if (high && low) c.cpkPercentile = std::min(*high, *low);
    return c;
}

nlohmann::json statistics_json(const Capability& c) {
    const auto value = [](const std::optional<double>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    // A single value still reports its mean here, while sd needs two.
    const bool some = c.count >= 2;
    return {{"count", c.count},
            {"median", value(c.median)},
            {"mad", value(c.mad)},
            {"mean", c.count > 0 ? nlohmann::json(c.mean) : nlohmann::json(nullptr)},
            {"sd", some ? nlohmann::json(c.sd) : nlohmann::json(nullptr)}};
}

nlohmann::json capability_json(const Capability& c) {
    const auto value = [](const std::optional<double>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    // Unlike statistics_json, a single value gives a null mean here too.
    const bool some = c.count >= 2;
    return {{"count", c.count},
            {"lower_limit", c.lower},
            {"upper_limit", c.upper},
            {"mean", some ? nlohmann::json(c.mean) : nlohmann::json(nullptr)},
            {"sd", some ? nlohmann::json(c.sd) : nlohmann::json(nullptr)},
            {"cp", value(c.cp)},
            {"cpk", value(c.cpk)},
            {"cpk_lower_95", value(c.cpkLower95)},
            {"p0_135", value(c.p00135)},
            {"p50", value(c.p50)},
            {"p99_865", value(c.p99865)},
            {"cp_percentile", value(c.cpPercentile)},
            {"cpk_percentile", value(c.cpkPercentile)}};
}

}  // namespace s5k4h7_otp
