// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// s5k4h7-otp lot (and create --lot) through the real command line: every column of every row
// against the image model, a faulty plug-in, outputs that must not destroy anything, odd paths.

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "otp_image.h"
#include "tool_run.h"

namespace {

using namespace tool_run;  // NOLINT(google-build-using-namespace)

// The bytes an image file of a generated lot holds: raw, or the hex lines of its dumps.
std::vector<std::uint8_t> lot_bytes(const std::string& path) {
    const std::string text = read_file(path);
    // A raw image is returned just as it was read. The vector is cleared and filled again only for
    // a dump.
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // The length test comes first because size() - 4 is unsigned and would wrap around for a name
    // shorter than the suffix.
    if (path.size() < 4 || path.substr(path.size() - 4) != ".txt") return bytes;
    bytes.clear();
    std::string digits;
    // Joins the digits of all lines before pairing them, so a line break may fall anywhere:
    // "0a\nff\n" becomes "0aff" and then the bytes 0x0a and 0xff. This suits plain dumps only,
    // since the digits of an offset column would be taken for data.
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    // The bound is written i + 1 < size() so that an empty text gives no bytes without an unsigned
    // wrap, and a lone last digit is dropped instead of being read as half a pair.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// sha256sum's digest of `bytes`: what the row's sha256 must be (for a raw file, that of the file).
std::string sha256_of(const std::vector<std::uint8_t>& bytes) {
    // The bytes go in on standard input, so no temporary file is needed. sha256sum prints the 64
    // hex digits first and then the name of its input, which the cut to 64 characters removes.
    const ToolRun run = tool({"--sh", "sha256sum"}, std::string(bytes.begin(), bytes.end()));
    return run.out.substr(0, 64);
}

// Lower case without padding, as the rows print their ids: 7 gives "0x7" and 0xc8 gives "0xc8".
// The longest 32-bit value needs 10 characters and the terminating zero, well within the buffer.
std::string hex(unsigned value) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Golden ratios are compared as text with the six decimals of %f, so a row that rounds differently
// or prints more digits fails. The tolerance test reads this same text back when it computes a
// deviation.
std::string ratio_text(std::uint16_t raw) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%f", static_cast<double>(otp_image::decode_ratio(raw)));
    return text;
}

// Nine significant digits are enough to give back the same float when the text is read again, so
// comparing the text of a unit ratio is as strict as comparing its value.
std::string float_text(float value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// Every column of the row for the module at `file` as the image model says it must be. `first`
// is the first file of the lot with the same bytes, or empty.
// With `tolerance`, the last two cells: the signed largest deviation from golden of the three
// ratios, and whether any lies beyond the tolerance.
std::vector<std::string> model_row(const std::string& file, const std::string& first,
                                   double tolerance) {
    const std::vector<std::uint8_t> bytes = lot_bytes(file);
    otp_image::PageSelection fresh;
    const otp_image::CallOutcome want =
            otp_image::expected_call(fresh, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    const std::string form = file.back() == 't' ? "xxd -p" : "raw";
    std::vector<std::string> row(25);  // seen_in, the last, empty: no history
    row[0] = file;
    row[16] = std::to_string(bytes.size());
    row[17] = form;
    row[19] = sha256_of(bytes);
    row[20] = first;
    if (want.record) {
        const otp_image::ImageReport report = otp_image::analyse(bytes.data());
        const otp_image::PageFields& f =
                report.pages[static_cast<std::size_t>(report.chosenPage)].fields;
        row[1] = "filled";
        row[3] = std::to_string(report.chosenPage);
        row[4] = hex(f.mid);
        row[5] = hex(f.pn);
        row[6] = hex(f.sensorId);
        row[7] = hex(f.lensId);
        row[8] = hex(f.vcmId);
        row[9] = hex(f.date[0]) + "/" + hex(f.date[1]);
        row[10] = float_text(want.record->rOverG);
        row[11] = float_text(want.record->bOverG);
        row[12] = float_text(want.record->grOverGb);
        for (std::size_t k = 0; k < 3; ++k) row[13 + k] = ratio_text(f.golden[k]);
        const float unit[] = {want.record->rOverG, want.record->bOverG, want.record->grOverGb};
        double largest = 0;
        bool outside = false;
        for (std::size_t k = 0; k < 3; ++k) {
            const double d = unit[k] / std::stod(ratio_text(f.golden[k])) - 1;
            if (std::fabs(d) > std::fabs(largest)) largest = d;
            outside = outside || std::fabs(d) > tolerance;
        }
        char text[32];
        (void)std::snprintf(text, sizeof text, "%.9g", largest);
        row[22] = text;
        row[23] = outside ? "true" : "false";
        return row;
    }
    row[1] = "rejected";
    std::string reason = "no valid page";
    if (bytes.size() != otp_image::kImageSize) {
        reason = "wrong size";
    } else {
        const otp_image::ImageReport report = otp_image::analyse(bytes.data());
        for (const otp_image::PageReport& p : report.pages)
            if (p.examined && p.flagValid && !p.checksumMatches) reason = "checksum";
    }
    row[2] = reason;
    // The library's own error line, as its last ERROR line, without "routine:N ".
    for (const otp_image::ExpectedLine& line : want.lines)
        if (line.priority == 6) row[18] = line.message.substr(line.message.find(' ') + 1);
    return row;
}

// Adds nothing to Tool; it gives the tests below a suite name of their own.
class Lot : public Tool {};

// AddressSanitizer catches a segmentation fault itself and, told to, ends the process by abort.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSegvReason = "crashed (SIGABRT)";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own, since a preprocessor that lacks __has_feature could
// not parse the call even behind a defined() check on the same line.
constexpr const char* kSegvReason = "crashed (SIGABRT)";
#else
constexpr const char* kSegvReason = "crashed (SIGSEGV)";
#endif
#else
constexpr const char* kSegvReason = "crashed (SIGSEGV)";
#endif

TEST_F(Lot, EveryColumnOfEveryRowIsWhatTheModelSays) {
    ToolRun run =
            tool({"create", "--lot", "90", "--seed", "3", "--faulty", "0.35", "-o", path("lot")});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(
            tool({"create", "--lot", "90", "--seed", "3", "--faulty", "0.35", "-o", path("again")})
                    .status,
            0);
    for (const std::string& name : dir_entries(path("lot")))
        EXPECT_EQ(read_file(path("lot/" + name)), read_file(path("again/" + name)))
                << name << ": the same seed makes the same lot";
    // Names a CSV writer must quote, a spreadsheet must not run, and one that is not UTF-8.
    const std::string module = read_file(path("lot/module-01.bin"));
    for (const char* name : {"a,b.bin", "q\"uote.bin", "n\xff.bin"})
        write_file(path(std::string("lot/") + name), module);
    write_file(path("lot/zz-junk.txt"), "hello\n");  // not an image: unreadable, with its row

    run = tool({"lot", path("lot"), "--csv", path("lot.csv"), "--jsonl", path("lot.jsonl"),
                "--json", "--tolerance", "2%", "--jobs", "3"});
    EXPECT_EQ(run.status, 2) << "a file could not be read";
    EXPECT_NE(run.err.find("1 file could not be read"), std::string::npos) << run.err;
    const std::vector<std::vector<std::string>> rows = read_csv(path("lot.csv"));
    ASSERT_EQ(rows.size(), 1u + 90 + 3 + 1);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"file",      "verdict",    "reason",    "page",
                                        "mid",       "pn",         "sensor_id", "lens_id",
                                        "vcm_id",    "date",       "unit_rg",   "unit_bg",
                                        "unit_grgb", "golden_rg",  "golden_bg", "golden_grgb",
                                        "size",      "form",       "detail",    "sha256",
                                        "same_as",   "file_bytes", "deviation", "outside_tolerance",
                                        "seen_in"}));
    std::map<std::string, std::string> firstOf;  // bytes -> the first file holding them
    std::vector<std::string> order;
    std::size_t filled = 0;
    std::map<std::string, std::size_t> reasons;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& r = rows[i];
        SCOPED_TRACE(r[0]);
        ASSERT_EQ(r.size(), rows[0].size()) << "every row as wide as the header";
        // The exact name, from file_bytes where it is not UTF-8; a formula is defused.
        std::string file = r[21].empty() ? r[0] : "";
        for (std::size_t k = 0; k + 1 < r[21].size(); k += 2)
            file += static_cast<char>(std::stoul(r[21].substr(k, 2), nullptr, 16));
        if (!r[21].empty()) {
            EXPECT_NE(r[0].find("\xEF\xBF\xBD"), std::string::npos);
        }
        order.push_back(file);
        if (file == path("lot/zz-junk.txt")) {
            EXPECT_EQ(r[1], "unreadable") << "never reached the library";
            EXPECT_EQ(r[2], "unreadable file");
            ++reasons[r[2]];
            continue;
        }
        const std::string bytes = read_file(file);
        const std::string same = firstOf.count(bytes) ? firstOf[bytes] : "";
        if (!firstOf.count(bytes)) firstOf[bytes] = file;
        std::vector<std::string> want = model_row(file, same, 0.02);
        want[0] = r[0];  // checked above, with its escapes
        want[21] = r[21];
        EXPECT_EQ(r, want);
        filled += r[1] == "filled";
        if (r[1] != "filled") ++reasons[r[2]];
    }
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted) << "rows in the walk's order: names sorted";
    for (const char* reason : {"wrong size", "no valid page", "checksum", "unreadable file"})
        EXPECT_GT(reasons[reason], 0u) << "the lot holds no module rejected for " << reason;

    const nlohmann::json summary = parse(run.out);
    EXPECT_EQ(summary["modules"], rows.size() - 1);
    EXPECT_EQ(summary["verdicts"]["filled"], filled);
    EXPECT_EQ(summary["unit_ratios"]["unit_rg"]["count"], filled);
    for (const auto& [reason, n] : reasons) EXPECT_EQ(summary["reasons"][reason], n) << reason;
    std::size_t golden = 0;
    for (const auto& g : summary["golden_ratios"]) golden += g["modules"].get<std::size_t>();
    EXPECT_EQ(golden, filled) << "each accepted module in one golden group";
    EXPECT_EQ(summary["unreadable_files"], 1);
    EXPECT_EQ(summary["verdicts"]["unreadable"], 1);
    EXPECT_EQ(summary["verdicts"]["rejected"], rows.size() - 2 - filled);
    ASSERT_GT(summary["identical_images"]["groups"], 0);
    for (const auto& group : summary["identical_images"]["largest"]) {
        const auto& files = group["files"];
        ASSERT_GE(files.size(), 2u);
        for (const auto& name : files) {
            if (name.get<std::string>().find("\xEF\xBF\xBD") != std::string::npos) continue;
            EXPECT_EQ(lot_bytes(name.get<std::string>()), lot_bytes(files[0].get<std::string>()));
        }
    }

    // The text summary says the same numbers.
    const ToolRun text = tool({"lot", path("lot"), "--jobs", "2"});
    char line[128];
    (void)std::snprintf(line, sizeof line,
                        "lot: %zu modules: %zu filled, %zu rejected, 0 failed, 1 unreadable\n",
                        rows.size() - 1, filled, rows.size() - 2 - filled);
    EXPECT_EQ(text.out.find(line), 0u) << text.out;
    for (const auto& [reason, n] : reasons)
        EXPECT_NE(text.out.find(std::to_string(n) + " " + reason), std::string::npos) << reason;

    // The JSON lines hold the exact names and the same fields; one worker gives the same rows.
    const std::string jsonl = read_file(path("lot.jsonl"));
    std::size_t start = 0, i = 1;
    while (start < jsonl.size()) {
        const std::size_t end = jsonl.find('\n', start);
        const nlohmann::json j = parse(jsonl.substr(start, end - start));
        EXPECT_EQ(j["verdict"], rows[i][1]);
        EXPECT_EQ(j["sha256"], rows[i][19]);
        if (j.contains("file_bytes")) {
            EXPECT_EQ(j["file_bytes"], rows[i][21]);
        }
        start = end + 1;
        ++i;
    }
    EXPECT_EQ(i, rows.size());
    run = tool({"lot", path("lot"), "--csv", path("one.csv"), "--jobs", "1", "--tolerance", "2%"});
    EXPECT_EQ(read_file(path("one.csv")), read_file(path("lot.csv")));
}

