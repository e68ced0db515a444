// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's summary as text, printed from its document alone: what a JSON reader gets is what a
// person reads.

#include <cstdio>
#include <string>

#include "input/text.h"
#include "lot/lot_summary.h"
#include "lot/lot_tuning.h"
#include "output.h"

namespace s5k4h7_otp {
namespace {

// Prints one summary document to standard output in a fixed order: counts and unit ratios, golden
// lines with their capability, then the modules named one by one, and closing lines for the
// history and for modules that failed or could not be read. Nothing is computed here beyond
// percentages, plurals and how many entries a list leaves out, and no state is kept between the
// steps. Optional parts are chosen by whether their key is in the document, and a null number
// prints as a dash. File names pass through printable on their way out.
const char* modules_word(std::size_t n) {
    return n == 1 ? "module" : "modules";
}

// A file's name as the document holds it: its own bytes where they are not UTF-8.
std::string file_name_of(const nlohmann::json& entry) {
    // Without "file_bytes" the "file" text is already the whole name.
    if (!entry.contains("file_bytes")) return entry["file"].get<std::string>();
    const std::string hex = entry["file_bytes"].get<std::string>();
    std::string bytes;
    // Two hex digits make a byte, the high one first: "e9" gives 14 * 16 + 9 = 233. The bound i +
    // 1 keeps the second digit inside the string, so an odd last digit is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
    return bytes;
}

// The verdicts, the reasons modules were not filled, the pages chosen, and the unit ratios.
void print_counts(const nlohmann::json& doc) {
    // The document is const, so [] cannot add a missing key: every verdict asked for here must
    // already be in it.
    const auto count = [&doc](const char* verdict) {
        return doc["verdicts"][verdict].get<std::size_t>();
    };
    const std::size_t modules = doc["modules"].get<std::size_t>();
    std::printf("lot: %zu %s: %zu filled, %zu rejected, %zu failed", modules, modules_word(modules),
                count("filled"), count("rejected"), count("failed"));
    if (count("unreadable") > 0) std::printf(", %zu unreadable", count("unreadable"));
    std::printf("\n");
    // Prints an object of counts on one line, in the order of its keys as text, so "10" comes
    // before "2". With " on page " between, {"2": 3, "5": 1} reads "3 on page 2, 1 on page 5". An
    // empty object prints nothing, not even its head.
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
    // Adding 5 to the name skips "unit_", so the row for "unit_rg" is headed "rg".
    for (const char* name : {"unit_rg", "unit_bg", "unit_grgb"}) {
        const nlohmann::json& st = doc["unit_ratios"][name];
        std::printf("  %-10s %7zu", name + 5, st["count"].get<std::size_t>());
        for (const char* field : {"min", "median", "mean", "sd", "max"}) {
            // A statistic may be null, and get<double> would throw on it. The dash has the same
            // width as a number, so the columns stay aligned.
            if (st[field].is_null())
                std::printf(" %10s", "-");
            else
                std::printf(" %10.6f", st[field].get<double>());
        }
        std::printf("\n");
    }
}

// Each golden line, with its capability against the tolerance.
void print_golden_lines(const nlohmann::json& doc) {
    // The golden lines below are still walked after this message; with an empty list they print
    // nothing.
    if (doc["verdicts"]["filled"].get<std::size_t>() == 0)
        std::printf("  no module was accepted: the ratios have no statistics\n");
    for (const nlohmann::json& g : doc["golden_ratios"])
        std::printf("  golden R/G %s, B/G %s, Gr/Gb %s: %zu %s\n",
                    g["golden_rg"].get<std::string>().c_str(),
                    g["golden_bg"].get<std::string>().c_str(),
                    g["golden_grgb"].get<std::string>().c_str(), g["modules"].get<std::size_t>(),
                    modules_word(g["modules"].get<std::size_t>()));
    // The tolerance is a fraction, so 0.05 is shown as 5%. Once it is present, each golden line
    // listed must carry a "capability" with all three ratios.
    if (doc.contains("tolerance") && !doc["golden_ratios"].empty()) {
        // Cp and Cpk from the mean and the sample sd (with Cpk's lower 95% bound), and the
        // same from the 0.135%, 50% and 99.865% points, which hold for a lot that is not normal.
        std::printf(
                "  capability against golden ± %g%% (Cpk 95%%: its lower confidence bound; "
                "pct: from the 0.135%%, 50%% and 99.865%% points)\n",
                100 * doc["tolerance"].get<double>());
        std::printf("    %-26s %-5s %7s %6s %6s %8s %7s %7s\n", "golden", "ratio", "count", "Cp",
                    "Cpk", "Cpk 95%", "Cp pct", "Cpk pct");
        // An index as text with two decimals, or a dash for null; the 0.0 only keeps get<double>
        // away from a null. It returns a string by value, and the temporaries in the printf below
        // live until that call ends, so their c_str() stays valid.
        const auto index = [](const nlohmann::json& v) {
            char text[16];
            (void)std::snprintf(text, sizeof text, "%.2f", v.is_null() ? 0.0 : v.get<double>());
            return v.is_null() ? std::string("-") : std::string(text);
        };
        for (const nlohmann::json& g : doc["golden_ratios"])
            for (const char* ratio : {"unit_rg", "unit_bg", "unit_grgb"}) {
                const nlohmann::json& c = g["capability"][ratio];
                const std::string golden = g["golden_rg"].get<std::string>() + "/" +
                                           g["golden_bg"].get<std::string>() + "/" +
                                           g["golden_grgb"].get<std::string>();
                std::printf("    %-26s %-5s %7zu %6s %6s %8s %7s %7s\n", golden.c_str(), ratio + 5,
                            c["count"].get<std::size_t>(), index(c["cp"]).c_str(),
                            index(c["cpk"]).c_str(), index(c["cpk_lower_95"]).c_str(),
                            index(c["cp_percentile"]).c_str(), index(c["cpk_percentile"]).c_str());
            }
    }
    // The document counts all golden lines but may list fewer: 23 groups with 20 listed leaves "3
    // more". The test also keeps the unsigned subtraction from wrapping below zero.
    if (doc["golden_groups"].get<std::size_t>() > doc["golden_ratios"].size())
        std::printf("  ... and %zu more golden ratios (see --json)\n",
                    doc["golden_groups"].get<std::size_t>() - doc["golden_ratios"].size());
}

// Identical images, the modules outside the tolerance, and those an earlier lot holds.
void print_modules_named(const nlohmann::json& doc) {
    const nlohmann::json& identical = doc["identical_images"];
    const std::size_t groups = identical["groups"].get<std::size_t>();
    std::printf("  identical images: %zu %s, %zu %s\n", groups, groups == 1 ? "group" : "groups",
                identical["modules"].get<std::size_t>(),
                modules_word(identical["modules"].get<std::size_t>()));
    for (const nlohmann::json& group : identical["largest"]) {
        std::printf("    %zu alike:", group["modules"].get<std::size_t>());
        for (const nlohmann::json& name : group["files"])
            std::printf(" %s", printable(name.get<std::string>(), 200).c_str());
        // A group can hold more modules than it names: 7 alike with 3 files listed ends in dots.
        if (group["modules"].get<std::size_t>() > group["files"].size()) std::printf(" ...");
        std::printf("\n");
    }
    if (doc.contains("tolerance")) {
        // The count comes from the document and not from the length of the list, which may hold
        // only the worst of them. Deviations are signed fractions: -0.062 prints as -6.2%.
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
    // Prints nothing when the document has neither "typical" nor "limits".
    print_tuning(doc);
    if (doc.contains("seen_before")) {
        const nlohmann::json& seen = doc["seen_before"];
        const std::size_t n = seen["modules"].get<std::size_t>();
        // As with the outliers, the full count is printed and ", the first:" is added only when
        // fewer modules are named than were seen.
        std::printf("  seen in earlier lots of the history: %zu %s%s\n", n, modules_word(n),
                    n > seen["named"].size() ? ", the first:" : "");
        for (const nlohmann::json& m : seen["named"])
            std::printf("    %s = %s (%s)\n", printable(m["file"].get<std::string>(), 200).c_str(),
                        printable(m["earlier_file"].get<std::string>(), 200).c_str(),
                        printable(m["lot"].get<std::string>(), 100).c_str());
    }
}

}  // namespace

// The three printers run first and rely on the keys they read without a test, such as "verdicts",
// "golden_ratios" and "identical_images". Failed and unreadable counts are already in the first
// line; they are repeated at the end, and only when not zero, to point to the rows that explain
// them.
void print_summary(const nlohmann::json& doc) {
    const auto count = [&doc](const char* verdict) {
        return doc["verdicts"][verdict].get<std::size_t>();
    };
    print_counts(doc);
    print_golden_lines(doc);
    print_modules_named(doc);
    if (doc.contains("history"))
        std::printf("  recorded in the history as lot %lld\n",
                    doc["history"]["lot_id"].get<long long>());
    if (count("failed") > 0)
        std::printf("  failed modules: %zu (their rows say how)\n", count("failed"));
    if (count("unreadable") > 0)
        std::printf("  unreadable files: %zu (their rows say why)\n", count("unreadable"));
}

}  // namespace s5k4h7_otp
