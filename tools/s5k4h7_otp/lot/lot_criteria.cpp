// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's acceptance criteria, from options and a criteria file, and the lot's verdict against
// them.

#include "lot/lot_criteria.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "input/text.h"
#include "numbers.h"

namespace s5k4h7_otp {
namespace {

// Turns the texts of a lot's criteria into checked numbers, then holds the lot's summary document
// against them. One table, kKeys, ties each criterion's name to its kind and its text field, and
// read_criteria walks it, taking the option's text before the file's and parsing either by the
// same rules for its kind. The resulting Criteria goes to lot_verdict, which reads nothing else
// but the document and gathers a reason for every failure it finds instead of stopping at the
// first. verdict_line then flattens that verdict into one line. The kinds differ in range: a
// share, a share of at most 1, a capability index, and a whole count.
enum class Kind { kShare, kShareToOne, kIndex, kCount };

// `text` is a pointer to member, so one row can fetch its criterion from the options' CriteriaText
// and from the file's alike.
struct Key {
    const char* name;  // in the file; the option is "--" and the name with '-' for '_'
    Kind kind;
    std::string CriteriaText::*text;
};

// A new criterion needs a row here, an assignment in read_criteria and a line in criteria_json.
// With the row alone it would be parsed and then dropped. The order of the rows decides which of
// several bad values is reported.
const Key kKeys[] = {
        {"tolerance", Kind::kShare, &CriteriaText::tolerance},
        {"min_yield", Kind::kShareToOne, &CriteriaText::minYield},
        {"max_outliers", Kind::kShareToOne, &CriteriaText::maxOutliers},
        {"min_cpk", Kind::kIndex, &CriteriaText::minCpk},
        {"max_unreadable", Kind::kCount, &CriteriaText::maxUnreadable},
        {"max_shift", Kind::kShare, &CriteriaText::maxShift},
        {"max_yield_drop", Kind::kShare, &CriteriaText::maxYieldDrop},
        {"max_seen", Kind::kCount, &CriteriaText::maxSeen},
};

// The names differ only in their separator: max_yield_drop becomes --max-yield-drop.
std::string option_of(const char* key) {
    std::string option = std::string("--") + key;
    std::replace(option.begin(), option.end(), '_', '-');
    return option;
}

// One value's text checked as its kind; `value` gets it. `where` names it in an error.
bool parse_value(const Key& key, const std::string& text, double& value, const std::string& where,
                 std::string& error) {
    char* end = nullptr;
    // strtod and strtoull set errno on a failure but do not clear it on success, so a value left
    // by an earlier call would make a good number look out of range.
    errno = 0;
    switch (key.kind) {
        case Kind::kShare:
        case Kind::kShareToOne:
            if (!parse_tolerance(text, value, error)) {
                // parse_tolerance begins its message with a name of its own; everything before the
                // first ':' is exchanged for `where`. This relies on each of its messages holding
                // a ':', since substr throws when find returns npos.
                error = where + error.substr(error.find(':'));
                return false;
            }
            // Shares of a number of modules cannot pass the whole: 100% is taken, 120% is refused.
            // Plain kShare values skip this test, as a ratio can stray from golden by more than
            // its own size.
            if (key.kind == Kind::kShareToOne && value > 1) {
                error = where + ": '" + printable(text) + "' is more than all of them (100%)";
                return false;
            }
            return true;
        case Kind::kIndex:
            value = std::strtod(text.c_str(), &end);
            // The range test is negated so that "nan", which fails every comparison, is refused
            // along with 0, negative numbers and indices above 100.
            if (text.empty() || *end != '\0' || errno != 0 || !(value > 0 && value <= 100)) {
                error = where + ": a capability index above 0 and at most 100 (such as 1.33) is " +
                        "expected, not '" + printable(text) + "'";
                return false;
            }
            return true;
        case Kind::kCount: {
            const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
            // The sign is looked for in the text because strtoull accepts "-1" and wraps it round
            // to its largest value. A text such as "5.0" stops at the '.' and is refused.
            if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' || errno != 0 ||
                n > 1000000000ULL) {
                error = where + ": a whole number of files from 0 to 1000000000 is expected, " +
                        "not '" + printable(text) + "'";
                return false;
            }
            // A double holds every whole number up to the limit of 1000000000 exactly, so the cast
            // back to size_t in read_criteria loses nothing.
            value = static_cast<double>(n);
            return true;
        }
    }
    return false;
}

// The criteria file's values as their options' texts, so that both are read by one parser.
bool read_file(const std::string& path, CriteriaText& fromFile, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    const std::string where = "--criteria " + printable(path, 200);
    if (!in) {
        error = where + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // test refuses together with valid JSON that is not an object.
    const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = where + ": not a JSON object of criteria, such as {\"min_yield\": \"95%\"}";
        return false;
    }
    for (const auto& item : doc.items()) {
        const std::string& name = item.key();  // a named variable: a lambda captures it
        const nlohmann::json& value = item.value();
        const Key* key = std::find_if(std::begin(kKeys), std::end(kKeys),
                                      [&name](const Key& k) { return name == k.name; });
        // A misspelt key has to be an error: if it were skipped, the lot would pass without the
        // criterion its file asks for.
        if (key == std::end(kKeys)) {
            std::string known;
            for (const Key& k : kKeys) known += std::string(known.empty() ? "" : ", ") + k.name;
            error = where + ": unknown criterion '" + printable(name) + "' (known: " + known + ")";
            return false;
        }
        if (value.is_string()) {
            fromFile.*key->text = value.get<std::string>();
        } else if (value.is_number()) {
            // A JSON number is turned back into text so that it meets the same checks as an
            // option: 1.33 becomes "1.33". A count must be written as an integer, since 5.0
            // becomes "5.0", which is no whole number to parse_value.
            fromFile.*key->text = value.dump();
        } else {
            error = where + ": " + key->name + ": a number or a text such as \"3%\" is expected";
            return false;
        }
        // In CriteriaText an empty text stands for "not given", so letting "" through would
        // silently switch the criterion off.
        if ((fromFile.*key->text).empty()) {
            error = where + ": " + key->name + ": an empty value is not taken";
            return false;
        }
    }
    return true;
}

// For messages only: 0.954 gives "95.4%". Verdicts compare the unrounded shares.
std::string percent(double share) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f%%", 100 * share);
    return text;
}