// A name that starts with = or @ must get a leading apostrophe in the CSV, in the file column and
// in same_as alike, while the JSON lines keep it unchanged. Both images come from create's
// defaults, so the second is a copy of the first and fills same_as.
TEST_F(Lot, ACellASpreadsheetWouldRunIsDefused) {
    ASSERT_EQ(tool({"create", "-o", path("=SUM(A1).bin")}).status, 0);
    ASSERT_EQ(tool({"create", "-o", path("@cmd.bin")}).status, 0);
    // The shell changes into the folder first so that the names are given without a path. An
    // absolute path would begin with a slash, and the cell would not look like a formula at all.
    const ToolRun run = tool({"--sh", "cd " + shell_quote(dir_) +
                                              " && \"$TOOL\" lot =SUM\\(A1\\).bin @cmd.bin --csv "
                                              "out.csv --jsonl out.jsonl"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::vector<std::string>> rows = read_csv(path("out.csv"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], "'=SUM(A1).bin");
    EXPECT_EQ(rows[2][0], "'@cmd.bin");
    EXPECT_EQ(rows[2][20], "'=SUM(A1).bin") << "same_as too";
    const std::string jsonl = read_file(path("out.jsonl"));
    EXPECT_EQ(parse(jsonl.substr(0, jsonl.find('\n')))["file"], "=SUM(A1).bin") << "exact";
}

TEST_F(Lot, TheToleranceIsKeptExactlyAndOnEveryRatio) {
    // One module off in B/G alone, one exactly at the tolerance: only the first strays.
    otp_image::PageFields f = otp_image::typical_page();
    f.golden = {1000, 1000, 1000};
    f.unit = {1000, 1100, 1000};  // B/G 10% above
    otp_image::Image image = otp_image::image_with_valid_page(0, f);
    write_file(path("bg-off.bin"), std::string(image.begin(), image.end()));
    f.unit = {1050, 1000, 1000};  // R/G 5% above
    image = otp_image::image_with_valid_page(0, f);
    write_file(path("rg-5.bin"), std::string(image.begin(), image.end()));
    f.unit = {1000, 1000, 900};  // Gr/Gb 10% below
    image = otp_image::image_with_valid_page(0, f);
    write_file(path("grgb-off.bin"), std::string(image.begin(), image.end()));
    // The deviation exactly as a reader of the row computes it.
    const double exact = static_cast<double>(otp_image::decode_ratio(1050)) /
                                 std::strtod(ratio_text(1000).c_str(), nullptr) -
                         1;
    char tolerance[64];
    (void)std::snprintf(tolerance, sizeof tolerance, "%.17g", exact);
    const ToolRun run = tool({"lot", path("bg-off.bin"), path("rg-5.bin"), path("grgb-off.bin"),
                              "--json", "--tolerance", tolerance});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json s = parse(run.out);
    ASSERT_EQ(s["outlier_count"], 2) << run.out;
    const std::set<std::string> strays = {s["outliers"][0]["file"], s["outliers"][1]["file"]};
    EXPECT_EQ(strays, (std::set<std::string>{path("bg-off.bin"), path("grgb-off.bin")}));

    const ToolRun three = tool({"lot", path("rg-5.bin"), "--tolerance", "3"});
    EXPECT_EQ(three.status, 2);
    EXPECT_NE(three.err.find("did you mean 3%?"), std::string::npos) << three.err;
    const ToolRun percent = tool({"lot", path("rg-5.bin"), "--json", "--tolerance", "3%"});
    EXPECT_EQ(parse(percent.out)["tolerance"], 0.03);
}

TEST_F(Lot, ABadModuleStaysInItsRowAndTheLotGoesOn) {
    struct Fault {
        const char* mid;
        const char* verdict;
        const char* reason;
    };
    const Fault faults[] = {
            {"0x07", "filled", ""},
            {"0xc1", "failed", kSegvReason},
            {"0xc2", "failed", "crashed (SIGABRT)"},
            {"0xc3", "failed", "exited (status 0)"},
            {"0xc4", "failed", "exited (status 7)"},
            {"0xc5", "failed", "timed out after 2 s"},
            {"0xc6", "filled", ""},  // prints on stdout and stderr
            {"0xc7", "failed", "wrote outside the record"},
            {"0xc8", "rejected", "rejected"},  // an error line with a tab and a newline
            {"0x07", "filled", ""},
    };
    ASSERT_EQ(mkdir(path("lot").c_str(), 0755), 0);
    for (std::size_t i = 0; i < std::size(faults); ++i) {
        const ToolRun made = tool({"create", "-o", path("lot/m" + std::to_string(i) + ".bin"),
                                   "--mid", faults[i].mid, "--pn", std::to_string(i % 9)});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const ToolRun run = tool({"lot", path("lot"), "--lib", OTP_PLUGIN_FAULTY, "--csv", "-",
                                  "--timeout", "2", "--jobs", jobs});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("6 modules failed"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("the plug-in on"), std::string::npos) << "its output stays out";
        EXPECT_EQ(run.err.find("the plug-in on"), std::string::npos);
        write_file(path("rows.csv"), run.out);
        const std::vector<std::vector<std::string>> rows = read_csv(path("rows.csv"));
        ASSERT_EQ(rows.size(), std::size(faults) + 1);
        for (std::size_t i = 0; i < std::size(faults); ++i) {
            SCOPED_TRACE(faults[i].mid);
            EXPECT_EQ(rows[i + 1][0], path("lot/m" + std::to_string(i) + ".bin"));
            EXPECT_EQ(rows[i + 1][1], faults[i].verdict);
            EXPECT_EQ(rows[i + 1][2], faults[i].reason);
        }
        EXPECT_EQ(rows[9][18], "an odd\tline\nin two") << "any bytes cross the wire";
        EXPECT_EQ(rows[10][20], rows[1][0]) << "the same bytes as the first";
    }
    // A reply header the plug-in forged, with the right mark and number and a length past any
    // reply's bound, is a garbled reply, not a wait for bytes that never come.
    ASSERT_EQ(tool({"create", "-o", path("forged.bin"), "--mid", "0xcf"}).status, 0);
    const ToolRun forged =
            tool({"lot", path("forged.bin"), "--lib", OTP_PLUGIN_FAULTY, "--csv", "-"}, "", 60);
    EXPECT_EQ(forged.status, 2) << forged.err;
    EXPECT_NE(forged.out.find(",failed,garbled reply,"), std::string::npos) << forged.out;

    // The deadline runs from the module's own start: twice the timeout costs the run the
    // difference between them, not a multiple of it.
    const auto seconds = [&](const char* timeout) {
        const auto start = std::chrono::steady_clock::now();
        const ToolRun run = tool({"lot", path("lot"), "--lib", OTP_PLUGIN_FAULTY, "--timeout",
                                  timeout, "--jobs", "1"});
        EXPECT_EQ(run.status, 2) << run.err;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // A machine busy with other tests (valgrind's runs side by side) can slow either run by
    // seconds: up to three pairs, of which one must fall in the bounds; a deadline enforced late
    // misses them every time.
    double extra = 0;
    for (int attempt = 0; attempt < 3 && !(extra > 1.0 && extra < 5.0); ++attempt)
        extra = seconds("4") - seconds("2");
    EXPECT_GT(extra, 1.0);
    EXPECT_LT(extra, 5.0) << "the timeout was enforced late (three times late: 6 s)";

    // The summary counts the failed modules apart, in the text as in the document.
    const ToolRun text =
            tool({"lot", path("lot"), "--lib", OTP_PLUGIN_FAULTY, "--timeout", "2", "--json"});
    const nlohmann::json doc = parse(text.out);
    EXPECT_EQ(doc["verdicts"]["filled"], 3);
    EXPECT_EQ(doc["verdicts"]["rejected"], 1);
    EXPECT_EQ(doc["verdicts"]["failed"], 6);
    EXPECT_EQ(doc["failed_modules"], 6);
    const ToolRun plain = tool({"lot", path("lot"), "--lib", OTP_PLUGIN_FAULTY, "--timeout", "2"});
    EXPECT_EQ(plain.out.find("lot: 10 modules: 3 filled, 1 rejected, 6 failed\n"), 0u) << plain.out;
}

TEST_F(Lot, AWorkerLostAmongRowsTheMainMadeBlamesItsOwnModule) {
    // The main process makes some rows itself (a path that is not there) and hands out again
    // the modules a lost worker held, so the modules waiting to go out are not always one run of
    // the lot's order. A worker that numbered its modules as if they were had a crash blamed on
    // the wrong module, or on none, handing its modules out again and again.
    ASSERT_EQ(tool({"create", "--lot", "800", "--seed", "4", "-o", path("lot")}).status, 0);
    std::map<std::string, std::pair<std::string, std::string>> faulty;  // file -> verdict, reason
    std::string list;
    std::size_t n = 0;
    for (const std::string& name : dir_entries(path("lot"))) {
        if (name[0] == '.') continue;  // the lot's manifest
        list += path("lot/" + name) + "\n";
        if (++n % 100 != 0) continue;
        // After every hundredth module: one that is not there, then one that crashes the
        // library or exits its process.
        const std::string missing = path("missing-" + std::to_string(n) + ".bin");
        const std::string bad = path("bad-" + std::to_string(n) + ".bin");
        const bool crash = n % 200 == 0;
        ASSERT_EQ(tool({"create", "-o", bad, "--mid", crash ? "0xc1" : "0xc4"}).status, 0);
        list += missing + "\n" + bad + "\n";
        faulty[missing] = {"unreadable", "unreadable file"};
        faulty[bad] = {"failed", crash ? kSegvReason : "exited (status 7)"};
    }
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const ToolRun run = tool({"lot", "-", "--lib", OTP_PLUGIN_FAULTY, "--csv", path("rows.csv"),
                                  "--timeout", "20", "--jobs", jobs},
                                 list);
        EXPECT_EQ(run.status, 2) << run.err;
        const std::vector<std::vector<std::string>> rows = read_csv(path("rows.csv"));
        ASSERT_EQ(rows.size(), 1 + 800 + faulty.size());
        std::size_t failed = 0;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const auto it = faulty.find(rows[i][0]);
            if (it == faulty.end()) {
                EXPECT_NE(rows[i][1], "failed") << rows[i][0] << ": " << rows[i][2];
                EXPECT_NE(rows[i][1], "unreadable") << rows[i][0] << ": " << rows[i][18];
                continue;
            }
            failed += it->second.first == "failed";
            EXPECT_EQ(rows[i][1], it->second.first) << rows[i][0];
            EXPECT_EQ(rows[i][2], it->second.second) << rows[i][0];
        }
        EXPECT_EQ(failed, 8u);
    }
}

// Whether a process is still there (a zombie no longer counts: it has ended).
bool alive(pid_t pid) {
    // An empty read is taken to mean that the process no longer exists.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ')' is the one to look for. The state letter comes after one space: in "12 (a) b) S 1"
    // the search stops behind the b, and two places on is the S.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pids the plug-in wrote into `dir`, each a process it left running.
std::vector<pid_t> noted_pids(const std::string& dir) {
    std::vector<pid_t> pids;
    // Each file name is itself the pid, as note_pid_of in the plug-in creates an empty file named
    // after the process.
    for (const std::string& name : dir_entries(dir))
        pids.push_back(static_cast<pid_t>(std::stol(name)));
    return pids;
}

// Polls up to 50 times with 20 ms between, so it waits about one second before giving up. An empty
// list counts as ended at once, so callers check first that some pid was noted.
bool all_ended(const std::vector<pid_t>& pids) {
    for (int wait = 0; wait < 50; ++wait) {
        if (std::none_of(pids.begin(), pids.end(), alive)) return true;
        (void)usleep(20000);  // a killed process ends a moment after the signal
    }
    return false;
}

// Hostile modules alternate with good ones, so damage that spills over appears in the row right
// after the one that caused it. The lot is judged with one and with two workers, and afterwards
// the outputs are searched for injected text and the noted processes must be gone.
TEST_F(Lot, AHostilePlugInChangesOnlyItsOwnRow) {
    struct Hostile {
        const char* mid;
        const char* reason;
    };
    // Each hostile module is followed by a good one, whose row must be its own.
    const Hostile hostile[] = {
            {"0xc9", "left a child process behind"},  // fork: both processes return
            {"0xca", "garbled reply"},                // writes into every descriptor it has
            {"0xcb", "left a child process behind"},  // a child left running
            {"0xcc", "left a thread running"},        // a thread that writes later
            {"0xcd", kSegvReason},                    // a child left running, then a crash
            {"0xc7", "wrote outside the record"},     // a stray write beside the record
    };
    ASSERT_EQ(mkdir(path("lot").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("pids").c_str(), 0755), 0);
    std::vector<std::string> mids;
    for (std::size_t i = 0; i < std::size(hostile); ++i) {
        // Each turn adds a pair, so even positions hold the hostile modules and odd ones the good:
        // position 2 * i belongs to hostile[i]. mids.size() is at the same time the index of the
        // file being made.
        for (const char* mid : {hostile[i].mid, "0x07"}) {
            // The number is padded to two digits so that the sorted order of the names is the
            // order of creation; without it m10 would come before m2 and the rows would not line
            // up with mids.
            char name[32];
            (void)std::snprintf(name, sizeof name, "lot/m%02zu.bin", mids.size());
            // Part numbers run from 1 to 12, so no two images are equal and a good row can be
            // recognised as its own. The file m03.bin, for instance, must show "0x4".
            const std::string pn = std::to_string(mids.size() + 1);
            ASSERT_EQ(tool({"create", "-o", path(name), "--mid", mid, "--pn", pn}).status, 0);
            mids.push_back(mid);
        }
    }
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        // A run that waited for the 20 s timeout even once would exceed the limit of 15. The clock
        // counts whole seconds, which the gap between the two numbers leaves room for.
        const double started = static_cast<double>(std::time(nullptr));
        // The variable is set for this one command, and the plug-in inherits it from the tool.
        // Through it the plug-in learns where to note the pids of the children it leaves behind.
        const ToolRun run = tool(
                {"--sh", "OTP_PLUGIN_PIDS=" + shell_quote(path("pids")) + " \"$TOOL\" lot " +
                                 shell_quote(path("lot")) + " --lib " + OTP_PLUGIN_FAULTY +
                                 " --csv " + shell_quote(path("rows.csv")) + " --jsonl " +
                                 shell_quote(path("rows.jsonl")) + " --timeout 20 --jobs " + jobs});
        EXPECT_LT(static_cast<double>(std::time(nullptr)) - started, 15)
                << "a crash with a child left running is seen at once, not at the timeout";
        EXPECT_EQ(run.status, 2) << run.err;
        const std::vector<std::vector<std::string>> rows = read_csv(path("rows.csv"));
        ASSERT_EQ(rows.size(), mids.size() + 1) << read_file(path("rows.csv"));
        for (std::size_t i = 0; i < mids.size(); ++i) {
            const std::vector<std::string>& r = rows[i + 1];
            SCOPED_TRACE(r[0]);
            ASSERT_EQ(r.size(), rows[0].size());
            // i / 2 leads back from an even row to its entry in the hostile table, for example
            // from 6 to entry 3.
            if (i % 2 == 0) {
                EXPECT_EQ(r[1], "failed");
                EXPECT_EQ(r[2], hostile[i / 2].reason);
            } else {
                EXPECT_EQ(r[1], "filled") << "the module after a hostile one";
                EXPECT_EQ(r[4], "0x7");
                // The part number ties the row to its own module. A reply taken from a neighbour,
                // or rows shifted by one, would show another number here even if the verdict were
                // right.
                EXPECT_EQ(r[5], hex(static_cast<unsigned>(std::stoul(std::to_string(i + 1)))));
            }
        }
        const std::string jsonl = read_file(path("rows.jsonl"));
        EXPECT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'),
                  static_cast<std::ptrdiff_t>(mids.size()));
        for (std::size_t start = 0; start < jsonl.size();) {
            const std::size_t end = jsonl.find('\n', start);
            EXPECT_TRUE(parse(jsonl.substr(start, end - start)).is_object());
            start = end + 1;
        }
        // INJECTED is what 0xca writes into each descriptor it can reach, and LATE is what the
        // thread of 0xcc writes 200 ms after it starts. Neither may turn up in the files or in
        // what the tool printed.
        for (const std::string& text : {read_file(path("rows.csv")), jsonl, run.out, run.err}) {
            EXPECT_EQ(text.find("INJECTED"), std::string::npos) << "nothing reached the outputs";
            EXPECT_EQ(text.find("LATE"), std::string::npos);
        }
        // Only 0xcb and 0xcd note their child, which makes two per run. The folder is not emptied
        // between the passes, so the second one looks again at the children of the first.
        const std::vector<pid_t> left = noted_pids(path("pids"));
        EXPECT_GE(left.size(), 2u) << "the plug-in's children said who they are";
        EXPECT_TRUE(all_ended(left)) << "no process of the run outlives it";
    }
}

