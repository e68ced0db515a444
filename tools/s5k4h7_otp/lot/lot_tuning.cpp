// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Typical and limit modules of a lot, for camera tuning.

#include "lot/lot_tuning.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <numeric>

#include "input/text.h"
#include "numbers.h"

namespace s5k4h7_otp {
namespace {

// A spread of zero (every module alike in a ratio) would make every other module infinitely far:
// the smallest step of the ratio's encoding stands in for it.
constexpr double kSmallestSpread = 1.0 / 1023 / 2;

// The modules that share one golden line. tuning_json fills the members, then centre_line sets the
// centre and spread; until then both are zero and distance_of has no meaning.
struct Line {
    std::vector<std::size_t> members;  // indices into the modules, in the lot's order
    // Index 0 is R/G and index 1 is B/G, here and wherever a ratio is picked by number.
    double centre[2] = {0, 0}, mad[2] = {0, 0};
};

// The part that typical and limit entries have in common; the callers add the distance and the
// direction. The name goes through utf8_text because JSON strings must be UTF-8, and the library
// throws when it dumps other bytes.
nlohmann::json module_entry(const TuningModule& m, const std::string& name) {
    nlohmann::json e = {{"unit_rg", static_cast<double>(m.rg)},
                        {"unit_bg", static_cast<double>(m.bg)}};
    e["file"] = utf8_text(name);
    return e;
}

using Modules = std::vector<TuningModule>;
using NameOf = std::function<std::string(std::uint64_t)>;

// A golden line's centre and spread in R/G and B/G: the medians and their MADs.
void centre_line(Line& line, const Modules& modules) {
    // For 1.00, 1.02 and 1.10 the median is 1.02, the deviations are 0.02, 0 and 0.08, and the MAD
    // is 0.02. One far module therefore hardly moves either number. The line must have members.
    for (int k = 0; k < 2; ++k) {
        std::vector<double> v(line.members.size());
        std::transform(line.members.begin(), line.members.end(), v.begin(),
                       [&modules, k](std::size_t i) {
                           return static_cast<double>(k == 0 ? modules[i].rg : modules[i].bg);
                       });
        line.centre[k] = median(v);
        const double centre = line.centre[k];
        // The values are overwritten by their deviations, so the centre has to be taken before
        // this step.
        std::transform(v.begin(), v.end(), v.begin(),
                       [centre](double x) { return std::fabs(x - centre); });
        line.mad[k] = median(v);
    }
}

// How far a module lies from its line's centre, in MADs of each ratio.
double distance_of(const Line& line, const TuningModule& m) {
    // The MAD is used as it is, not scaled to a standard deviation. With a MAD of 0 the divisor is
    // 1/2046, so a module 0.001 off the centre counts as about 2.05 away.
    const auto standardised = [&](int k) {
        const double x = static_cast<double>(k == 0 ? m.rg : m.bg);
        return (x - line.centre[k]) / std::max(line.mad[k], kSmallestSpread);
    };
    // The two ratios are combined as a plain Euclidean length: 3 MADs off in R/G and 4 in B/G make
    // 5.
    const double r = standardised(0), b = standardised(1);
    return std::sqrt(r * r + b * b);
}

// The `count` modules nearest the line's centre, into `entry`. Ordered by the distance to a
// millionth of a MAD, then by the lot's order: equal distances (the ratios are steps of 1/1023)
// must not be told apart by rounding.
nlohmann::json typical_entry(const Line& line, const Modules& modules, std::size_t count,
                             nlohmann::json entry, const NameOf& name_of) {
    // Pairs compare by their first part and then by the index, which gives the order wanted
    // without a comparator. A distance of 1.2345678 becomes the key 1234568.
    std::vector<std::pair<long long, std::size_t>> near(line.members.size());
    std::transform(line.members.begin(), line.members.end(), near.begin(), [&](std::size_t i) {
        return std::make_pair(std::llround(distance_of(line, modules[i]) * 1e6), i);
    });
    // A line with fewer modules than asked for gives all it has. Only the first k places are
    // sorted, and only those modules have their names looked up.
    const std::size_t k = std::min(count, near.size());
    std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(k), near.end());
    entry["typical"] = nlohmann::json::array();
    for (std::size_t j = 0; j < k; ++j) {
        const TuningModule& m = modules[near[j].second];
        nlohmann::json e = module_entry(m, name_of(m.name));
        // The full distance is stored; the rounded key serves the ordering alone.
        e["distance"] = distance_of(line, m);
        entry["typical"].push_back(e);
    }
    return entry;
}

// The principal axes of the covariance of (R/G, B/G) over `within`: the major's, then the
// minor's unit vector.
std::array<std::array<double, 2>, 2> principal_axes(const std::vector<std::size_t>& within,
                                                    const Modules& modules) {
    double mean[2] = {0, 0};
    for (std::size_t i : within) {
        mean[0] += static_cast<double>(modules[i].rg) / static_cast<double>(within.size());
        mean[1] += static_cast<double>(modules[i].bg) / static_cast<double>(within.size());
    }
    // The sums are not divided by the number of modules: a common factor cancels in the angle,
    // which is all that is taken from them.
    double sxx = 0, syy = 0, sxy = 0;
    for (std::size_t i : within) {
        const double x = static_cast<double>(modules[i].rg) - mean[0];
        const double y = static_cast<double>(modules[i].bg) - mean[1];
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    // With sxx equal to syy and a positive sxy, atan2 gives 90 degrees and the major axis lies at
    // 45. The half angle stays within 90 degrees either way, so the major axis never points
    // towards lower R/G. Modules all alike give an angle of 0, the R/G axis itself.
    const double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);  // of the major axis
    return {{{std::cos(angle), std::sin(angle)}, {-std::sin(angle), std::cos(angle)}}};
}

// The modules within the tolerance farthest from the centre in each direction, into `entry`;
// null where no module of the line is within.
nlohmann::json limits_entry(const Line& line, const Modules& modules, nlohmann::json entry,
                            const NameOf& name_of) {
    // Outliers are left out of the axes and of the choice, yet line.centre still comes from every
    // member of the line.
    std::vector<std::size_t> within;
    std::copy_if(line.members.begin(), line.members.end(), std::back_inserter(within),
                 [&modules](std::size_t i) { return !modules[i].outlier; });
    if (within.empty()) return nullptr;
    const std::array<std::array<double, 2>, 2> axes = principal_axes(within, modules);
    struct Direction {
        const char* name;
        std::function<double(std::size_t)> score;
    };
    // The score is the module's offset from the centre projected on axis a, with the sign turning
    // it round: an offset of (0.02, 0.01) on axis (1, 0) with sign -1 scores -0.02. The values a
    // and sign are captured by copy because they end when this call returns, before the scores are
    // used.
    const auto along = [&](std::size_t a, double sign) {
        return [&, a, sign](std::size_t i) {
            return sign * ((static_cast<double>(modules[i].rg) - line.centre[0]) * axes[a][0] +
                           (static_cast<double>(modules[i].bg) - line.centre[1]) * axes[a][1]);
        };
    };
    // The low directions negate the ratio so that the largest score wins in every case. One module
    // may win several directions; if it is the only one within the tolerance, it wins them all.
    const std::vector<Direction> directions = {
            {"R/G high", [&](std::size_t i) { return static_cast<double>(modules[i].rg); }},
            {"R/G low", [&](std::size_t i) { return -static_cast<double>(modules[i].rg); }},
            {"B/G high", [&](std::size_t i) { return static_cast<double>(modules[i].bg); }},
            {"B/G low", [&](std::size_t i) { return -static_cast<double>(modules[i].bg); }},
            {"major axis +", along(0, 1)},
            {"major axis -", along(0, -1)},
            {"minor axis +", along(1, 1)},
            {"minor axis -", along(1, -1)},
    };
    // A braced pair of numbers becomes a JSON array, while a pair that starts with a string
    // becomes a key and its value.
    entry["axes"] = {{"major", {axes[0][0], axes[0][1]}}, {"minor", {axes[1][0], axes[1][1]}}};
    entry["limits"] = nlohmann::json::array();
    for (const Direction& d : directions) {
        std::size_t best = within.front();
        for (std::size_t i : within)
            if (d.score(i) > d.score(best)) best = i;  // the first of equals stays
        nlohmann::json e = module_entry(modules[best], name_of(modules[best].name));
        e["direction"] = d.name;
        // This is the distance in MADs, as for the typical modules, and not the score that chose
        // the module.
        e["distance"] = distance_of(line, modules[best]);
        entry["limits"].push_back(e);
    }
    return entry;
}

}  // namespace

