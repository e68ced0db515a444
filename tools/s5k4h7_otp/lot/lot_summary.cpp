// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's summary: a few numbers per module, bounded output at any size.

#include "lot/lot_summary.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "input/text.h"
#include "numbers.h"
#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

const char* modules_word(std::size_t n) {
    return n == 1 ? "module" : "modules";
}

struct Stats {
    std::size_t count = 0;
    double min = 0, median = 0, mean = 0, sd = 0, max = 0;
};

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
    st.sd = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0;
    st.median = median(std::vector<double>(values.begin(), values.end()));
    return st;
}

std::uint64_t hash_prefix(const std::string& sha256) {
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = sha256[i];
        hash = hash << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return hash;
}

}  // namespace

Summary::Summary(std::optional<double> tolerance, const TuningRequest& tuning)
    : tolerance_(tolerance), tuning_(tuning), namesFd_(scratch_file()) {}

void Summary::release_points() {
    for (std::vector<float>& v : unit_) std::vector<float>().swap(v);
    std::vector<bool>().swap(isOutlier_);
}

Summary::~Summary() {
    if (namesFd_ >= 0) (void)close(namesFd_);
}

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
    if (sizeof size + size <= static_cast<std::size_t>(got))
        return std::string(head + sizeof size, size);
    std::string name(size, '\0');
    if (pread(namesFd_, name.data(), size, static_cast<off_t>(offset + sizeof size)) !=
        static_cast<ssize_t>(size))
        return "";
    return name;
}

Summary::Image& Summary::image_slot(std::uint64_t hash) {
    if (4 * (distinctImages_ + 1) > 3 * images_.size()) {  // at most three quarters full
        std::vector<Image> old(std::max<std::size_t>(1024, 2 * images_.size()));
        old.swap(images_);
        distinctImages_ = 0;
        for (const Image& image : old)
            if (image.modules > 0) image_slot(image.hash) = image;
    }
    // The hash is a digest's: its low bits are as good an index as any.
    const std::size_t mask = images_.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (images_[at].modules > 0 && images_[at].hash != hash) at = (at + 1) & mask;
    if (images_[at].modules == 0) {
        images_[at].hash = hash;
        ++distinctImages_;
    }
    return images_[at];
}

const std::string& Summary::add(const Row& row) {
    ++modules_;
    if (row.verdict == Verdict::kUnreadable) ++unreadable_;
    if (row.verdict == Verdict::kFailed) ++failed_;
    sameAs_.clear();
    std::uint64_t nameOffset = 0;
    if (row.verdict != Verdict::kUnreadable && row.sha256.size() == 64 && namesFd_ >= 0) {
        // Names go to the spool 64 KiB at a time; a repeated image's first name is read
        // back from memory while it is recent, with no flush or seek per row.
        const std::uint64_t offset = namesWritten_ + namesTail_.size();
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
            namesWritten_ += namesTail_.size();
            namesTail_.clear();
        }
        const std::uint64_t hash = hash_prefix(row.sha256);
        Image& image = image_slot(hash);
        if (image.modules == 0) {
            image.firstName = offset;
        } else {
            sameAs_ = name_at(image.firstName);
            if (image.modules < kNamesPerGroup) laterNames_[hash][image.modules - 1] = offset;
        }
        ++image.modules;
    }
    if (row.verdict != Verdict::kFilled) {
        ++reasons_[row.reason];
        return sameAs_;
    }
    ++filled_;
    if (row.page) ++pages_[*row.page];
    for (std::size_t k = 0; k < 3; ++k) unit_[k].push_back(row.unit[k]);
    // Modules of one golden line come in runs: the last line's entry is tried first.
    if (lastGolden_ == golden_.end() || lastGolden_->first != row.golden)
        lastGolden_ = golden_.try_emplace(row.golden, 0).first;
    ++lastGolden_->second;
    bool strays = false;
    if (tolerance_) {
        Outlier o{row.file, {}, 0, row.unit};
        for (std::size_t k = 0; k < 3; ++k) {
            const double golden = std::strtod(row.golden[k].c_str(), nullptr);
            o.deviation[k] = golden > 0 ? static_cast<double>(row.unit[k]) / golden - 1 : INFINITY;
            o.worst = std::max(o.worst, std::fabs(o.deviation[k]));
            strays = strays || std::fabs(o.deviation[k]) > *tolerance_;
        }
        if (strays) {
            ++outlierCount_;
            const auto worse = [](const Outlier& a, const Outlier& b) { return a.worst > b.worst; };
            if (outliers_.size() < kNamedOutliers || o.worst > outliers_.back().worst) {
                outliers_.insert(std::upper_bound(outliers_.begin(), outliers_.end(), o, worse), o);
                if (outliers_.size() > kNamedOutliers) outliers_.pop_back();
            }
        }
    }
    isOutlier_.push_back(strays);
    if (tuning_.typical > 0 || tuning_.limits) {
        const auto [it, isNew] =
                lineIndex_.emplace(row.golden, static_cast<std::uint32_t>(lines_.size()));
        if (isNew) lines_.push_back(row.golden);
        tuningModules_.push_back({row.unit[0], row.unit[1], it->second, nameOffset, strays});
    }
    return sameAs_;
}