std::string fixed(double v, int digits) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// The summary holds the golden ratios as strings, and get<std::string>() throws on a number. A
// named golden line and the lowest of the unnamed ones carry the same three keys, so this serves
// both.
std::string golden_text(const nlohmann::json& line) {
    return line["golden_rg"].get<std::string>() + "/" + line["golden_bg"].get<std::string>() + "/" +
           line["golden_grgb"].get<std::string>();
}

}  // namespace

// Stops at the first error, by which time `criteria` may be partly filled, so it is of use only
// when this returns true. The file is read whole even if options override it; yet a file's value
// that an option replaces is not parsed, and a bad number there goes unreported.
bool read_criteria(const CriteriaText& given, bool against, bool history, Criteria& criteria,
                   std::string& error) {
    CriteriaText fromFile;
    if (!given.file.empty() && !read_file(given.file, fromFile, error)) return false;
    for (const Key& key : kKeys) {
        const bool byOption = !(given.*key.text).empty();
        const std::string& text = byOption ? given.*key.text : fromFile.*key.text;
        if (text.empty()) continue;
        // Names the source of the text, so that an error points to what the user has to change:
        // "--min-yield" for an option, "--criteria FILE: min_yield" for the file.
        const std::string where =
                byOption ? option_of(key.name)
                         : "--criteria " + printable(given.file, 200) + ": " + key.name;
        double v = 0;
        if (!parse_value(key, text, v, where, error)) return false;
        const std::string name = key.name;
        // A bound that nothing would measure is refused, not ignored, or the lot would seem to
        // have met it.
        if ((name == "max_shift" || name == "max_yield_drop") && !against) {
            error = where + ": a bound of --against";
            return false;
        }
        if (name == "max_seen" && !history) {
            error = where + ": a bound of --history";
            return false;
        }
        if (name == "tolerance") criteria.tolerance = v;
        if (name == "min_yield") criteria.minYield = v;
        if (name == "max_outliers") criteria.maxOutliers = v;
        if (name == "min_cpk") criteria.minCpk = v;
        if (name == "max_unreadable") criteria.maxUnreadable = static_cast<std::size_t>(v);
        if (name == "max_shift") criteria.maxShift = v;
        if (name == "max_yield_drop") criteria.maxYieldDrop = v;
        if (name == "max_seen") criteria.maxSeen = static_cast<std::size_t>(v);
    }
    // Both are measured against golden ± tolerance: without one they would pass unmeasured.
    for (const auto& [bound, name] :
         {std::pair{criteria.maxOutliers, "max_outliers"}, std::pair{criteria.minCpk, "min_cpk"}})
        if (bound && !criteria.tolerance) {
            error = option_of(name) + ": measured against --tolerance, which is not given";
            return false;
        }
    return true;
}

