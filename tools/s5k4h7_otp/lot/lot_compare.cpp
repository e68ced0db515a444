// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot against the lots before it: the comparison through lot_compare.py (SciPy's tests), and
// its text.

#include "lot/lot_compare.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "input/text.h"
#include "lot/lot_scripts.h"
#include "output.h"

namespace s5k4h7_otp {

// Runs a separate comparison script over this lot's rows and the earlier lots' files, then lays
// its JSON answer out as text. compare_lots builds the argument list, sends the script's output
// and error text to two scratch files, and turns the exit status into either a parsed document or
// one line of error. print_comparison reads that document by key, so it needs the one left by a
// call that returned true. It does no statistics of its own, only scaling and rounding.
bool compare_lots(int rows, const std::vector<std::string>& against, std::optional<double> maxShift,
                  std::optional<double> maxYieldDrop, nlohmann::json& result, std::string& error) {
    const std::string script = script_path("lot_compare.py");
    if (access(script.c_str(), R_OK) != 0) {
        error = "--against: " + script + " is missing (it is installed beside the tool)";
        return false;
    }
    std::vector<std::string> args;
    // Seventeen significant digits let a double survive the trip through text unchanged: 0.1 goes
    // out as 0.10000000000000001. The longest such text is 24 characters, well within the buffer.
    const auto share = [](double v) {
        char text[40];
        (void)std::snprintf(text, sizeof text, "%.17g", v);
        return std::string(text);
    };
    // The test is for presence, not value: a limit of 0 is still passed on, while an unset one
    // leaves its option out altogether.
    if (maxShift) args.insert(args.end(), {"--max-shift", share(*maxShift)});
    if (maxYieldDrop) args.insert(args.end(), {"--max-yield-drop", share(*maxYieldDrop)});
    // After "--", no path can be taken for an option.
    args.insert(args.end(), {"--", "/dev/fd/" + std::to_string(kDataFd)});
    args.insert(args.end(), against.begin(), against.end());
    const int out = scratch_file(), err = scratch_file();
    if (out < 0 || err < 0) {
        error = std::string("--against: ") + std::strerror(errno);
        return false;
    }
    const int status = run_script(script, args, {rows}, out, err, {out});
    // A negative status is no wait status, so it is ruled out before the W macros look at it.
    bool ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok) {
        // With exceptions turned off, bad JSON yields a discarded value instead of a throw.
        // `result` is touched only after exit status 0, and after a failed parse it holds that
        // discarded value.
        result = nlohmann::json::parse(read_back(out), nullptr, false);
        ok = !result.is_discarded();
        if (!ok) error = "--against: the comparison's document did not parse";
    } else if (status < 0) {
        error = "--against: interrupted";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        error = "--against: python3 with SciPy is needed (Debian's python3-scipy)";
    } else {
        // The script's own last error line is the most specific cause at hand; a silent failure
        // gets a general sentence instead.
        const std::string cause = last_line(err);
        error = "--against: " +
                (cause.empty() ? std::string("the comparison failed") : printable(cause, 300));
    }
    (void)close(out);
    (void)close(err);
    return ok;
}

// The constant document cannot gain members on lookup, so each key read here must already exist.
// Only the values tested for null below may be null, as converting a null to a number or string
// throws.
void print_comparison(const nlohmann::json& c, const std::vector<std::string>& against) {
    std::printf("against %zu earlier module%s (", c["modules"]["old"].get<std::size_t>(),
                c["modules"]["old"].get<std::size_t>() == 1 ? "" : "s");
    for (std::size_t i = 0; i < against.size(); ++i)
        std::printf("%s%s", i > 0 ? ", " : "", printable(against[i], 200).c_str());
    std::printf("):\n");
    for (const nlohmann::json& line : c["lines"]) {
        std::printf("  golden R/G %s, B/G %s, Gr/Gb %s: %zu modules now, %zu before\n",
                    line["golden"]["golden_rg"].get<std::string>().c_str(),
                    line["golden"]["golden_bg"].get<std::string>().c_str(),
                    line["golden"]["golden_grgb"].get<std::string>().c_str(),
                    line["modules"]["new"].get<std::size_t>(),
                    line["modules"]["old"].get<std::size_t>());
        for (const char* ratio : {"unit_rg", "unit_bg", "unit_grgb"}) {
            const nlohmann::json& r = line["ratios"][ratio];
            // The scale turns a fraction into the printed unit: 0.0123 with scale 100 gives
            // "+1.23". The sign is always shown, and null becomes "-".
            const auto number = [](const nlohmann::json& v, double scale, int digits = 2) {
                char text[32];
                if (v.is_null()) return std::string("-");
                (void)std::snprintf(text, sizeof text, "%+.*f", digits, scale * v.get<double>());
                return std::string(text);
            };
            // Adding 5 to the name skips "unit_", leaving "rg", "bg" or "grgb". The spread ratio
            // is cut to five characters, not rounded: 1.23999 prints as "1.239".
            std::printf(
                    "    %-9s median %.6f -> %.6f (%s, %s%% of golden, %s MADs), spread x%s, "
                    "KS p %.3g\n",
                    ratio + 5, r["median"]["old"].get<double>(), r["median"]["new"].get<double>(),
                    number(r["shift"], 1, 6).c_str(), number(r["shift_of_golden"], 100).c_str(),
                    number(r["shift_in_spreads"], 1).c_str(),
                    r["spread_ratio"].is_null()
                            ? "-"
                            : std::to_string(r["spread_ratio"].get<double>()).substr(0, 5).c_str(),
                    r["ks"]["p_value"].get<double>());
        }
    }
    for (const auto& [verdict, v] : c["verdicts"].items()) {
        // A rate that is null on either side leaves nothing to set against the other, so the
        // verdict's whole line is dropped.
        if (v["new"]["rate"].is_null() || v["old"]["rate"].is_null()) continue;
        // Rates, bounds and difference are fractions until here: a difference of 0.02 prints as
        // "+2.0 points".
        std::printf(
                "  %-10s %5.1f%% (%.1f to %.1f) now, %5.1f%% (%.1f to %.1f) before: %+.1f points\n",
                verdict.c_str(), 100 * v["new"]["rate"].get<double>(),
                100 * v["new"]["low"].get<double>(), 100 * v["new"]["high"].get<double>(),
                100 * v["old"]["rate"].get<double>(), 100 * v["old"]["low"].get<double>(),
                100 * v["old"]["high"].get<double>(), 100 * v["difference"].get<double>());
    }
    // The two names serve both as keys into the document and, through the strcmp, as the choice of
    // the closing word.
    for (const char* which : {"golden_appeared", "golden_vanished"})
        for (const nlohmann::json& g : c[which])
            std::printf("  golden R/G %s, B/G %s, Gr/Gb %s %s\n",
                        g["golden_rg"].get<std::string>().c_str(),
                        g["golden_bg"].get<std::string>().c_str(),
                        g["golden_grgb"].get<std::string>().c_str(),
                        std::strcmp(which, "golden_appeared") == 0 ? "appeared" : "vanished");
    std::printf("  modules in both lots (the same bytes): %zu\n",
                c["in_both"]["modules"].get<std::size_t>());
    for (const nlohmann::json& m : c["in_both"]["named"])
        std::printf("    %s = %s\n", printable(m["new"].get<std::string>(), 200).c_str(),
                    printable(m["old"].get<std::string>(), 200).c_str());
}

}  // namespace s5k4h7_otp