// Kills the tool while its worker is stuck in a module that does not return, and checks that the
// worker ends too.
TEST_F(Lot, WorkersDieWithTheTool) {
    ASSERT_EQ(mkdir(path("pids").c_str(), 0755), 0);
    ASSERT_EQ(tool({"create", "-o", path("hang.bin"), "--mid", "0xce"}).status, 0);
    // The shell runs the tool in the background and polls up to 100 times, 0.05 s apart, until the
    // plug-in has noted its pid; a kill before that would find no worker to test. SIGKILL cannot
    // be caught, so no cleanup code of the tool can run. The final true keeps the killed job's
    // status out of the result.
    const ToolRun run = tool(
            {"--sh", "OTP_PLUGIN_PIDS=" + shell_quote(path("pids")) + " \"$TOOL\" lot " +
                             shell_quote(path("hang.bin")) + " --lib " + OTP_PLUGIN_FAULTY +
                             " --timeout 60 & t=$!; for i in $(seq 100); do [ -n \"$(ls " +
                             shell_quote(path("pids")) +
                             ")\" ] && break; sleep 0.05; done; kill -KILL $t; wait $t; true"});
    const std::vector<pid_t> workers = noted_pids(path("pids"));
    // The exact count matters because all_ended is satisfied by an empty list, which would let the
    // test pass without a worker ever having started.
    ASSERT_EQ(workers.size(), 1u) << run.err;
    EXPECT_TRUE(all_ended(workers)) << "a worker stuck in a module ends with the tool";
}

// Builds small lots from chosen R/G fields, computes the statistics here from the decoded values,
// and compares them with the summary. The last part checks a lot in which no module is accepted.
TEST_F(Lot, TheSummaryIsRightOnKnownRatios) {
    // Unit R/G fields of known values: an odd and an even count, against the textbook median
    // and the sample standard deviation.
    // Given out of order, so that a median that assumes sorted input fails too.
    const std::vector<std::vector<std::uint16_t>> lots = {{640, 600, 610}, {640, 700, 600, 610}};
    for (const std::vector<std::uint16_t>& fields : lots) {
        SCOPED_TRACE(fields.size());
        const std::string dir = path("lot" + std::to_string(fields.size()));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::vector<double> values;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            otp_image::PageFields f = otp_image::typical_page();
            // Only the R/G field changes; the rest of the page stays typical, so unit_rg is the
            // one ratio that has a spread.
            f.unit[0] = fields[i];
            const otp_image::Image image = otp_image::image_with_valid_page(0, f);
            write_file(dir + "/m" + std::to_string(i) + ".bin",
                       std::string(image.begin(), image.end()));
            values.push_back(static_cast<double>(otp_image::decode_ratio(fields[i])));
        }
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        // Sorted, the three fields are 600, 610 and 640, and the median is the value of 610 at
        // index 1. The four are 600, 610, 640 and 700, and the median is the mean of the values of
        // 610 and 640 at indexes 1 and 2.
        const double median = n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
        double mean = 0;
        for (double v : values) mean += v / static_cast<double>(n);
        double squares = 0;
        for (double v : values) squares += (v - mean) * (v - mean);
        // Divides by n - 1, as the sample standard deviation does. With three or four modules a
        // division by n would differ far more than the 1e-7 allowed below.
        const double sd = std::sqrt(squares / static_cast<double>(n - 1));
        const ToolRun run = tool({"lot", dir, "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json rg = parse(run.out)["unit_ratios"]["unit_rg"];
        EXPECT_NEAR(rg["median"].get<double>(), median, 1e-7);
        EXPECT_NEAR(rg["mean"].get<double>(), mean, 1e-7);
        EXPECT_NEAR(rg["sd"].get<double>(), sd, 1e-7);
        EXPECT_NEAR(rg["min"].get<double>(), values.front(), 1e-7);
        EXPECT_NEAR(rg["max"].get<double>(), values.back(), 1e-7);
    }
    // No module accepted: no numbers, said so.
    ASSERT_EQ(tool({"create", "-o", path("bad.bin"), "--pages", "none"}).status, 0);
    const ToolRun json = tool({"lot", path("bad.bin"), "--json"});
    const nlohmann::json rg = parse(json.out)["unit_ratios"]["unit_rg"];
    EXPECT_EQ(rg["count"], 0);
    // The fields must be present as null and not as 0, which a reader could take for a measured
    // ratio.
    for (const char* field : {"min", "median", "mean", "sd", "max"})
        EXPECT_TRUE(rg[field].is_null()) << field;
    const ToolRun text = tool({"lot", path("bad.bin")});
    EXPECT_NE(text.out.find("  rg               0          -          -"), std::string::npos)
            << text.out;
    EXPECT_NE(text.out.find("no module was accepted"), std::string::npos) << text.out;
}

// A module's bytes seen before are named by the first file that had them, however far back: the
// names of a long lot leave memory for a spool file, and are read back from there. The groups of
// identical images are those the rows' hashes make, with the first files of each in the lot's
// order; the lot is big enough for the summary's table of images to grow on the way.
TEST_F(Lot, ARepeatedImageNamesItsFirstFileFromFarBack) {
    // The folder name alone has 185 characters, so the 1500 paths hold more than 277,000 bytes of
    // names. It still fits the 255 bytes that common Linux file systems allow for one name.
    const std::string dir = path("lot-whose-names-are-long-" + std::string(160, 'n'));
    ASSERT_EQ(tool({"create", "--lot", "1500", "--seed", "3", "-o", dir}).status, 0);
    // Copies sorted after every other name: the first of the lot, one from the middle, and a
    // copy of a copy.
    const std::string first = dir + "/module-0001.bin", middle = dir + "/module-0750.bin";
    // The "zz-" prefix puts the copies behind all "module-" names, so the distance back to the
    // original is nearly the whole lot for the first and about half of it for the middle one.
    write_file(dir + "/zz-copy-of-first.bin", read_file(first));
    write_file(dir + "/zz-copy-of-middle.bin", read_file(middle));
    write_file(dir + "/zz-copy-of-middle-again.bin", read_file(middle));
    const ToolRun run = tool({"lot", dir, "--csv", path("lot.csv"), "--jobs", "2", "--json"});
    ASSERT_NE(run.status, 1) << run.err;
    const std::vector<std::vector<std::string>> rows = read_csv(path("lot.csv"));
    std::map<std::string, std::string> sameAs;
    for (const std::vector<std::string>& row : rows) sameAs[row[0]] = row[20];
    // The generated lot may repeat images of its own: its first copy is what the row names.
    const auto firstOf = [&rows](const std::string& file) {
        // Finds the hash in the file's own row, then the earliest row with that hash. The second
        // search starts behind the header.
        const std::string sha = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
                                    return r[0] == file;
                                })->at(19);
        return std::find_if(rows.begin() + 1, rows.end(),
                            [&](const auto& r) { return r[19] == sha; })
                ->at(0);
    };
    EXPECT_EQ(sameAs[dir + "/zz-copy-of-first.bin"], firstOf(first));
    EXPECT_EQ(sameAs[dir + "/zz-copy-of-middle.bin"], firstOf(middle));
    EXPECT_EQ(sameAs[dir + "/zz-copy-of-middle-again.bin"], firstOf(middle));
    EXPECT_EQ(firstOf(first), first);

    std::map<std::string, std::vector<std::string>> byHash;  // the files of each image, in order
    // Rows without a hash are left out, or they would all meet under the empty key and look like
    // one big group. Filling in row order keeps each list in the lot's order.
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (!rows[i][19].empty()) byHash[rows[i][19]].push_back(rows[i][0]);
    std::size_t groups = 0, inGroups = 0, largest = 0;
    for (const auto& [hash, files] : byHash) {
        // An image that occurs once is no group, so it adds nothing to the counts compared with
        // the summary.
        if (files.size() < 2) continue;
        ++groups;
        inGroups += files.size();
        largest = std::max(largest, files.size());
    }
    const nlohmann::json identical = parse(run.out)["identical_images"];
    EXPECT_EQ(identical["groups"], groups);
    EXPECT_EQ(identical["modules"], inGroups);
    ASSERT_FALSE(identical["largest"].empty());
    EXPECT_EQ(identical["largest"][0]["modules"], largest);
    // The summary lists at most three files of a group but gives its full size. A group of five
    // must therefore say 5 and name its first three files, and a group of two must name both.
    for (const nlohmann::json& group : identical["largest"]) {
        const auto files = group["files"].get<std::vector<std::string>>();
        ASSERT_FALSE(files.empty());
        const std::string hash = std::find_if(rows.begin() + 1, rows.end(), [&](const auto& r) {
                                     return r[0] == files[0];
                                 })->at(19);
        const std::vector<std::string>& all = byHash[hash];
        EXPECT_EQ(group["modules"], all.size());
        EXPECT_EQ(files, std::vector<std::string>(
                                 all.begin(),
                                 all.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min<std::size_t>(3, all.size()))));
    }
}