nlohmann::json Summary::json() const {
    nlohmann::json doc;
    doc["modules"] = modules_;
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
    // The golden ratios seen, the most common first, a screenful at most.
    std::vector<std::pair<std::size_t, std::array<std::string, 3>>> golden;
    for (const auto& [g, n] : golden_) golden.emplace_back(n, g);
    std::stable_sort(golden.begin(), golden.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    doc["golden_groups"] = golden.size();
    doc["golden_ratios"] = nlohmann::json::array();
    for (std::size_t i = 0; i < golden.size() && i < kNamedGolden; ++i)
        doc["golden_ratios"].push_back({{"golden_rg", golden[i].second[0]},
                                        {"golden_bg", golden[i].second[1]},
                                        {"golden_grgb", golden[i].second[2]},
                                        {"modules", golden[i].first}});
    // Identical images: the number of groups, and the largest with a few names each (of groups
    // alike in size, the one of the smaller hash first).
    std::vector<const Image*> groups;
    std::size_t inGroups = 0;
    for (const Image& image : images_) {
        if (image.modules < 2) continue;
        groups.push_back(&image);
        inGroups += image.modules;
    }
    std::sort(groups.begin(), groups.end(), [](const Image* a, const Image* b) {
        return a->modules != b->modules ? a->modules > b->modules : a->hash < b->hash;
    });
    doc["identical_images"] = {{"groups", groups.size()}, {"modules", inGroups}};
    nlohmann::json largest = nlohmann::json::array();
    for (std::size_t g = 0; g < groups.size() && g < kNamedGroups; ++g) {
        const Image& image = *groups[g];
        nlohmann::json files = nlohmann::json::array();
        std::vector<std::uint64_t> offsets = {image.firstName};  // in the lot's order
        const auto later = laterNames_.find(image.hash);
        for (std::size_t k = 0; k + 1 < kNamesPerGroup && k + 1 < image.modules; ++k)
            offsets.push_back(later->second[k]);
        for (const std::uint64_t at : offsets) {
            nlohmann::json file;
            add_file_name(file, name_at(at));
            files.push_back(file["file"]);
        }
        largest.push_back({{"modules", image.modules}, {"files", files}});
    }
    doc["identical_images"]["largest"] = largest;
    if (tolerance_) {
        doc["tolerance"] = *tolerance_;
        doc["outlier_count"] = outlierCount_;
        doc["outliers"] = nlohmann::json::array();
        for (const Outlier& o : outliers_) {
            nlohmann::json entry = {{"deviation",
                                     {{"unit_rg", o.deviation[0]},
                                      {"unit_bg", o.deviation[1]},
                                      {"unit_grgb", o.deviation[2]}}},
                                    {"unit", o.unit}};
            add_file_name(entry, o.file);
            doc["outliers"].push_back(entry);
        }
    }
    const nlohmann::json tuning = tuning_json(tuningModules_, lines_, tuning_,
                                              [this](std::uint64_t at) { return name_at(at); });
    for (const auto& [key, value] : tuning.items()) doc[key] = value;
    doc["unreadable_files"] = unreadable_;
    doc["failed_modules"] = failed_;
    return doc;
}

// A file's name as the document holds it: its own bytes where they are not UTF-8.
std::string file_name_of(const nlohmann::json& entry) {
    if (!entry.contains("file_bytes")) return entry["file"].get<std::string>();
    const std::string hex = entry["file_bytes"].get<std::string>();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
    return bytes;
}

void print_summary(const nlohmann::json& doc) {
    const auto count = [&doc](const char* verdict) {
        return doc["verdicts"][verdict].get<std::size_t>();
    };
    const std::size_t modules = doc["modules"].get<std::size_t>();
    std::printf("lot: %zu %s: %zu filled, %zu rejected, %zu failed", modules, modules_word(modules),
                count("filled"), count("rejected"), count("failed"));
    if (count("unreadable") > 0) std::printf(", %zu unreadable", count("unreadable"));
    std::printf("\n");
    const auto counts = [](const char* head, const nlohmann::json& object, const char* between) {
        if (object.empty()) return;
        std::printf("%s", head);
        const char* sep = " ";
        for (const auto& [key, n] : object.items()) {
            std::printf("%s%zu%s%s", sep, n.get<std::size_t>(), between, key.c_str());
            sep = ", ";
        }
        std::printf("\n");
    };
    counts("  not filled:", doc["reasons"], " ");
    counts("  pages:   ", doc["pages"], " on page ");
    std::printf("  %-10s %7s %10s %10s %10s %10s %10s\n", "unit", "count", "min", "median", "mean",
                "sd", "max");
    for (const char* name : {"unit_rg", "unit_bg", "unit_grgb"}) {
        const nlohmann::json& st = doc["unit_ratios"][name];
        std::printf("  %-10s %7zu", name + 5, st["count"].get<std::size_t>());
        for (const char* field : {"min", "median", "mean", "sd", "max"}) {
            if (st[field].is_null())
                std::printf(" %10s", "-");
            else
                std::printf(" %10.6f", st[field].get<double>());
        }
        std::printf("\n");
    }
    if (count("filled") == 0)
        std::printf("  no module was accepted: the ratios have no statistics\n");
    for (const nlohmann::json& g : doc["golden_ratios"])
        std::printf("  golden R/G %s, B/G %s, Gr/Gb %s: %zu %s\n",
                    g["golden_rg"].get<std::string>().c_str(),
                    g["golden_bg"].get<std::string>().c_str(),
                    g["golden_grgb"].get<std::string>().c_str(), g["modules"].get<std::size_t>(),
                    modules_word(g["modules"].get<std::size_t>()));
    if (doc["golden_groups"].get<std::size_t>() > doc["golden_ratios"].size())
        std::printf("  ... and %zu more golden ratios (see --json)\n",
                    doc["golden_groups"].get<std::size_t>() - doc["golden_ratios"].size());
    const nlohmann::json& identical = doc["identical_images"];
    const std::size_t groups = identical["groups"].get<std::size_t>();
    std::printf("  identical images: %zu %s, %zu %s\n", groups, groups == 1 ? "group" : "groups",
                identical["modules"].get<std::size_t>(),
                modules_word(identical["modules"].get<std::size_t>()));
    for (const nlohmann::json& group : identical["largest"]) {
        std::printf("    %zu alike:", group["modules"].get<std::size_t>());
        for (const nlohmann::json& name : group["files"])
            std::printf(" %s", printable(name.get<std::string>(), 200).c_str());
        if (group["modules"].get<std::size_t>() > group["files"].size()) std::printf(" ...");
        std::printf("\n");
    }
    if (doc.contains("tolerance")) {
        const std::size_t outside = doc["outlier_count"].get<std::size_t>();
        std::printf("  outside %g%% of golden: %zu %s%s\n", 100 * doc["tolerance"].get<double>(),
                    outside, modules_word(outside),
                    outside > doc["outliers"].size() ? ", the worst:" : "");
        for (const nlohmann::json& o : doc["outliers"])
            std::printf("    %s  R/G %+.1f%%  B/G %+.1f%%  Gr/Gb %+.1f%%\n",
                        printable(file_name_of(o), 200).c_str(),
                        100 * o["deviation"]["unit_rg"].get<double>(),
                        100 * o["deviation"]["unit_bg"].get<double>(),
                        100 * o["deviation"]["unit_grgb"].get<double>());
    }
    print_tuning(doc);
    if (count("failed") > 0)
        std::printf("  failed modules: %zu (their rows say how)\n", count("failed"));
    if (count("unreadable") > 0)
        std::printf("  unreadable files: %zu (their rows say why)\n", count("unreadable"));
}

}  // namespace s5k4h7_otp
