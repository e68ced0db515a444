// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's summary: a few numbers per module, bounded output at any size.

#ifndef S5K4H7_OTP_LOT_LOT_SUMMARY_H
#define S5K4H7_OTP_LOT_LOT_SUMMARY_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lot/lot_row.h"
#include "lot/lot_tuning.h"

namespace s5k4h7_otp {

// Memory holds, per module, its unit ratios, an outlier bit and 16 bytes for its image's hash
// and name; names live in a spool file and are read back only where they are the answer (the
// first file of an identical group, the largest groups). The printed summary names at most a
// screenful of files whatever the lot's size.
class Summary {
  public:
    static constexpr std::size_t kNamedOutliers = 20;
    static constexpr std::size_t kNamedGolden = 20;  // golden ratios listed, the most common
    static constexpr std::size_t kNamedGroups = 5;
    static constexpr std::size_t kNamesPerGroup = 3;

    // `lineStatistics`: each golden line's count, median, MAD, mean and sd in the document even
    // without a tolerance (for the history).
    explicit Summary(std::optional<double> tolerance, const TuningRequest& tuning = {},
                     bool lineStatistics = false);
    ~Summary();
    Summary(const Summary&) = delete;
    Summary& operator=(const Summary&) = delete;

    // Adds the row; returns the first file of the lot with the same bytes, or "" (valid until
    // the next row is added).
    const std::string& add(const Row& row);
    nlohmann::json json() const;
    // Every module outside the tolerance, worst first, for the report: as many as there are.
    nlohmann::json every_outlier() const;

    std::size_t modules() const { return modules_; }
    std::size_t unreadable() const { return unreadable_; }
    std::size_t failed() const { return failed_; }
    // For the picture: every accepted module's ratios, outlier bit and golden line (the index
    // of its line among the document's golden_ratios, or the count of them for a line not
    // named there), in the lot's order.
    const std::array<std::vector<float>, 3>& unit() const { return unit_; }
    const std::vector<bool>& outlier() const { return isOutlier_; }
    std::vector<std::uint32_t> named_lines() const;
    void release_points();  // once the picture has them

    // A module outside the tolerance: where its name is, which accepted module it is, and its
    // largest |deviation|, which orders them.
    struct Outlier {
        std::uint64_t name;
        std::uint32_t accepted;
        double worst;
    };

  private:
    // Valid until the next call: a copy of a repeated image costs no copy of its name.
    const std::string& name_at(std::uint64_t offset) const;
    std::string read_name_at(std::uint64_t offset) const;  // from the spool itself

    std::optional<double> tolerance_;
    TuningRequest tuning_;
    bool lineStatistics_;
    // For typical and limit modules only: each accepted module's ratios, line and name.
    std::vector<TuningModule> tuningModules_;
    // The golden lines in the order they were first seen, with their modules and values.
    std::map<std::array<std::string, 3>, std::uint32_t> lineIndex_;
    std::vector<std::array<std::string, 3>> lines_;
    std::vector<std::size_t> lineModules_;
    std::vector<std::array<double, 3>> lineValues_;
    std::uint32_t lastLine_ = UINT32_MAX;
    std::vector<std::uint32_t> line_;  // each accepted module's
    // The lines by their modules, the most common first (of lines alike, the first seen).
    std::vector<std::uint32_t> lines_by_size() const;
    // The line's "statistics", and with a tolerance its "capability", into `out`.
    void line_capability(std::uint32_t line, const std::vector<std::uint32_t>& members,
                         std::size_t begin, std::size_t end, nlohmann::json& out) const;
    nlohmann::json outlier_json(const Outlier& o) const;
    void golden_json(nlohmann::json& doc) const;  // the golden lines into the document
    nlohmann::json identical_json() const;
    std::vector<const Outlier*> worst_first() const;
    std::size_t modules_ = 0, filled_ = 0, failed_ = 0, unreadable_ = 0, outlierCount_ = 0;
    std::map<std::string, std::size_t> reasons_;
    std::map<int, std::size_t> pages_;
    std::array<std::vector<float>, 3> unit_;
    std::vector<bool> isOutlier_;
    std::vector<Outlier> outliers_;   // in the lot's order
    int namesFd_ = -1;                // the spool of every module's name, as given
    std::uint64_t namesWritten_ = 0;  // what of it is in the file; the rest is namesTail_
    std::string namesTail_;
    // Each distinct image, by the first 64 bits of its SHA-256: how many modules had it and
    // where the first one's name is in the spool. Open addressing, so that a lot of a million
    // costs no million blocks; a slot with no module is free.
    struct Image {
        std::uint64_t hash;
        std::uint64_t firstName;
        std::uint32_t modules;
        std::uint32_t later;  // for an image seen again: 1 + its index into laterNames_
    };
    Image& image_slot(std::uint64_t hash);
    std::vector<Image> images_;
    std::size_t distinctImages_ = 0;
    // For images seen more than once: where the names of their next modules are, as many as a
    // group names; in the order they were first repeated.
    std::vector<std::array<std::uint64_t, kNamesPerGroup - 1>> laterNames_;
    std::string sameAs_;
    // The names repeated images were first seen under, by offset: a lot that holds one image
    // thousands of times (blank modules) reads its name back once, not once a copy. Bounded.
    mutable std::unordered_map<std::uint64_t, std::string> repeatedNames_;
};

// The summary as text, from its document alone: the text and the JSON can never disagree.
void print_summary(const nlohmann::json& doc);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_SUMMARY_H
