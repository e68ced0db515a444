// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's summary: a few numbers per module, bounded output at any size.

#include "lot/lot_summary.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>

#include "input/text.h"
#include "lot/lot_capability.h"
#include "numbers.h"
#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// Gathers a lot's modules one row at a time and turns them into a JSON document. add() counts the
// verdicts, spools the file names, groups identical images by hash and, for accepted modules,
// appends the ratios and the golden line to vectors that share one index. json() then computes its
// sections from that state through stats_of(), golden_json() and identical_json(). Names are held
// as offsets into the spool and read back when a section needs them. release_points() drops the
// per-module vectors, so the reports have to come before it.
struct Stats {
    std::size_t count = 0;
    double min = 0, median = 0, mean = 0, sd = 0, max = 0;
};

// An empty input leaves the count at 0, which json() checks to write null for the other fields.
Stats stats_of(std::vector<float> values) {
    Stats st;
    st.count = values.size();
    if (values.empty()) return st;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    st.min = *low;
    st.max = *high;
    const std::size_t n = values.size();
    st.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
    const double squares = std::accumulate(
            values.begin(), values.end(), 0.0,
            [&](double sum, float v) { return sum + (v - st.mean) * (v - st.mean); });
    // The sample deviation, divided by n - 1: for 1, 2, 3 the squares sum to 2 and sd is 1. A
    // single value would divide by zero, so it gets 0.
    st.sd = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0;
    st.median = median(std::vector<double>(values.begin(), values.end()));
    return st;
}

// A number for the document: JSON has no infinity or NaN, and a script must not take a 0 for one.
nlohmann::json number_or_null(double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

// The first 16 hex digits as a 64-bit number. The string must hold at least 16; add() checks for
// 64 before it calls.
std::uint64_t hash_prefix(const std::string& sha256) {
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = sha256[i];
        // Digits sort before letters in ASCII, so the test against '9' splits the two; the 0x20
        // bit turns 'F' into 'f', and both give 15.
        hash = hash << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return hash;
}

}  // namespace

// A tolerance turns the line statistics on as well: golden_json() reads each unnamed line's
// "capability", which only line_capability() fills.
Summary::Summary(std::optional<double> tolerance, const TuningRequest& tuning, bool lineStatistics)
    : tolerance_(tolerance),
      tuning_(tuning),
      lineStatistics_(lineStatistics || tolerance.has_value()),
      namesFd_(scratch_file()) {}

// Swapping with an empty vector gives the memory back, which clear() need not do. json(),
// every_outlier() and named_lines() read these vectors by accepted module, so they must have run
// before this.
void Summary::release_points() {
    for (std::vector<float>& v : unit_) std::vector<float>().swap(v);
    std::vector<bool>().swap(isOutlier_);
    std::vector<std::uint32_t>().swap(line_);
}

Summary::~Summary() {
    if (namesFd_ >= 0) (void)close(namesFd_);
}

// Returns a reference into the cache, good only until a later call clears it: callers copy the
// name at once. The cache changes although the method is const, and there is no lock, so two
// threads must not ask at the same time.
const std::string& Summary::name_at(std::uint64_t offset) const {
    static const std::string kNone;
    if (namesFd_ < 0) return kNone;
    constexpr std::size_t kRepeatedNamesKept = 4096;
    const auto known = repeatedNames_.find(offset);
    if (known != repeatedNames_.end()) return known->second;
    if (repeatedNames_.size() >= kRepeatedNamesKept) repeatedNames_.clear();
    std::string& name = repeatedNames_[offset];
    name = read_name_at(offset);
    return name;
}

// A record is a 4-byte size followed by the name's bytes. An offset counts from the start of the
// spool as if all of it were on disk, so comparing it with namesWritten_ tells whether the record
// is in the file or still in the tail.
std::string Summary::read_name_at(std::uint64_t offset) const {
    std::uint32_t size = 0;
    if (offset >= namesWritten_) {  // still in memory
        const std::size_t at = static_cast<std::size_t>(offset - namesWritten_);
        if (namesTail_.size() < at + sizeof size) return "";
        std::memcpy(&size, namesTail_.data() + at, sizeof size);
        return namesTail_.substr(at + sizeof size, size);
    }
    // One read for the size and a name of ordinary length, a second for a longer one.
    char head[256];
    const ssize_t got = pread(namesFd_, head, sizeof head, static_cast<off_t>(offset));
    if (got < static_cast<ssize_t>(sizeof size)) return "";
    std::memcpy(&size, head, sizeof size);
    // The 256 bytes hold the size and a name of up to 252 bytes. A name of 300 takes the second
    // read, which starts 4 bytes after the offset. The last record of the file may give a short
    // first read and still be complete.
    if (sizeof size + size <= static_cast<std::size_t>(got))
        return std::string(head + sizeof size, size);
    std::string name(size, '\0');
    if (pread(namesFd_, name.data(), size, static_cast<off_t>(offset + sizeof size)) !=
        static_cast<ssize_t>(size))
        return "";
    return name;
}