// Groups the modules by golden line, keeps the largest lines and writes the kinds of entry
// requested. Each module's line is used as an index and must be below golden.size(). name_of turns
// a module's stored name offset into text. With nothing requested the result is an empty object.
nlohmann::json tuning_json(const std::vector<TuningModule>& modules,
                           const std::vector<std::array<std::string, 3>>& golden,
                           const TuningRequest& request,
                           const std::function<std::string(std::uint64_t)>& name_of) {
    nlohmann::json doc = nlohmann::json::object();
    if (request.typical == 0 && !request.limits) return doc;
    std::vector<Line> lines(golden.size());
    for (std::size_t i = 0; i < modules.size(); ++i) lines[modules[i].line].members.push_back(i);
    std::vector<std::size_t> order(lines.size());
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps lines of equal size in the order of `golden`: sizes 4, 9 and 4 give
    // the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&lines](std::size_t a, std::size_t b) {
        return lines[a].members.size() > lines[b].members.size();
    });
    if (order.size() > request.lines) order.resize(request.lines);

    nlohmann::json typical = nlohmann::json::array(), limits = nlohmann::json::array();
    for (const std::size_t li : order) {
        Line& line = lines[li];
        // A line without modules has no median to take.
        if (line.members.empty()) continue;
        centre_line(line, modules);
        // Built after centre_line, whose results it copies. Both kinds of entry start from their
        // own copy of it.
        const nlohmann::json head = {
                {"golden",
                 {{"golden_rg", golden[li][0]},
                  {"golden_bg", golden[li][1]},
                  {"golden_grgb", golden[li][2]}}},
                {"modules", line.members.size()},
                {"centre", {{"unit_rg", line.centre[0]}, {"unit_bg", line.centre[1]}}},
                {"mad", {{"unit_rg", line.mad[0]}, {"unit_bg", line.mad[1]}}}};
        if (request.typical > 0)
            typical.push_back(typical_entry(line, modules, request.typical, head, name_of));
        // A line whose modules are all outliers gets no limits entry, though its typical entry
        // remains.
        if (request.limits)
            if (nlohmann::json entry = limits_entry(line, modules, head, name_of); !entry.is_null())
                limits.push_back(entry);
    }
    // A requested kind is written even when its array is empty, and one not requested has no key,
    // which is how print_tuning tells them apart.
    if (request.typical > 0) doc["typical"] = typical;
    if (request.limits) doc["limits"] = limits;
    return doc;
}