// Typical and limit modules against the same computed anew from the rows, with Python's
// statistics and numpy (tuning_reference.py), on a lot of two golden lines, drifted on purpose.
TEST_F(Lot, TypicalAndLimitModulesAreWhatAnIndependentComputationFinds) {
    ASSERT_EQ(tool({"create", "--lot", "600", "--seed", "6", "--shift", "0.01", "--spread", "1.5",
                    "-o", path("lot")})
                      .status,
              0);
    const ToolRun run = tool({"lot", path("lot"), "--typical", "4", "--limits", "--tolerance", "4%",
                              "--json", "--csv", path("lot.csv"), "--plot", path("lot.png")});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json got = parse(run.out);
    const ToolRun reference =
            tool({"--sh", "/usr/bin/python3 " +
                                  shell_quote(std::string(OTP_SOURCE_DIR) +
                                              "/tests/tool/tuning_reference.py") +
                                  " " + shell_quote(path("lot.csv")) + " 4 0.04"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const nlohmann::json want = parse(reference.out);
    ASSERT_EQ(got["typical"].size(), want.size());
    ASSERT_EQ(got["limits"].size(), want.size());
    ASSERT_GE(want.size(), 2u) << "two golden lines";
    for (std::size_t l = 0; l < want.size(); ++l) {
        SCOPED_TRACE(l);
        const nlohmann::json& typical = got["typical"][l];
        EXPECT_EQ(typical["golden"]["golden_rg"], want[l]["golden"][0]);
        EXPECT_EQ(typical["modules"], want[l]["modules"]);
        std::vector<std::string> files;
        for (const auto& m : typical["typical"]) files.push_back(m["file"]);
        EXPECT_EQ(files, want[l]["typical"].get<std::vector<std::string>>());
        std::map<std::string, std::string> limits;
        for (const auto& m : got["limits"][l]["limits"]) limits[m["direction"]] = m["file"];
        for (const char* d : {"R/G high", "R/G low", "B/G high", "B/G low"})
            EXPECT_EQ(limits[d], want[l]["limits"][d]) << d;
        for (const char* axis : {"major", "minor"}) {
            const std::vector<std::string> ends = want[l]["axes"][axis];
            for (const char* sign : {" axis +", " axis -"}) {
                const std::string file = limits[std::string(axis) + sign];
                EXPECT_NE(std::find(ends.begin(), ends.end(), file), ends.end())
                        << axis << sign << ": " << file << " is no end of the axis";
            }
        }
    }
    EXPECT_NE(tool({"lot", path("lot"), "--typical", "3", "--limits"})
                      .out.find("typical modules (nearest the centre, in MADs):"),
              std::string::npos);

    // The outliers named are the worst, by the largest deviation over the three ratios, as
    // the rows give them; the count is of all of them.
    const ToolRun strict = tool({"lot", path("lot"), "--tolerance", "1%", "--json"});
    const nlohmann::json named = parse(strict.out);
    std::vector<std::pair<double, std::string>> worst;
    for (const std::vector<std::string>& row : read_csv(path("lot.csv"))) {
        if (row[1] != "filled") continue;
        double w = 0;
        for (std::size_t k = 0; k < 3; ++k)
            w = std::max(w, std::fabs(std::strtod(row[10 + k].c_str(), nullptr) /
                                              std::strtod(row[13 + k].c_str(), nullptr) -
                                      1));
        if (w > 0.01 + 1e-6) worst.emplace_back(w, row[0]);
    }
    std::sort(worst.rbegin(), worst.rend());
    ASSERT_GT(worst.size(), 25u) << "more outliers than are named";
    EXPECT_NEAR(named["outlier_count"].get<double>(), static_cast<double>(worst.size()), 2);
    ASSERT_EQ(named["outliers"].size(), 20u);
    for (const nlohmann::json& o : named["outliers"]) {
        double w = 0;
        for (const char* r : {"unit_rg", "unit_bg", "unit_grgb"})
            w = std::max(w, std::fabs(o["deviation"][r].get<double>()));
        EXPECT_GE(w, worst[19].first - 1e-6) << o["file"] << " is milder than the 20th worst";
    }

    // The centre and spread of an even count are the means of the two middle values; at most
    // five golden lines are named, the largest.
    ASSERT_EQ(mkdir(path("even").c_str(), 0755), 0);
    const std::uint16_t rg[] = {1000, 1010, 1030, 1060};
    for (std::size_t i = 0; i < 4; ++i) {
        otp_image::PageFields f = otp_image::typical_page();
        f.unit = {rg[i], 1000, 1000};
        const otp_image::Image image = otp_image::image_with_valid_page(0, f);
        write_file(path("even/m" + std::to_string(i) + ".bin"),
                   std::string(image.begin(), image.end()));
    }
    for (std::uint16_t g = 0; g < 6; ++g) {
        otp_image::PageFields f = otp_image::typical_page();
        f.golden = {static_cast<std::uint16_t>(900 + g), 1000, 1000};
        const otp_image::Image image = otp_image::image_with_valid_page(0, f);
        write_file(path("even/z" + std::to_string(g) + ".bin"),
                   std::string(image.begin(), image.end()));
    }
    const nlohmann::json even = parse(tool({"lot", path("even"), "--typical", "2", "--json"}).out);
    ASSERT_EQ(even["typical"].size(), 5u) << "five golden lines of seven";
    const nlohmann::json& line = even["typical"][0];
    ASSERT_EQ(line["modules"], 4);
    const auto ratio = [](std::uint16_t raw) {
        return static_cast<double>(otp_image::decode_ratio(raw));
    };
    const double centre = (ratio(1010) + ratio(1030)) / 2;
    EXPECT_NEAR(line["centre"]["unit_rg"].get<double>(), centre, 1e-9);
    // The spread: the median of the four distances from the centre, the mean of the middle two.
    std::vector<double> away;
    for (std::uint16_t raw : rg) away.push_back(std::fabs(ratio(raw) - centre));
    std::sort(away.begin(), away.end());
    EXPECT_NEAR(line["mad"]["unit_rg"].get<double>(), (away[1] + away[2]) / 2, 1e-9);
    EXPECT_EQ(read_file(path("lot.png")).compare(0, 4, "\x89PNG"), 0);
}

// A lot against an earlier one, drifted on purpose by create --shift: the medians, the shift and
// the KS test against the same computed in the test from both lots' CSV with Python's
// statistics and SciPy; the gate's exit status; an earlier file that is not a lot's rows.
TEST_F(Lot, ALotAgainstAnEarlierOneSaysWhatMoved) {
    ASSERT_EQ(tool({"create", "--lot", "800", "--seed", "1", "-o", path("old")}).status, 0);
    ASSERT_EQ(tool({"create", "--lot", "800", "--seed", "2", "--shift", "0.02", "-o", path("new")})
                      .status,
              0);
    ASSERT_EQ(tool({"lot", path("old"), "--jsonl", path("old.jsonl"), "--csv", path("old.csv")})
                      .status,
              0);
    ToolRun run = tool({"lot", path("new"), "--against", path("old.jsonl"), "--json", "--csv",
                        path("new.csv"), "--max-shift", "1%"});
    EXPECT_EQ(run.status, 3) << "a 2% shift passes a 1% gate: " << run.err;
    EXPECT_NE(run.err.find("drift: golden "), std::string::npos) << run.err;
    const nlohmann::json c = parse(run.out)["against"];
    const ToolRun reference = tool(
            {"--sh",
             "/usr/bin/python3 -c '\nimport csv, json, statistics, sys\nfrom scipy import stats\n"
             "def lines(p):\n  out = {}\n  for r in csv.DictReader(open(p, newline=\"\")):\n"
             "    if r[\"verdict\"] == \"filled\":\n"
             "      out.setdefault(r[\"golden_rg\"], []).append(float(r[\"unit_rg\"]))\n"
             "  return out\n"
             "a, b = lines(sys.argv[1]), lines(sys.argv[2])\n"
             "print(json.dumps({g: [statistics.median(a[g]), statistics.median(b[g]), "
             "stats.ks_2samp(a[g], b[g]).pvalue] for g in a if g in b}))' " +
                     shell_quote(path("new.csv")) + " " + shell_quote(path("old.csv"))});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const nlohmann::json want = parse(reference.out);
    ASSERT_EQ(c["lines"].size(), want.size());
    for (const nlohmann::json& line : c["lines"]) {
        const std::string golden = line["golden"]["golden_rg"];
        SCOPED_TRACE(golden);
        const nlohmann::json& rg = line["ratios"]["unit_rg"];
        EXPECT_DOUBLE_EQ(rg["median"]["new"].get<double>(), want[golden][0].get<double>());
        EXPECT_DOUBLE_EQ(rg["median"]["old"].get<double>(), want[golden][1].get<double>());
        EXPECT_NEAR(rg["ks"]["p_value"].get<double>(), want[golden][2].get<double>(), 1e-12);
        EXPECT_NEAR(rg["shift_of_golden"].get<double>(), 0.02, 0.005) << "what create --shift made";
        EXPECT_LT(rg["ks"]["p_value"].get<double>(), 1e-6) << "a shift this size is no chance";
    }
    EXPECT_GT(c["in_both"]["modules"].get<std::size_t>(), 0u) << "the blank modules of both";

    // The same lot against itself: nothing moved, every module in both, exit 0.
    run = tool({"lot", path("old"), "--against", path("old.csv"), "--json", "--max-shift", "1%",
                "--max-yield-drop", "1%"});
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json same = parse(run.out)["against"];
    EXPECT_EQ(same["in_both"]["modules"],
              800 - parse(run.out)["verdicts"]["unreadable"].get<int>());
    for (const nlohmann::json& line : same["lines"])
        EXPECT_EQ(line["ratios"]["unit_rg"]["shift"], 0.0);

    // A drop in yield fires the gate; a rise is no drop. Each gate's line is printed beside a
    // file that could not be read, and the gate decides the status.
    ASSERT_EQ(tool({"create", "--lot", "400", "--seed", "4", "--faulty", "0.4", "-o", path("poor")})
                      .status,
              0);
    ASSERT_EQ(tool({"lot", path("poor"), "--csv", path("poor.csv")}).status, 0);
    run = tool({"lot", path("poor"), "--against", path("old.csv"), "--max-yield-drop", "2%"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("drift: yield dropped "), std::string::npos) << run.err;
    run = tool({"lot", path("old"), "--against", path("poor.csv"), "--max-yield-drop", "2%"});
    EXPECT_EQ(run.status, 0) << "a rise in yield is no drop: " << run.err;
    write_file(path("poor/zz-unreadable.bin"), "not a dump\n");
    run = tool({"lot", path("poor"), "--against", path("old.csv"), "--max-yield-drop", "2%"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("drift: yield dropped "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("unreadable: " + path("poor/zz-unreadable.bin")), std::string::npos)
            << run.err;
    // A gate that nothing could be measured against fails: no golden line in common.
    ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
    ASSERT_EQ(tool({"create", "-o", path("other/m.bin"), "--golden", "0.7,0.7,1"}).status, 0);
    run = tool({"lot", path("other"), "--against", path("old.csv"), "--max-shift", "1%"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("--max-shift could not be measured"), std::string::npos) << run.err;

    // Anything but a lot's rows is one line, before any module is judged.
    write_file(path("other.csv"), "name,value\na,1\n");
    run = tool({"lot", path("new"), "--against", path("other.csv"), "--csv", path("x.csv")});
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(exists(path("x.csv")));
    EXPECT_NE(run.err.find("not the rows of a lot this tool wrote"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// A lot just copied, or one the kernel has paged out, is read from the disk: its workers ask
// for their coming files once a read waits there. The rows must be those the same lot gives from
// the page cache, for a walked folder and for a list of paths (which are looked at first).
TEST_F(Lot, ALotReadFromTheDiskGivesTheRowsItGivesFromTheCache) {
    ASSERT_EQ(tool({"create", "--lot", "300", "--seed", "11", "--faulty", "0.2", "-o", path("lot")})
                      .status,
              0);
    ASSERT_EQ(mkfifo(path("lot/zz-fifo.bin").c_str(), 0600), 0);  // a row, and no wait for it
    std::string list;  // the lot's manifest too: a row of its own, as any file named
    const std::vector<std::string> names = dir_entries(path("lot"));
    for (const std::string& name : names) list += path("lot/" + name) + "\n";
    // Every file written back and dropped from the page cache, and how many then hold no page
    // in it: fincore asks mincore, which reads nothing in (a probing read starts the reading).
    const std::string evict =
            "python3 -c '\n"
            "import os, sys\n"
            "os.sync()\n"
            "for name in os.listdir(sys.argv[1]):\n"
            "    p = os.path.join(sys.argv[1], name)\n"
            "    if not os.path.isfile(p): continue\n"
            "    fd = os.open(p, os.O_RDONLY)\n"
            "    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)\n"
            "    os.close(fd)' " +
            shell_quote(path("lot")) + " && fincore --noheadings --output PAGES " +
            shell_quote(path("lot")) + "/module-*";
    for (const bool fromList : {false, true}) {
        SCOPED_TRACE(fromList ? "a list of paths" : "a walked folder");
        const std::vector<std::string> args{
                "lot", fromList ? "-" : path("lot"), "--csv", path("rows.csv"), "--jobs", "2"};
        const ToolRun cached = tool(args, fromList ? list : "");
        const std::string fromCache = read_file(path("rows.csv"));
        const ToolRun dropped = shell(evict);
        ASSERT_EQ(dropped.status, 0) << dropped.err;
        std::istringstream pages(dropped.out);  // each file's pages in the cache
        int outOfCache = 0;
        for (long n; pages >> n;) outOfCache += n == 0;
        if (outOfCache < 250)
            GTEST_SKIP() << "this file system keeps its files in memory: " << dropped.out;
        const ToolRun fromDisk = tool(args, fromList ? list : "");
        EXPECT_EQ(fromDisk.status, cached.status) << fromDisk.err;
        EXPECT_EQ(fromDisk.out, cached.out);
        EXPECT_EQ(read_file(path("rows.csv")), fromCache);
        // The header, 300 modules and the FIFO; the manifest only where named.
        EXPECT_EQ(read_csv(path("rows.csv")).size(), fromList ? 1 + names.size() : 302u);
    }
}

// A lot that comes as archives, read in place: each member's row is the row of the same file
// unpacked, and members that are links, archives or paths leaving the archive are rows of their
// own that say why.
TEST_F(Lot, ArchivesAreReadInPlaceMemberByMember) {
    ASSERT_EQ(tool({"create", "--lot", "40", "--seed", "3", "-o", path("lot")}).status, 0);
    const ToolRun made = tool(
            {"--sh",
             "cd " + shell_quote(path("lot")) +
                     " && tar czf ../ship.tar.gz module-* && python3 -c '\n"
                     "import glob, os, zipfile\n"
                     "z = zipfile.ZipFile(\"../ship.zip\", \"w\")\n"
                     "for f in sorted(glob.glob(\"module-*\")): z.write(f)\n"
                     "z.close()\n"
                     "z = zipfile.ZipFile(\"../hostile.zip\", \"w\")\n"
                     "z.writestr(\"../escape.bin\", open(\"module-01.bin\", \"rb\").read())\n"
                     "z.writestr(\"sub/../../up.bin\", open(\"module-01.bin\", \"rb\").read())\n"
                     "z.writestr(\"/abs.bin\", open(\"module-01.bin\", \"rb\").read())\n"
                     "z.writestr(\"inner.tar.gz\", b\"not opened\")\n"
                     "link = zipfile.ZipInfo(\"link.bin\")\n"
                     "link.external_attr = 0o120777 << 16\n"
                     "z.writestr(link, \"/etc/passwd\")\n"
                     "z.writestr(\"big.bin\", b\"0\" * 70000)\n"
                     "z.writestr(\"ok.bin\", open(\"module-02.bin\", \"rb\").read())\n"
                     "z.close()'"});
    ASSERT_EQ(made.status, 0) << made.err;
    ToolRun run = tool({"lot", path("lot"), "--csv", path("folder.csv")});
    const std::vector<std::vector<std::string>> folder = read_csv(path("folder.csv"));
    for (const char* archive : {"ship.zip", "ship.tar.gz"}) {
        SCOPED_TRACE(archive);
        run = tool({"lot", path(archive), "--csv", path("archive.csv"), "--jobs", "3"});
        const std::vector<std::vector<std::string>> rows = read_csv(path("archive.csv"));
        ASSERT_EQ(rows.size(), folder.size());
        for (std::size_t i = 1; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], path(archive) + ":" + folder[i][0].substr(path("lot/").size()));
            for (std::size_t c = 1; c < 20; ++c) {
                if (c == 18) continue;  // the detail names the file
                EXPECT_EQ(rows[i][c], folder[i][c]) << rows[i][0] << " column " << c;
            }
        }
    }
    run = tool({"lot", path("hostile.zip"), "--csv", path("hostile.csv")});
    EXPECT_EQ(run.status, 2) << "members could not be read";
    const std::vector<std::vector<std::string>> rows = read_csv(path("hostile.csv"));
    const std::map<std::string, std::string> want = {
            {"../escape.bin", "a path that leaves the archive"},
            {"sub/../../up.bin", "a path that leaves the archive"},
            {"/abs.bin", "a path that leaves the archive"},
            {"inner.tar.gz", "an archive inside the archive, not opened"},
            {"link.bin", "a symbolic link in the archive"},
            {"big.bin", "more than 64 KiB"},
            {"ok.bin", ""},
    };
    ASSERT_EQ(rows.size(), want.size() + 1);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::string member = rows[i][0].substr(path("hostile.zip:").size());
        SCOPED_TRACE(member);
        ASSERT_EQ(want.count(member), 1u);
        if (want.at(member).empty()) {
            EXPECT_NE(rows[i][1], "unreadable") << "a module, judged";
            EXPECT_EQ(rows[i][19].size(), 64u);
        } else {
            EXPECT_EQ(rows[i][1], "unreadable");
            EXPECT_NE(rows[i][18].find(want.at(member)), std::string::npos) << rows[i][18];
        }
    }
    EXPECT_FALSE(exists(path("escape.bin"))) << "nothing unpacked";
}

// A shipment packed on someone's own machine carries more than modules: what a folder leaves
// out, an archive leaves out, each kind counted; and the patterns say which files are modules.
TEST_F(Lot, WhatAFolderLeavesOutAnArchiveLeavesOutAndPatternsChoose) {
    ASSERT_EQ(tool({"create", "--lot", "30", "--seed", "3", "-o", path("lot")}).status, 0);
    write_file(path("lot/.DS_Store"), "Bud1");
    write_file(path("lot/Thumbs.db"), "thumbs");
    write_file(path("lot/DESKTOP.INI"), "[.ShellClassInfo]");  // any case spells them
    ASSERT_EQ(mkdir(path("lot/.git").c_str(), 0755), 0);
    write_file(path("lot/.git/config"), "[core]");
    const ToolRun made = tool(
            {"--sh",
             "cd " + shell_quote(dir_) +
                     " && tar czf ship.tar.gz lot && mkdir outer && cp ship.tar.gz "
                     "outer/SHIP.TAR.GZ && python3 -c '\n"
                     "import glob, os, zipfile\n"
                     "z = zipfile.ZipFile(\"mac.zip\", \"w\")\n"
                     "for f in sorted(glob.glob(\"lot/*\") + glob.glob(\"lot/.*\")):\n"
                     "  if os.path.isfile(f):\n"
                     "    z.write(f)\n"
                     "    z.writestr(\"__MACOSX/lot/._\" + os.path.basename(f), b\"\\0\" * 82)\n"
                     "z.close()'"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> modules = dir_entries(path("lot"));
    const std::size_t judged = static_cast<std::size_t>(
            std::count_if(modules.begin(), modules.end(),
                          [](const std::string& n) { return n.rfind("module-", 0) == 0; }));
    ASSERT_EQ(judged, 30u);
    // A folder's archive is known by its suffix in any case: SHIP.TAR.GZ is read member by
    // member as ship.tar.gz is.
    for (const char* input : {"lot", "ship.tar.gz", "mac.zip", "outer"}) {
        SCOPED_TRACE(input);
        const ToolRun run = tool({"lot", path(input), "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        const nlohmann::json doc = parse(run.out);
        EXPECT_EQ(doc["modules"], 30) << "the modules and nothing else";
        const nlohmann::json& out = doc["left_out"];
        EXPECT_EQ(out["manifests of create --lot"], 1) << out;
        EXPECT_EQ(out[".DS_Store files"], 1) << out;
        EXPECT_EQ(out["Thumbs.db and desktop.ini files"], 2) << out;
        EXPECT_NE(run.err.find("s5k4h7-otp: left out 1: .DS_Store files\n"), std::string::npos)
                << run.err;
        if (std::string(input) == "mac.zip") {
            EXPECT_EQ(out["__MACOSX/ entries of a Mac's archiver"], 34) << out;
        } else {
            EXPECT_EQ(out["hidden entries (a name part beginning with '.')"], 1)
                    << "the folder .git, or the file in it: " << out;
        }
    }
    // Which files are modules: the last pattern that matches decides, and one that matches
    // nothing is said so.
    write_file(path("lot/README.txt"), "A shipment of modules.\n");
    write_file(path("lot/manifest.csv"), "module,serial\n");
    ToolRun run = tool({"lot", path("lot"), "--json", "--include", "*.bin", "--include", "*.txt",
                        "--exclude", "README.txt", "--include", "*.hex"});
    EXPECT_EQ(run.status, 0) << run.err;
    nlohmann::json doc = parse(run.out);
    EXPECT_EQ(doc["modules"], 30);
    EXPECT_EQ(doc["left_out"]["files that --include or --exclude leave out"], 2);
    EXPECT_NE(run.err.find("s5k4h7-otp: --include '*.hex' matched nothing\n"), std::string::npos)
            << run.err;
    run = tool({"lot", path("lot"), "--json", "--include", "*", "--exclude", "README.txt",
                "--exclude", "*.csv", "--include", "manifest.csv"});
    EXPECT_EQ(run.status, 2) << "manifest.csv, included again by the last match, is no dump";
    EXPECT_EQ(parse(run.out)["modules"], 31);
    run = tool({"lot", path("lot"), "--include", ""});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--include: an empty value is not taken"), std::string::npos) << run.err;
}

// Tries an output that reaches an input by its path, by a symbolic link, by a hard link and
// through a path list. Each must be refused with one line while the input keeps its bytes. A FIFO,
// which has no contents to lose, is then used as a working output.
TEST_F(Lot, OutputsThatAreInputsAreRefusedBeforeAnyModuleIsJudged) {
    ASSERT_EQ(mkdir(path("lot").c_str(), 0755), 0);
    for (const char* name : {"m01.bin", "m05.bin"})
        ASSERT_EQ(tool({"create", "-o", path(std::string("lot/") + name)}).status, 0);
    const std::string image = read_file(path("lot/m05.bin"));
    ASSERT_EQ(symlink(path("lot/m05.bin").c_str(), path("link.csv").c_str()), 0);
    // A hard link shares no part of its path with the input and is no link that could be resolved,
    // so only a comparison of the files' identity can notice it.
    ASSERT_EQ(link(path("lot/m05.bin").c_str(), path("hard.png").c_str()), 0);
    // The target does not exist yet. The clash is visible only when the link is followed to the
    // name that --csv is about to create.
    ASSERT_EQ(symlink(path("x.csv").c_str(), path("xl.csv").c_str()), 0);  // dangling
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;  // the path list, for '-'
        const char* message;
    };
    const std::vector<Case> cases = {
            {"inside the walked folder",
             {path("lot"), "--csv", path("lot/m05.bin")},
             "",
             "one of the lot's own inputs ("},
            {"a link to a walked file",
             {path("lot"), "--jsonl", path("link.csv")},
             "",
             "one of the lot's own inputs ("},
            {"a hard link to a walked file",
             {path("lot"), "--plot", path("hard.png")},
             "",
             "one of the lot's own inputs ("},
            {"a file of the path list",
             {"-", "--csv", path("lot/m05.bin")},
             path("lot/m01.bin") + "\n" + path("lot/m05.bin") + "\n",
             "one of the lot's own inputs ("},
            {"a dangling link to another output",
             {path("lot"), "--csv", path("x.csv"), "--jsonl", path("xl.csv")},
             "",
             "the same file as --csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "lot");
        const ToolRun run = tool(args, c.input);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The message must be the only line, so a refusal followed by a second complaint also
        // fails.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "") << "refused before any module was judged";
        EXPECT_EQ(read_file(path("lot/m05.bin")), image);
        EXPECT_FALSE(exists(path("x.csv")));
    }
    // A FIFO that no process reads yet: the run says it waits, and goes on once one does.
    const ToolRun fifo =
            tool({"--sh", "\"$TOOL\" lot " + shell_quote(path("lot")) + " --csv " +
                                  shell_quote(path("fifo")) + " 2>" + shell_quote(path("err")) +
                                  " & t=$!; for i in $(seq 200); do [ -s " +
                                  shell_quote(path("err")) + " ] && break; sleep 0.02; done; cat " +
                                  shell_quote(path("fifo")) + "; wait $t"});
    EXPECT_EQ(fifo.status, 0) << read_file(path("err"));
    EXPECT_NE(read_file(path("err")).find("waiting for a process to read the FIFO"),
              std::string::npos);
    EXPECT_NE(fifo.out.find("file,verdict"), std::string::npos) << fifo.out;
    struct stat st;
    // lstat looks at the name itself and does not follow it, so a link or FIFO that had been
    // replaced by a regular file would be seen here.
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(path("xl.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A name that starts with a dot would be a temporary output left behind in the lot folder.
    for (const std::string& name : dir_entries(path("lot"))) EXPECT_NE(name[0], '.') << name;
}

TEST_F(Lot, APictureIsPutInPlaceWholeOrNotAtAll) {
    ASSERT_EQ(tool({"create", "-o", path("m.bin")}).status, 0);
    write_file(path("old.png"), "the old picture\n");
    ASSERT_EQ(link(path("old.png").c_str(), path("other-name.png").c_str()), 0);
    // A drawing that fails after writing half a picture, and one interrupted as soon as its
    // script runs (which is before the lot is judged): a python3 of the test's own first on
    // PATH, which says who it is. It hangs as its own process (exec): a sleep it forked in the
    // moment the tool's group kill came could outlive it with the test's stdout, and the test
    // would wait out the sleep.
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    write_file(path("bin/python3"),
               "#!/bin/sh\necho $$ > \"$PLOT_PID\"\nprintf 'half a pic' >&4\n"
               "if [ \"$PLOT\" = hang ]; then exec sleep 60; fi\necho 'it broke' >&2\nexit 1\n");
    ASSERT_EQ(chmod(path("bin/python3").c_str(), 0755), 0);
    const std::string env = "PATH=" + shell_quote(path("bin")) +
                            ":$PATH PLOT_PID=" + shell_quote(path("plot.pid")) + " ";
    const std::string lot = "\"$TOOL\" lot " + shell_quote(path("m.bin")) + " --plot " +
                            shell_quote(path("old.png"));
    ToolRun run = tool({"--sh", env + lot});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("it broke"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(path("old.png")), "the old picture\n");

    ASSERT_EQ(unlink(path("plot.pid").c_str()), 0);
    run = tool({"--sh", env + "PLOT=hang " + lot + " & t=$!; for i in $(seq 100); do [ -s " +
                                shell_quote(path("plot.pid")) +
                                " ] && break; sleep 0.05; done; kill -TERM $t; wait $t"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(path("old.png")), "the old picture\n");
    const std::string pid = read_file(path("plot.pid"));
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(all_ended({static_cast<pid_t>(std::stol(pid))})) << "the drawing was stopped";

    // The script starts with the lot and waits on its last descriptor for the data. The tool
    // killed meanwhile, on a module that hangs: the script reads the end of that pipe and ends,
    // the process that ran it dies with the tool, the old picture stays.
    ASSERT_EQ(tool({"create", "-o", path("hang.bin"), "--mid", "0xce"}).status, 0);
    write_file(path("bin/python3"),
               "#!/bin/sh\necho $$ $PPID > \"$PLOT_PID.new\"\nmv \"$PLOT_PID.new\" \"$PLOT_PID\"\n"
               "head -c 1 <&5 > \"$PLOT_PID.go\"\n");
    ASSERT_EQ(unlink(path("plot.pid").c_str()), 0);
    run = tool({"--sh",
                env + "\"$TOOL\" lot " + shell_quote(path("hang.bin")) + " --lib " +
                        OTP_PLUGIN_FAULTY + " --timeout 60 --plot " + shell_quote(path("old.png")) +
                        " & t=$!; for i in $(seq 100); do [ -s " + shell_quote(path("plot.pid")) +
                        " ] && break; sleep 0.05; done; kill -KILL $t; wait $t; true"});
    std::istringstream waiting(read_file(path("plot.pid")));
    pid_t script = 0, runner = 0;
    ASSERT_TRUE(waiting >> script >> runner) << run.err;
    EXPECT_TRUE(all_ended({script, runner})) << "nothing of the picture outlives the tool";
    EXPECT_EQ(read_file(path("plot.pid.go")), "") << "no data was handed over";
    EXPECT_EQ(read_file(path("old.png")), "the old picture\n");

    // Drawn for real, and without O_TMPFILE: the new picture replaces the name, the hard link
    // keeps the old one, nothing is left beside them.
    for (const char* tmpfile : {"", "OTP_TOOL_NO_O_TMPFILE=1 "}) {
        SCOPED_TRACE(tmpfile);
        run = tool({"--sh", std::string(tmpfile) + lot + " --csv " + shell_quote(path("l.csv"))});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(path("old.png")).compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
        EXPECT_EQ(read_file(path("other-name.png")), "the old picture\n");
        EXPECT_EQ(read_file(path("l.csv")).find("file,verdict"), 0u);
        for (const std::string& name : dir_entries(dir_)) EXPECT_NE(name[0], '.') << name;
    }
    // A write error on the path without O_TMPFILE leaves nothing behind either: rows enough to
    // pass a file-size limit of a few blocks.
    ASSERT_EQ(mkdir(path("many").c_str(), 0755), 0);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(symlink(path("m.bin").c_str(), path("many/l" + std::to_string(i)).c_str()), 0);
    run = tool({"--sh", "trap '' XFSZ; ulimit -f 8; OTP_TOOL_NO_O_TMPFILE=1 \"$TOOL\" lot " +
                                shell_quote(path("many")) + " --csv " +
                                shell_quote(path("big.csv"))});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(path("big.csv")));
    for (const std::string& name : dir_entries(dir_)) EXPECT_NE(name[0], '.') << name;
}

TEST_F(Lot, UnreadablePathsAreNamedAndAnEarlierRunsRowsLeftOut) {
    ASSERT_EQ(mkdir(path("lot").c_str(), 0755), 0);
    ASSERT_EQ(tool({"create", "-o", path("lot/a.bin")}).status, 0);
    // A path on the command line that is not there is refused before anything; in a path list
    // it is a row.
    ToolRun run = tool({"lot", path("nowhere"), path("lot"), "--csv", path("x.csv")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "s5k4h7-otp: " + path("nowhere") + ": No such file or directory\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(exists(path("x.csv")));
    run = tool({"lot", "-"}, path("nowhere") + "\n" + path("lot/a.bin") + "\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("unreadable: " + path("nowhere")), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("lot: 2 modules: 1 filled"), std::string::npos) << run.out;
    // An earlier run's rows inside the lot, under another name than this run's.
    ASSERT_EQ(tool({"lot", path("lot"), "--csv", path("lot/first.csv"), "--jsonl",
                    path("lot/first.jsonl")})
                      .status,
              0);
    run = tool({"lot", path("lot"), "--csv", path("second.csv"), "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("left out " + path("lot/first.csv")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("left out " + path("lot/first.jsonl")), std::string::npos) << run.err;
    EXPECT_EQ(parse(run.out)["modules"], 1);
}

TEST_F(Lot, OutputsNeverReplaceWhatIsNotTheirs) {
    ASSERT_EQ(tool({"create", "-o", path("m.bin")}).status, 0);
    const std::string image = read_file(path("m.bin"));
    const auto kind = [this](const std::string& name) {
        struct stat st {};
        return lstat(path(name).c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0u;
    };
    const auto node = [this](const char* name, unsigned minor) {  // a device of the test's own
        return mknod(path(name).c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
    };
    const auto q = [this](const std::string& name) { return shell_quote(path(name)); };
    struct Case {
        const char* what;
        std::function<bool()> setUp;  // false: this machine cannot make the node; skipped
        std::vector<std::string> args;
        int status;
        const char* said;  // what stderr says, in one line; or nothing
        std::function<void()> after;
    };
    const std::vector<Case> cases = {
            {"an output that is an input is refused before anything is judged",
             [] { return true; },
             {"lot", path("m.bin"), "--csv", path("m.bin")},
             2,
             "one of the lot's own inputs",
             [&] { EXPECT_EQ(read_file(path("m.bin")), image); }},
            {"two outputs on one file are refused, and neither is made",
             [] { return true; },
             {"lot", path("m.bin"), "--csv", path("x"), "--jsonl", path("x")},
             2,
             "the same file as --csv",
             [&] { EXPECT_FALSE(exists(path("x"))); }},
            {"a replaced file keeps its mode",
             [&] {
                 write_file(path("kept.csv"), "old\n");
                 return chmod(path("kept.csv").c_str(), 0640) == 0;
             },
             {"lot", path("m.bin"), "--csv", path("kept.csv")},
             0,
             nullptr,
             [&] {
                 struct stat st {};
                 ASSERT_EQ(stat(path("kept.csv").c_str(), &st), 0);
                 EXPECT_EQ(st.st_mode & 07777, 0640u);
                 EXPECT_EQ(read_file(path("kept.csv")).find("file,verdict"), 0u);
             }},
            {"a link is followed and its target replaced; the link stays a link",
             [&] {
                 write_file(path("target.csv"), "old\n");
                 return symlink(path("target.csv").c_str(), path("link.csv").c_str()) == 0;
             },
             {"lot", path("m.bin"), "--csv", path("link.csv")},
             0,
             nullptr,
             [&] {
                 EXPECT_EQ(kind("link.csv"), S_IFLNK);
                 EXPECT_EQ(read_file(path("target.csv")).find("file,verdict"), 0u);
             }},
            {"a FIFO is written through, never replaced",
             [&] { return mkfifo(path("fifo").c_str(), 0600) == 0; },
             {"--sh", "cat " + q("fifo") + " > " + q("got") + " & \"$TOOL\" lot " + q("m.bin") +
                              " --csv " + q("fifo") + "; s=$?; wait; exit $s"},
             0,
             nullptr,
             [&] {
                 EXPECT_EQ(kind("fifo"), S_IFIFO);
                 EXPECT_EQ(read_file(path("got")).find("file,verdict"), 0u);
             }},
            {"a device is written through, and is still a device",
             [&] { return node("null", 3); },
             {"lot", path("m.bin"), "--csv", path("null")},
             0,
             nullptr,
             [&] { EXPECT_EQ(kind("null"), S_IFCHR); }},
            {"a full device stops the run with one line",
             [&] { return node("full", 7); },
             {"lot", path("m.bin"), "--csv", path("full")},
             2,
             "No space left on device",
             [&] { EXPECT_EQ(kind("full"), S_IFCHR); }},
            {"a pipe closed after 10 bytes of rows enough to fill it stops the run with one line",
             [&] {
                 bool made = mkdir(path("many").c_str(), 0755) == 0;
                 for (int i = 0; made && i < 300; ++i)
                     made = symlink(path("m.bin").c_str(),
                                    path("many/l" + std::to_string(i)).c_str()) == 0;
                 return made;
             },
             {"--sh", "\"$TOOL\" lot " + q("many") + " --csv - --jobs 1 2>" + q("err") +
                              " | head -c 10 > " + q("head") + "; cat " + q("err") + " >&2"},
             0,  // the shell line's own (its last command's): the line is what counts
             "Broken pipe",
             [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.setUp()) {
            std::printf("  (skipped here: %s)\n", c.what);
            continue;
        }
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.said != nullptr) {
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
        c.after();
    }
    // No hidden partial output is left behind, whatever stopped the run.
    for (const std::string& name : dir_entries(dir_)) EXPECT_NE(name[0], '.') << name;
}

// Names alike for longer than the walk's sort key, of several lengths, one past ASCII, with a
// folder among them: each folder's names in byte order, a folder's rows at its name's place.
TEST_F(Lot, RowsComeInByteOrderOfTheNamesFolderByFolder) {
    const std::string lot = path("lot-of-modules-from-line-7") + "/";
    ASSERT_EQ(mkdir(lot.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((lot + "module-2026-12-24-1").c_str(), 0755), 0);
    // The folder is sorted by its bare name, so it stands before the longer names that begin
    // alike. After the common part, '-' (0x2d) comes before '.' (0x2e) and that before '0' (0x30).
    // Sorting whole paths would differ: '/' is 0x2f, which would put "1/b.bin" behind "1.bin".
    const std::vector<std::string> order = {"module-2026-12-24-.bin",
                                            "module-2026-12-24-1/b.bin",
                                            "module-2026-12-24-1/c.bin",
                                            "module-2026-12-24-1-lens-cover-a.bin",
                                            "module-2026-12-24-1-lens-cover-b.bin",
                                            "module-2026-12-24-1.bin",
                                            "module-2026-12-24-10.bin",
                                            "module-2026-12-24-2.bin",
                                            "module-2026-12-24-\xc3\xa9.bin",
                                            "module-2026-12-24-\xff.bin"};
    // The files are made in reverse, so rows that merely followed the order of creation would
    // fail.
    for (auto it = order.rbegin(); it != order.rend(); ++it) write_file(lot + *it, "junk\n");
    write_file(lot + ".hidden.bin", "junk\n");
    const ToolRun run = tool({"lot", lot, "--csv", path("rows.csv")});
    EXPECT_EQ(run.status, 2) << "every file is unreadable: " << run.err;
    const std::vector<std::vector<std::string>> rows = read_csv(path("rows.csv"));
    ASSERT_EQ(rows.size(), order.size() + 1) << read_file(path("rows.csv"));
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string& bytes = rows[i + 1][21];  // file_bytes, where the name is not UTF-8
        std::string file = bytes.empty() ? rows[i + 1][0] : "";
        for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
            file += static_cast<char>(std::stoul(bytes.substr(k, 2), nullptr, 16));
        EXPECT_EQ(file, lot + order[i]) << "row " << i + 1;
    }
}

// Folders big enough to be read in stretches side by side where the file system allows it, and
// to be put in order while the first modules are judged: every file once, in byte order of the
// names, whatever the jobs, hidden files left out; names alike for far longer than the sort key
// in runs of hundreds; a folder among them at its name's place; a file given before the big
// folder and a folder after it, in the order given.
TEST_F(Lot, BigFoldersGiveEachFileOnceInOrder) {
    write_file(path("junk"), "junk\n");
    std::mt19937 random(7);
    struct Case {
        const char* what;
        std::function<std::string(int)> name;  // of file i
        bool subfolder;
    };
    const std::vector<Case> cases = {
            // Long names (a big folder in few files) with few bytes alike at their start.
            {"random names",
             [&random](int i) {
                 char name[64];
                 (void)std::snprintf(name, sizeof name,
                                     "%c%08x-lens-cover-module-of-the-lot-%d.bin",
                                     static_cast<char>('a' + random() % 26),
                                     static_cast<unsigned>(random()), i);
                 return std::string(name);
             },
             false},
            {"names alike but for their ends",
             [](int i) {
                 return "module-2026-12-24-line-" + std::to_string(i % 4) + "-lens-cover-" +
                        std::to_string(i * 7919 % 6000) + ".bin";
             },
             false},
            {"a folder among them",
             [](int i) { return "module-" + std::to_string(i * 7919 % 6000) + ".bin"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string lot = path(std::string("big-") + std::to_string(&c - cases.data())) + "/";
        ASSERT_EQ(mkdir(lot.c_str(), 0755), 0);
        std::vector<std::string> names;
        for (int i = 0; i < 6000; ++i) {
            names.push_back(c.name(i));
            ASSERT_EQ(link(path("junk").c_str(), (lot + names.back()).c_str()), 0) << names.back();
        }
        for (const char* hidden : {".a.bin", ".z.bin"})
            ASSERT_EQ(link(path("junk").c_str(), (lot + hidden).c_str()), 0);
        if (c.subfolder) {  // its rows where its name sorts, before "module-3.bin"
            ASSERT_EQ(mkdir((lot + "module-3").c_str(), 0755), 0);
            for (const char* inner : {"a.bin", "b.bin"})
                ASSERT_EQ(link(path("junk").c_str(), (lot + "module-3/" + inner).c_str()), 0);
            names.push_back("module-3");
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {path("junk")};
        for (const std::string& name : names) {
            if (name != "module-3") expected.push_back(lot + name);
            if (name == "module-3")
                for (const char* inner : {"/a.bin", "/b.bin"})
                    expected.push_back(lot + name + inner);
        }
        ASSERT_EQ(mkdir(path("after").c_str(), 0755) == 0 || errno == EEXIST, true);
        write_file(path("after/z.bin"), "junk\n");
        expected.push_back(path("after") + "/z.bin");
        for (const char* jobs : {"1", "8"}) {
            SCOPED_TRACE(jobs);
            const ToolRun run = tool({"lot", path("junk"), lot, path("after"), "--jobs", jobs,
                                      "--csv", path("rows.csv")});
            EXPECT_EQ(run.status, 2) << "every file is unreadable: " << run.err;
            const std::vector<std::vector<std::string>> rows = read_csv(path("rows.csv"));
            ASSERT_EQ(rows.size(), expected.size() + 1);
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(rows[i + 1][0], expected[i]) << "row " << i + 1;
        }
    }
}

// Puts a FIFO and a link to standard input among the modules. Opening a FIFO to read blocks until
// there is a writer, and reading the link would swallow the user's input, so both must be reported
// by type.
TEST_F(Lot, OddEntriesGetARowWithoutBlockingAndOwnOutputsAreLeftOut) {
    ASSERT_EQ(mkdir(path("lot").c_str(), 0755), 0);
    ASSERT_EQ(tool({"create", "-o", path("lot/a.bin")}).status, 0);
    ASSERT_EQ(mkfifo(path("lot/b-fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/stdin", path("lot/c-stdin").c_str()), 0);
    // A re-run whose outputs sit in the lot folder.
    ToolRun run = tool({"lot", path("lot"), "--csv", path("lot/out.csv"), "--jsonl",
                        path("lot/out.jsonl"), "--timeout", "5"},
                       "typed at the terminal\n");
    EXPECT_EQ(run.status, 2) << run.err;
    // The second run finds the two outputs of the first in the folder it walks. Four rows, for the
    // header, a.bin, the FIFO and the link, show that it did not take them for modules.
    run = tool(
            {"lot", path("lot"), "--csv", path("lot/out.csv"), "--jsonl", path("lot/out.jsonl")});
    const std::vector<std::vector<std::string>> rows = read_csv(path("lot/out.csv"));
    ASSERT_EQ(rows.size(), 4u) << read_file(path("lot/out.csv"));
    EXPECT_EQ(rows[1][1], "filled");
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(rows[i][2], "unreadable file");
        EXPECT_NE(rows[i][18].find("not a regular file"), std::string::npos) << rows[i][18];
    }
}

// Covers creating a lot, replacing one with --force, targets that must be refused, options that
// belong to the other kind of output, and an interrupt. Listings of the folder taken before and
// after show that a refusal leaves no new name.
TEST_F(Lot, CreateLotPutsAWholeLotInPlaceOrNothing) {
    ASSERT_EQ(tool({"create", "--lot", "50", "--seed", "1", "-o", path("lot")}).status, 0);
    ToolRun run = tool({"create", "--lot", "4", "-o", path("lot")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("already exists (use --force"), std::string::npos) << run.err;
    // --force replaces an earlier lot whole: the folder then holds the lot its seed makes and
    // nothing of the old one; a link planted in the old lot is removed, never followed.
    write_file(path("victim"), "mine\n");
    ASSERT_EQ(symlink(path("victim").c_str(), path("lot/zz-link.bin").c_str()), 0);
    // An unusual mode is set on purpose, since a replaced folder with a default mode could not be
    // told from one whose mode was carried over.
    ASSERT_EQ(chmod(path("lot").c_str(), 0750), 0);
    run = tool({"create", "--lot", "20", "--seed", "2", "-o", path("lot"), "--force"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The same seed in a new folder gives the reference: any file left from the 50-module lot, or
    // the planted link, makes the two listings differ.
    ASSERT_EQ(tool({"create", "--lot", "20", "--seed", "2", "-o", path("fresh")}).status, 0);
    EXPECT_EQ(dir_entries(path("lot")), dir_entries(path("fresh")));
    for (const std::string& name : dir_entries(path("fresh")))
        EXPECT_EQ(read_file(path("lot/" + name)), read_file(path("fresh/" + name))) << name;
    EXPECT_EQ(read_file(path("victim")), "mine\n");
    struct stat st;
    ASSERT_EQ(stat(path("lot").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "the replaced folder keeps its mode";

    ASSERT_EQ(mkdir(path("mine").c_str(), 0755), 0);
    write_file(path("mine/notes.txt"), "keep\n");
    ASSERT_EQ(symlink(path("fresh").c_str(), path("link").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> refused = {
            {{"--lot", "4", "-o", path("mine"), "--force"}, "no lot this tool made"},
            {{"--lot", "4", "-o", path("link"), "--force"}, "a symbolic link"},
            {{"--lot", "4", "-o", path("victim"), "--force"}, "is not a folder"},
            {{"--lot", "0", "-o", path("zero")}, "--lot: a whole number of modules from 1 to"},
            {{"-o", path("one.bin"), "--seed", "5"}, "--seed: an option of a lot"},
            {{"-o", path("one.bin"), "--faulty", "0.5"}, "--faulty: an option of a lot"},
            {{"--lot", "4", "-o", path("other"), "--unit", "0.5,0.5,1"},
             "--unit: an option of one image"},
    };
    // Taken after the folders and links above exist, so each refusal is measured against the same
    // list of names.
    const std::vector<std::string> before = dir_entries(dir_);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "create");
        run = tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(dir_entries(dir_), before) << "nothing written, nothing left";
    }
    // Every option create's help lists belongs to one kind of output, and each is refused with
    // the other: an option added without its group would be silently ignored by a lot.
    std::map<std::string, std::vector<std::string>> groups;  // "" for the verb's own
    std::string group;
    std::istringstream help(tool({"create", "--help"}).out);
    for (std::string line; std::getline(help, line);) {
        // The prefix has 15 characters and the closing bracket is one more, hence size() - 16.
        // "[Option Group: One image]" has 25 characters, and the 9 taken from position 15 are "One
        // image".
        if (line.rfind("[Option Group: ", 0) == 0) group = line.substr(15, line.size() - 16);
        const std::size_t dash = line.find_first_not_of(' ');
        // Keeps indented lines that start with "--". Options with a short form begin with a single
        // dash and are passed over, as are blank lines and headings.
        if (dash == std::string::npos || line.compare(dash, 2, "--") != 0 || dash < 2) continue;
        const std::size_t end = line.find_first_of(" =", dash);
        groups[group].push_back(line.substr(dash, end - dash));
    }
    EXPECT_EQ(groups[""], (std::vector<std::string>{"--force"})) << "-o and -h aside";
    // If the help changed its group titles, the lists would be empty and the loop below would
    // check nothing, so that is made a failure here.
    ASSERT_FALSE(groups["One image"].empty());
    ASSERT_FALSE(groups["A sample lot"].empty());
    // The flag says which kind of output to try: true gives an option of one image to a lot, false
    // gives an option of a lot to one image. --lot is skipped, since it is the option that chooses
    // between them.
    for (const auto& [name, other] : {std::pair{"One image", true}, {"A sample lot", false}}) {
        for (const std::string& option : groups[name]) {
            if (option == "--lot") continue;
            SCOPED_TRACE(option);
            std::vector<std::string> args = {"create", "-o", path("kinds"), option, "1"};
            if (other) args.insert(args.end(), {"--lot", "2"});
            run = tool(args);
            EXPECT_EQ(run.status, 2);
            EXPECT_NE(run.err.find(option +
                                   (other ? ": an option of one image" : ": an option of a lot")),
                      std::string::npos)
                    << run.err;
        }
    }
    EXPECT_EQ(dir_entries(dir_), before) << "nothing written, nothing left";
    EXPECT_EQ(dir_entries(path("mine")), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(dir_entries(path("fresh")), dir_entries(path("lot")));

    // An interrupt while the lot is made leaves nothing, hidden or not.
    run = tool({"--sh", "cd " + shell_quote(dir_) +
                                "; \"$TOOL\" create --lot 400000 -o big & t=$!; for i in $(seq "
                                "500); do ls -a | grep -q '^\\.big' && break; sleep 0.01; done; "
                                "sleep 0.1; kill -INT $t; wait $t"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("interrupted; nothing was written"), std::string::npos) << run.err;
    EXPECT_EQ(dir_entries(dir_), before);
}

// A big lot, written or judged, shows its progress on a terminal (counted, its rate, the time
// left) and clears the line at the end; in a pipe nothing of it is written. The line waits 2 s
// unless OTP_TOOL_PROGRESS_AFTER says otherwise.
TEST_F(Lot, BigWorkShowsItsProgressOnATerminalOnly) {
    write_file(path("empty"), "");  // script's input: nothing typed
    const auto on_a_terminal = [this](const std::string& args) {
        const std::string cmd = "OTP_TOOL_PROGRESS_AFTER=0 script -qec \"'" OTP_TOOL_PATH "' " +
                                args + "\" '" + path("typescript") + "' < '" + path("empty") +
                                "' > '" + path("tty.txt") + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read_file(path("tty.txt"));
    };
    // Drawn at most five times a second: a fast run may show one line, whichever count it is.
    const auto shows = [](const std::string& tty, const std::string& line) {
        return std::regex_search(tty, std::regex("\r  " + line + "\x1b\\[K"));
    };
    std::string tty = on_a_terminal("create --lot 600 -o '" + path("lot") + "'");
    EXPECT_TRUE(shows(tty, "wrote [1-9][0-9,]* of 600 modules, [0-9,]+ a second, [0-9]+ s left"))
            << tty;
    EXPECT_NE(tty.rfind("\r\x1b[K"), std::string::npos) << "the line is cleared at the end";
    tty = on_a_terminal("lot '" + path("lot") + "'");
    EXPECT_TRUE(shows(tty, "judged [1-9][0-9,]* of 600 modules, [0-9,]+ a second, [0-9]+ s left"))
            << tty;
    EXPECT_LT(tty.find("\r\x1b[K"), tty.find("lot: 600 modules")) << "cleared first";
    // An archive's members are counted as they come: no whole, no time left.
    ASSERT_EQ(std::system(("cd '" + path("lot") + "' && tar czf ../lot.tar.gz .").c_str()), 0);
    tty = on_a_terminal("lot '" + path("lot.tar.gz") + "'");
    EXPECT_TRUE(shows(tty, "judged [1-9][0-9,]* modules, [0-9,]+ a second")) << tty;
    EXPECT_EQ(tty.find(" s left"), std::string::npos) << tty;
    ToolRun run = tool({"--sh", "OTP_TOOL_PROGRESS_AFTER=0 \"$TOOL\" lot '" + path("lot") + "'"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("judged"), std::string::npos) << run.err;
}

// create --lot looks at the free space and inodes first: a lot that would not fit is refused
// with the figures, and nothing is written. The small file system is a tmpfs of the test's own,
// mounted in a namespace of its own by an unprivileged user.
TEST_F(Lot, CreateLotRefusesALotItsFileSystemCannotHold) {
    ASSERT_EQ(mkdir(path("small").c_str(), 0755), 0);
    const std::string mount =
            "mount -t tmpfs -o size=1m,nr_inodes=100 tmpfs '" + path("small") + "'";
    if (std::system(("unshare -r -m sh -c \"" + mount + "\" 2>'" + path("unshare.err") + "'")
                            .c_str()) != 0)
        GTEST_SKIP() << "no user and mount namespaces here to mount a small file system in";
    const auto in_small = [&](const std::string& args) {
        return tool({"--sh", "unshare -r -m sh -c \"" + mount + " && \\\"$TOOL\\\" " + args +
                                     "; s=\\$?; ls -a '" + path("small") + "'; exit \\$s\""});
    };
    ToolRun run = in_small("create --lot 1000 -o '" + path("small/lot") + "'");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("small/lot: a lot of 1,000 modules needs about 5 MB and 1,002 inodes; "
                           "the file system of " +
                           path("small") +
                           " has 1 MB and 99 inodes free; "
                           "nothing was written"),
              std::string::npos)
            << run.err;
    EXPECT_EQ(run.out, ".\n..\n") << "nothing written";
    run = in_small("create --lot 90 -o '" + path("small/lot") + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("lot"), std::string::npos) << run.out;
}

// A lot too big for points is drawn as a density. The script is fed the tool's hand-over
// directly (a lot of 30,000 modules would cost the suite seconds): a plug-in's NaN and
// infinities among the ratios must not fail the picture, nor the outliers and a far module.
TEST_F(Lot, ALotTooBigForPointsIsDrawnAsADensity) {
    const nlohmann::json doc = {
            {"modules", 30000},
            {"verdicts", {{"filled", 30000}, {"rejected", 0}, {"failed", 0}, {"unreadable", 0}}},
            {"reasons", nlohmann::json::object()},
            {"tolerance", 0.05},
            {"golden_ratios",
             {{{"golden_rg", "0.587488"}, {"golden_bg", "0.570870"}, {"golden_grgb", "1.0"}}}},
            {"outliers", {{{"file", "lot/far.bin"}, {"unit", {3.5, 0.57, 1.0}}}}}};
    std::string data = doc.dump() + "\n";
    std::uint32_t seed = 7;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    };
    const float odd[] = {NAN, INFINITY, -INFINITY, 3.5f};
    for (int i = 0; i < 30000; ++i) {
        float point[3] = {0.5875f + 0.02f * next(), 0.5709f + 0.02f * next(), 1 + 0.004f * next()};
        if (i % 1000 == 1) point[i % 3] = odd[(i / 1000) % 4];
        data.append(reinterpret_cast<const char*>(point), sizeof point);
        data += static_cast<char>(i % 50 == 0 || i % 1000 == 1 ? 1 : 0);
        data += '\0';  // the first golden line
    }
    write_file(path("plot.data"), data);
    write_file(path("go"), "g");
    const ToolRun run = tool(
            {"--sh",
             "for p in python3 /usr/bin/python3; do \"$p\" \"$(dirname \"$TOOL\")\"/lot_plot.py 3 "
             "--after 5 --picture 4 png -- 3<" +
                     shell_quote(path("plot.data")) + " 4>" + shell_quote(path("lot.png")) + " 5<" +
                     shell_quote(path("go")) + "; s=$?; [ $s = 3 ] || exit $s; done; exit 3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string png = read_file(path("lot.png"));
    EXPECT_EQ(png.compare(0, 4, "\x89PNG"), 0);
    EXPECT_GT(png.size(), 50000u) << "a picture with a density in it";
}

TEST_F(Lot, AFailedPictureIsOneLineAndCostsNothingElse) {
    ASSERT_EQ(tool({"create", "-o", path("m.bin")}).status, 0);
    // A folder that is not there is found before any module is judged, as for --csv.
    ToolRun run = tool({"lot", path("m.bin"), "--csv", path("out.csv"), "--plot",
                        path("no/such/folder/lot.png")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "s5k4h7-otp: --plot " + path("no/such/folder/lot.png") +
                               ": its folder does not exist\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(exists(path("out.csv")));
    // A drawing that fails costs neither the rows nor the summary.
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    write_file(path("bin/python3"), "#!/bin/sh\necho 'it broke' >&2\nexit 1\n");
    ASSERT_EQ(chmod(path("bin/python3").c_str(), 0755), 0);
    run = tool({"--sh", "PATH=" + shell_quote(path("bin")) + ":$PATH \"$TOOL\" lot " +
                                shell_quote(path("m.bin")) + " --csv " +
                                shell_quote(path("out.csv")) + " --plot " +
                                shell_quote(path("lot.png"))});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("it broke"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("lot: 1 module: 1 filled"), std::string::npos) << run.out;
    EXPECT_EQ(read_file(path("out.csv")).find("file,verdict"), 0u);
}

// Each bad command line is also given a --csv output, so a run that opened its outputs before
// checking its arguments would leave that file behind.
TEST_F(Lot, BadUsageIsRefusedAndWritesNothing) {
    ASSERT_EQ(tool({"create", "-o", path("m.bin")}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
            {{"lot"}, "PATH is required"},
            {{"lot", path("m.bin"), "--plot", path("lot.gif")}, "must end in .png or .svg"},
            {{"lot", path("m.bin"), "--jobs", "0"}, "--jobs"},
            {{"lot", path("m.bin"), "--tolerance", "-1"}, "--tolerance"},
            {{"lot", path("m.bin"), "--timeout", "0"}, "--timeout"},
            {{"lot", path("m.bin"), "--lib", path("missing.so")}, "cannot load the library"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--csv", path("out.csv")});
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(exists(path("out.csv")));
    }
    // Looks at the whole folder and not just at out.csv, so a temporary file under another name is
    // noticed as well.
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"m.bin"}) << "nothing half-written";
}

}  // namespace