// Finds the hash's slot or claims a free one, in an open-addressed table where modules == 0 marks
// a free slot. A caller that gets a new slot must raise its module count, or the slot still counts
// as free. The reference lasts until the next call, which may grow the table.
Summary::Image& Summary::image_slot(std::uint64_t hash) {
    // With 1024 slots, 768 distinct images are the most held: the next call doubles the table
    // first. An empty table also passes this test, so the first call allocates it. The free slots
    // left over are what ends the probe below.
    if (4 * (distinctImages_ + 1) > 3 * images_.size()) {  // at most three quarters full
        std::vector<Image> old(std::max<std::size_t>(1024, 2 * images_.size()));
        old.swap(images_);
        // Counted afresh, because the calls in the loop add one for each image moved. The doubled
        // table is far from its limit, so these calls do not grow it again.
        distinctImages_ = 0;
        for (const Image& image : old)
            if (image.modules > 0) image_slot(image.hash) = image;
    }
    // The hash is a digest's: its low bits are as good an index as any.
    const std::size_t mask = images_.size() - 1;
    // The mask works as a remainder only because the size is a power of two: 1024 at first, then
    // doubled.
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (images_[at].modules > 0 && images_[at].hash != hash) at = (at + 1) & mask;
    if (images_[at].modules == 0) {
        images_[at].hash = hash;
        ++distinctImages_;
    }
    return images_[at];
}

// Returns the name of the first module with the same image, or an empty string. The reference is
// to a member that the next call overwrites. Rows must come in the lot's order, since first names,
// runs of golden lines and ties among outliers all rest on it.
const std::string& Summary::add(const Row& row) {
    ++modules_;
    if (row.verdict == Verdict::kUnreadable) ++unreadable_;
    if (row.verdict == Verdict::kFailed) ++failed_;
    sameAs_.clear();
    std::uint64_t nameOffset = UINT64_MAX;  // no name, where the spool has none: never another's
    if (row.verdict != Verdict::kUnreadable && row.sha256.size() == 64 && namesFd_ >= 0) {
        // Names go to the spool 64 KiB at a time; a repeated image's first name is read
        // back from memory while it is recent, with no flush or seek per row.
        const std::uint64_t offset = namesWritten_ + namesTail_.size();
        // The place this record will have once written: with 65600 bytes in the file and 40 in the
        // tail, it is 65640. It stays valid when the tail is flushed later.
        nameOffset = offset;
        const auto size = static_cast<std::uint32_t>(row.file.size());
        namesTail_.append(reinterpret_cast<const char*>(&size), sizeof size);
        namesTail_ += row.file;
        constexpr std::size_t kSpoolWrite = std::size_t{1} << 16;
        if (namesTail_.size() >= kSpoolWrite) {
            // A spool that cannot be written only costs the names of repeated images (""),
            // never a wrong one.
            if (!write_all(namesFd_, namesTail_.data(), namesTail_.size())) {
                (void)close(namesFd_);
                namesFd_ = -1;
            }
            // The tail goes out whole, so no record lies half in the file and half in memory, and
            // read_name_at() can choose by the offset alone.
            namesWritten_ += namesTail_.size();
            namesTail_.clear();
        }
        const std::uint64_t hash = hash_prefix(row.sha256);
        Image& image = image_slot(hash);
        if (image.modules == 0) {
            image.firstName = offset;
        } else {
            sameAs_ = name_at(image.firstName);
            // `later` is an index plus one, 0 meaning none yet. The entry is made at an image's
            // second module, so images met once take no room in laterNames_.
            if (image.later == 0) {
                laterNames_.emplace_back();
                image.later = static_cast<std::uint32_t>(laterNames_.size());
            }
            // The count is still that of the earlier modules here: the second module sees 1 and
            // goes to index 0. Together with firstName, at most kNamesPerGroup names are kept,
            // while the count goes on.
            if (image.modules < kNamesPerGroup)
                laterNames_[image.later - 1][image.modules - 1] = offset;
        }
        // Raised last, since the tests above need the number before this module. It also marks a
        // new slot as taken.
        ++image.modules;
    }
    // What follows is for accepted modules only. unit_, line_ and isOutlier_ each get one entry
    // per such module, so one index serves all three.
    if (row.verdict != Verdict::kFilled) {
        ++reasons_[row.reason];
        return sameAs_;
    }
    ++filled_;
    if (row.page) ++pages_[*row.page];
    for (std::size_t k = 0; k < 3; ++k) unit_[k].push_back(row.unit[k]);
    // Modules of one golden line come in runs: the last line is tried first.
    if (lastLine_ == UINT32_MAX || lines_[lastLine_] != row.golden) {
        // emplace() leaves a known line alone and gives its index. A new one takes the next index,
        // and lines_, lineModules_ and lineValues_ grow together to stay parallel. The ratios'
        // text is converted to numbers once per line, not once per module.
        const auto [it, isNew] =
                lineIndex_.emplace(row.golden, static_cast<std::uint32_t>(lines_.size()));
        if (isNew) {
            lines_.push_back(row.golden);
            lineModules_.push_back(0);
            std::array<double, 3> values{};
            for (std::size_t k = 0; k < 3; ++k)
                values[k] = std::strtod(row.golden[k].c_str(), nullptr);
            lineValues_.push_back(values);
        }
        lastLine_ = it->second;
    }
    ++lineModules_[lastLine_];
    line_.push_back(lastLine_);
    bool strays = false;
    if (tolerance_) {
        const std::array<double, 3> deviation = deviations(row.unit, lineValues_[lastLine_]);
        strays = outside_tolerance(deviation, *tolerance_);
        if (strays) {
            // A ratio that is no number is the worst of all.
            const double largest = largest_deviation(deviation);
            // A NaN compares false with everything and would break the ordering worst_first()
            // sorts by; infinity puts the module at the top instead.
            const double worst = std::isnan(largest) ? INFINITY : std::fabs(largest);
            ++outlierCount_;
            // filled_ already counts this module, so filled_ - 1 is its index in unit_ and line_,
            // where outlier_json() looks it up.
            outliers_.push_back({nameOffset, static_cast<std::uint32_t>(filled_ - 1), worst});
        }
    }
    isOutlier_.push_back(strays);
    if (tuning_.typical > 0 || tuning_.limits)
        tuningModules_.push_back({row.unit[0], row.unit[1], lastLine_, nameOffset, strays});
    return sameAs_;
}