// Criteria that were not given are left out. max_unreadable is written each time, because its
// default of 0 is in force for every lot.
nlohmann::json criteria_json(const Criteria& c) {
    nlohmann::json out = nlohmann::json::object();
    const auto put = [&out](const char* key, const std::optional<double>& v) {
        if (v) out[key] = *v;
    };
    put("tolerance", c.tolerance);
    put("min_yield", c.minYield);
    put("max_outliers", c.maxOutliers);
    put("min_cpk", c.minCpk);
    out["max_unreadable"] = c.maxUnreadable;
    put("max_shift", c.maxShift);
    put("max_yield_drop", c.maxYieldDrop);
    if (c.maxSeen) out["max_seen"] = *c.maxSeen;
    return out;
}

// `doc` is const, and operator[] on a const object must not be asked for a missing key. The parts
// read directly, such as modules and verdicts, must therefore be present, while those a lot may
// lack are first tested with contains().
nlohmann::json lot_verdict(const nlohmann::json& doc, const Criteria& c) {
    nlohmann::json reasons = nlohmann::json::array();
    const auto fails = [&reasons](const char* criterion, std::string text) {
        reasons.push_back({{"criterion", criterion}, {"text", std::move(text)}});
    };
    const std::size_t modules = doc["modules"].get<std::size_t>(),
                      filled = doc["verdicts"]["filled"].get<std::size_t>();
    if (c.minYield) {
        // An empty lot is caught before the division: 0/0 gives NaN, NaN is not below any bound,
        // and the lot would pass. Otherwise 18 filled of 20 give 0.9, which fails a bound of 0.95.
        if (modules == 0)
            fails("min_yield", "yield of no module: the lot is empty");
        else if (const double y = static_cast<double>(filled) / static_cast<double>(modules);
                 y < *c.minYield)
            fails("min_yield", "yield " + percent(y) + " < " + percent(*c.minYield));
    }
    if (c.maxOutliers) {
        const std::size_t outside = doc["outlier_count"].get<std::size_t>();
        // The same trap with no accepted module: the share would be NaN and never above the bound.
        if (filled == 0)
            fails("max_outliers", "outside tolerance: no module was accepted");
        else if (const double share = static_cast<double>(outside) / static_cast<double>(filled);
                 share > *c.maxOutliers)
            fails("max_outliers", "outside tolerance " + percent(share) + " > " +
                                          percent(*c.maxOutliers) + " (" + std::to_string(outside) +
                                          " of " + std::to_string(filled) + " accepted)");
    }
    if (c.minCpk) {
        // Said separately because, with nothing accepted, there may be no golden line for the
        // loops below to report on.
        if (filled == 0) fails("min_cpk", "Cpk: no module was accepted");
        const std::string bound = fixed(*c.minCpk, 2);
        const auto judge = [&](const std::string& ratio, const nlohmann::json& cpk, std::size_t n,
                               const std::string& golden, const char* more) {
            // A null Cpk counts as a failure, since an index that cannot be computed shows nothing
            // about the lot. The count explains why: with 1 module the text says "(1 module)",
            // with 5 it says "(5 modules, no spread)".
            if (cpk.is_null())
                fails("min_cpk", "Cpk " + ratio + " not computable on golden " + golden + " (" +
                                         std::to_string(n) + (n == 1 ? " module" : " modules") +
                                         (n >= 2 ? ", no spread" : "") + ")" + more);
            else if (cpk.get<double>() < *c.minCpk)
                fails("min_cpk", "Cpk " + ratio + " " + fixed(cpk.get<double>(), 2) + " < " +
                                         bound + " on golden " + golden + more);
        };
        const char* ratios[] = {"unit_rg", "unit_bg", "unit_grgb"};
        for (const nlohmann::json& line : doc["golden_ratios"])
            for (const char* ratio : ratios) {
                const nlohmann::json& cap = line["capability"][ratio];
                judge(ratio, cap["cpk"], cap["count"].get<std::size_t>(), golden_text(line), "");
            }
        // Golden lines that are not listed one by one are judged by their lowest Cpk for each
        // ratio: when that one reaches the bound, the others do too.
        if (doc.contains("other_golden_lines"))
            for (const char* ratio : ratios) {
                const nlohmann::json& lowest = doc["other_golden_lines"]["lowest_cpk"][ratio];
                judge(ratio, lowest["cpk"], lowest["modules"].get<std::size_t>(),
                      golden_text(lowest), " (the lowest of the lines not named)");
            }
    }
    // The drift lines arrive ready made and each becomes a reason; maxShift and maxYieldDrop are
    // not applied again here.
    if (doc.contains("against"))
        for (const nlohmann::json& line : doc["against"]["drift"])
            fails("against", "drift: " + line.get<std::string>());
    if (c.maxSeen && doc.contains("seen_before")) {
        const std::size_t seen = doc["seen_before"]["modules"].get<std::size_t>();
        if (seen > *c.maxSeen)
            fails("max_seen", "seen in earlier lots " + std::to_string(seen) + " > " +
                                      std::to_string(*c.maxSeen));
    }
    // These two are judged for every lot, whatever criteria were given. Failures of the library
    // have no bound to raise: one is enough to fail the lot.
    const std::size_t unreadable = doc["verdicts"]["unreadable"].get<std::size_t>(),
                      failed = doc["verdicts"]["failed"].get<std::size_t>();
    if (unreadable > c.maxUnreadable)
        fails("max_unreadable",
              "unreadable " + std::to_string(unreadable) + " > " + std::to_string(c.maxUnreadable));
    if (failed > 0)
        fails("failed", "the library failed on " + std::to_string(failed) +
                                (failed == 1 ? " module" : " modules"));
    // The result follows from the list alone, so a FAIL has at least one reason and a PASS has
    // none.
    return {{"result", reasons.empty() ? "PASS" : "FAIL"}, {"reasons", reasons}};
}

std::string verdict_line(const nlohmann::json& verdict) {
    std::string line = "lot: " + verdict["result"].get<std::string>();
    // The first reason follows a colon and later ones a semicolon, as in "lot: FAIL: yield 90.0% <
    // 95.0%; unreadable 2 > 0".
    const char* sep = ": ";
    for (const nlohmann::json& r : verdict["reasons"]) {
        line += sep + r["text"].get<std::string>();
        sep = "; ";
    }
    return line;
}

}  // namespace s5k4h7_otp