// Reads the keys tuning_json writes, at the top level of the document it is given.
void print_tuning(const nlohmann::json& doc) {
    const auto line_head = [](const nlohmann::json& entry) {
        std::printf(
                "  golden R/G %s, B/G %s, Gr/Gb %s (%zu modules): centre R/G %.6f, B/G %.6f; "
                "MAD %.6f, %.6f\n",
                entry["golden"]["golden_rg"].get<std::string>().c_str(),
                entry["golden"]["golden_bg"].get<std::string>().c_str(),
                entry["golden"]["golden_grgb"].get<std::string>().c_str(),
                entry["modules"].get<std::size_t>(), entry["centre"]["unit_rg"].get<double>(),
                entry["centre"]["unit_bg"].get<double>(), entry["mad"]["unit_rg"].get<double>(),
                entry["mad"]["unit_bg"].get<double>());
    };
    if (doc.contains("typical")) {
        std::printf("typical modules (nearest the centre, in MADs):\n");
        for (const nlohmann::json& entry : doc["typical"]) {
            line_head(entry);
            // The same key is used at two levels: the outer "typical" lists golden lines, the
            // inner one the modules of a line, nearest first. "limits" below is nested the same
            // way.
            for (const nlohmann::json& m : entry["typical"])
                std::printf("    %5.2f  R/G %.6f  B/G %.6f  %s\n", m["distance"].get<double>(),
                            m["unit_rg"].get<double>(), m["unit_bg"].get<double>(),
                            printable(m["file"].get<std::string>(), 200).c_str());
        }
    }
    if (doc.contains("limits")) {
        std::printf("limit modules (farthest from the centre, in MADs):\n");
        for (const nlohmann::json& entry : doc["limits"]) {
            line_head(entry);
            for (const nlohmann::json& m : entry["limits"])
                std::printf("    %-12s %5.2f  R/G %.6f  B/G %.6f  %s\n",
                            m["direction"].get<std::string>().c_str(), m["distance"].get<double>(),
                            m["unit_rg"].get<double>(), m["unit_bg"].get<double>(),
                            printable(m["file"].get<std::string>(), 200).c_str());
        }
    }
}

}  // namespace s5k4h7_otp