// The golden ratios seen, the most common first, a screenful at most; with a tolerance, each
// with its capability, and the lowest Cpk of the lines not named.
void Summary::golden_json(nlohmann::json& doc) const {
    const std::vector<std::uint32_t> bySize = lines_by_size();
    doc["golden_groups"] = bySize.size();
    doc["golden_ratios"] = nlohmann::json::array();
    // The accepted modules by line, in the lot's order within each: one counting sort.
    std::vector<std::size_t> start(lines_.size() + 1, 0);
    // Running totals: lines of 3, 1 and 2 modules give 0, 3, 4, 6, so the second line's members
    // are at index 3 up to, not including, 4.
    for (std::size_t l = 0; l < lines_.size(); ++l) start[l + 1] = start[l] + lineModules_[l];
    std::vector<std::uint32_t> members(line_.size());
    if (lineStatistics_) {
        // A copy to move forward as the places fill; `start` must stay as it is, for it gives
        // line_capability() its ranges.
        std::vector<std::size_t> at(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < line_.size(); ++i)
            members[at[line_[i]]++] = static_cast<std::uint32_t>(i);
    }
    nlohmann::json others = {
            {"lines", 0}, {"modules", 0}, {"lowest_cpk", nlohmann::json::object()}};
    for (std::size_t i = 0; i < bySize.size(); ++i) {
        const std::uint32_t l = bySize[i];
        nlohmann::json line = {{"golden_rg", lines_[l][0]},
                               {"golden_bg", lines_[l][1]},
                               {"golden_grgb", lines_[l][2]},
                               {"modules", lineModules_[l]}};
        if (lineStatistics_) line_capability(l, members, start[l], start[l + 1], line);
        // A named line is moved into the document and ends its turn here. The code below sees only
        // the lines past kNamedGolden, and its `line` is still whole.
        if (i < kNamedGolden) {
            doc["golden_ratios"].push_back(std::move(line));
            continue;
        }
        others["lines"] = others["lines"].get<std::size_t>() + 1;
        others["modules"] = others["modules"].get<std::size_t>() + lineModules_[l];
        if (!tolerance_) continue;
        // A line with no Cpk (too few modules, no spread) is the lowest: it shows nothing.
        for (const auto& [ratio, c] : line["capability"].items()) {
            nlohmann::json& lowest = others["lowest_cpk"][ratio];
            // The first line seen is taken as it is, and a null Cpk, once stored, stays. Values of
            // 1.2, 0.8, null and 0.5 in turn leave 1.2, 0.8, null and null.
            const bool lower =
                    lowest.is_null() ||
                    (!lowest["cpk"].is_null() &&
                     (c["cpk"].is_null() || c["cpk"].get<double>() < lowest["cpk"].get<double>()));
            if (lower)
                lowest = {{"cpk", c["cpk"]},
                          {"modules", lineModules_[l]},
                          {"golden_rg", lines_[l][0]},
                          {"golden_bg", lines_[l][1]},
                          {"golden_grgb", lines_[l][2]}};
        }
    }
    if (others["lines"].get<std::size_t>() > 0) doc["other_golden_lines"] = others;
}

// Identical images: the number of groups, and the largest with a few names each (of groups
// alike in size, the one of the smaller hash first).
nlohmann::json Summary::identical_json() const {
    std::vector<const Image*> groups;
    std::size_t inGroups = 0;
    for (const Image& image : images_) {
        // This passes over free slots (0 modules) as well as images met once.
        if (image.modules < 2) continue;
        groups.push_back(&image);
        inGroups += image.modules;
    }
    // The tie on the hash makes the order independent of where the images sit in the table, which
    // changes with its size.
    std::sort(groups.begin(), groups.end(), [](const Image* a, const Image* b) {
        return a->modules != b->modules ? a->modules > b->modules : a->hash < b->hash;
    });
    nlohmann::json identical = {{"groups", groups.size()}, {"modules", inGroups}};
    nlohmann::json largest = nlohmann::json::array();
    for (std::size_t g = 0; g < groups.size() && g < kNamedGroups; ++g) {
        const Image& image = *groups[g];
        nlohmann::json files = nlohmann::json::array();
        std::vector<std::uint64_t> offsets = {image.firstName};  // in the lot's order
        // Stops at the group's own size, since laterNames_ has places that a small group never
        // filled: a group of two reads index 0 only. `later` is at least 1 here, because every
        // group has a second module.
        for (std::size_t k = 0; k + 1 < kNamesPerGroup && k + 1 < image.modules; ++k)
            offsets.push_back(laterNames_[image.later - 1][k]);
        for (const std::uint64_t at : offsets) {
            nlohmann::json file;
            add_file_name(file, name_at(at));
            files.push_back(file["file"]);
        }
        largest.push_back({{"modules", image.modules}, {"files", files}});
    }
    identical["largest"] = largest;
    return identical;
}

nlohmann::json Summary::json() const {
    nlohmann::json doc;
    doc["modules"] = modules_;
    // Rejected is what remains: of 100 modules with 90 filled, 3 failed and 2 unreadable, 5 are
    // rejected.
    doc["verdicts"] = {{"filled", filled_},
                       {"rejected", modules_ - filled_ - failed_ - unreadable_},
                       {"failed", failed_},
                       {"unreadable", unreadable_}};
    doc["reasons"] = nlohmann::json::object();
    for (const auto& [reason, n] : reasons_) doc["reasons"][reason] = n;
    doc["pages"] = nlohmann::json::object();
    for (const auto& [page, n] : pages_) doc["pages"][std::to_string(page)] = n;
    const char* names[] = {"unit_rg", "unit_bg", "unit_grgb"};
    doc["unit_ratios"] = nlohmann::json::object();
    for (std::size_t k = 0; k < 3; ++k) {
        const Stats st = stats_of(unit_[k]);
        // Statistics of no module are no numbers: null, never a 0 a script takes for one.
        const auto value = [&st](double v) { return st.count > 0 ? nlohmann::json(v) : nullptr; };
        doc["unit_ratios"][names[k]] = {{"count", st.count},          {"min", value(st.min)},
                                        {"median", value(st.median)}, {"mean", value(st.mean)},
                                        {"sd", value(st.sd)},         {"max", value(st.max)}};
    }
    golden_json(doc);
    doc["identical_images"] = identical_json();
    if (tolerance_) {
        doc["tolerance"] = *tolerance_;
        doc["outlier_count"] = outlierCount_;
        doc["outliers"] = nlohmann::json::array();
        const std::vector<const Outlier*> worst = worst_first();
        for (std::size_t i = 0; i < worst.size() && i < kNamedOutliers; ++i)
            doc["outliers"].push_back(outlier_json(*worst[i]));
    }
    const nlohmann::json tuning = tuning_json(tuningModules_, lines_, tuning_,
                                              [this](std::uint64_t at) { return name_at(at); });
    // The tuning keys join the top level of the document, where one named like an earlier section
    // would replace it.
    for (const auto& [key, value] : tuning.items()) doc[key] = value;
    doc["unreadable_files"] = unreadable_;
    doc["failed_modules"] = failed_;
    return doc;
}

// Line indices by falling module count. The stable sort keeps equal lines in the order the lot
// first showed them: counts of 5, 9, 5 give 1, 0, 2. golden_json() and named_lines() both use it,
// so their ranks agree.
std::vector<std::uint32_t> Summary::lines_by_size() const {
    std::vector<std::uint32_t> order(lines_.size());
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
        return lineModules_[a] > lineModules_[b];
    });
    return order;
}

// One rank per accepted module, in the order of unit_. Were two lines named out of counts 5, 9, 5,
// the lines would rank 1, 0, 2, with 2 standing for the others. When every line is named, no
// module gets that last rank.
std::vector<std::uint32_t> Summary::named_lines() const {
    const std::vector<std::uint32_t> bySize = lines_by_size();
    // A line not named is drawn as one of "the others", after the named ones.
    const auto others = static_cast<std::uint32_t>(std::min(kNamedGolden, lines_.size()));
    std::vector<std::uint32_t> rank(lines_.size(), others);
    for (std::uint32_t i = 0; i < others; ++i) rank[bySize[i]] = i;
    std::vector<std::uint32_t> named(line_.size());
    std::transform(line_.begin(), line_.end(), named.begin(),
                   [&rank](std::uint32_t l) { return rank[l]; });
    return named;
}

// Adds one line's figures to `out`, from the accepted modules listed in members[begin, end).
void Summary::line_capability(std::uint32_t line, const std::vector<std::uint32_t>& members,
                              std::size_t begin, std::size_t end, nlohmann::json& out) const {
    const char* names[] = {"unit_rg", "unit_bg", "unit_grgb"};
    std::vector<double> values;
    for (std::size_t k = 0; k < 3; ++k) {
        values.clear();
        for (std::size_t i = begin; i < end; ++i)
            values.push_back(static_cast<double>(unit_[k][members[i]]));
        // Limits are a share of the golden ratio: 0.5 with a tolerance of 0.02 gives 0.49 to 0.51.
        // Without a tolerance both fall on the golden value, the last argument says there are
        // none, and only the statistics are written.
        const double golden = lineValues_[line][k], t = tolerance_.value_or(0);
        const Capability c =
                capability_of(values, golden * (1 - t), golden * (1 + t), tolerance_.has_value());
        out["statistics"][names[k]] = statistics_json(c);
        if (tolerance_) out["capability"][names[k]] = capability_json(c);
    }
}

// Deviations are worked out again from unit_ and the line's golden values, as an Outlier keeps
// just the worst one. A NaN or an infinity becomes null.
nlohmann::json Summary::outlier_json(const Outlier& o) const {
    std::array<float, 3> ratios{};
    for (std::size_t k = 0; k < 3; ++k) ratios[k] = unit_[k][o.accepted];
    const std::array<double, 3> d = deviations(ratios, lineValues_[line_[o.accepted]]);
    nlohmann::json entry = {
            {"deviation",
             {{"unit_rg", number_or_null(d[0])},
              {"unit_bg", number_or_null(d[1])},
              {"unit_grgb", number_or_null(d[2])}}},
            {"unit",
             {number_or_null(ratios[0]), number_or_null(ratios[1]), number_or_null(ratios[2])}}};
    add_file_name(entry, read_name_at(o.name));  // not kept: outliers are many, and each once
    return entry;
}

// The pointers go into outliers_, so they hold only while no further add() makes that vector grow.
std::vector<const Summary::Outlier*> Summary::worst_first() const {
    std::vector<const Outlier*> order(outliers_.size());
    std::transform(outliers_.begin(), outliers_.end(), order.begin(),
                   [](const Outlier& o) { return &o; });
    // Of outliers alike, the first in the lot first.
    std::stable_sort(order.begin(), order.end(),
                     [](const Outlier* a, const Outlier* b) { return a->worst > b->worst; });
    return order;
}

// The same order as the short list in json(), but without its kNamedOutliers limit, so the result
// grows with the number of outliers.
nlohmann::json Summary::every_outlier() const {
    const std::vector<const Outlier*> order = worst_first();
    nlohmann::json all = nlohmann::json::array();
    std::transform(order.begin(), order.end(), std::back_inserter(all),
                   [this](const Outlier* o) { return outlier_json(*o); });
    return all;
}

}  // namespace s5k4h7_otp
