// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// s5k4h7-otp lot (and create --lot) through the real command line: every column of every row
// against the image model, a faulty plug-in, outputs that must not destroy anything, odd paths.

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "otp_image.h"
#include "tool_run.h"

namespace {

using namespace tool_run;  // NOLINT(google-build-using-namespace)

// The CSV as Python's csv module reads it: a real parser, not one shaped like our writer.
std::vector<std::vector<std::string>> read_csv(const std::string& file) {
    const ToolRun run =
            tool({"--sh",
                  "python3 -c 'import csv, json, sys; print(json.dumps(list(csv.reader(open("
                  "sys.argv[1], newline=\"\", encoding=\"utf-8\")))))' " +
                          shell_quote(file)});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::vector<std::string>> rows;
    const nlohmann::json doc = parse(run.out);
    for (const auto& row : doc) rows.push_back(row.get<std::vector<std::string>>());
    return rows;
}

// The bytes an image file of a generated lot holds: raw, or the hex lines of its dumps.
std::vector<std::uint8_t> lot_bytes(const std::string& path) {
    const std::string text = read_file(path);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (path.size() < 4 || path.substr(path.size() - 4) != ".txt") return bytes;
    bytes.clear();
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// sha256sum's digest of `bytes`: what the row's sha256 must be (for a raw file, that of the file).
std::string sha256_of(const std::vector<std::uint8_t>& bytes) {
    const ToolRun run = tool({"--sh", "sha256sum"}, std::string(bytes.begin(), bytes.end()));
    return run.out.substr(0, 64);
}

std::string hex(unsigned value) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string ratio_text(std::uint16_t raw) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%f", static_cast<double>(otp_image::decode_ratio(raw)));
    return text;
}

std::string float_text(float value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// Every column of the row for the module at `file` as the image model says it must be. `first`
// is the first file of the lot with the same bytes, or empty.
std::vector<std::string> model_row(const std::string& file, const std::string& first) {
    const std::vector<std::uint8_t> bytes = lot_bytes(file);
    otp_image::Selection fresh;
    const otp_image::CallOutcome want =
            otp_image::expected_call(fresh, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    const std::string form = file.back() == 't' ? "xxd -p" : "raw";
    std::vector<std::string> row(22);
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

class Lot : public Tool {};

// AddressSanitizer catches a segmentation fault itself and, told to, ends the process by abort.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSegvReason = "crashed (SIGABRT)";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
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
    EXPECT_NE(run.err.find("1 file(s) could not be read"), std::string::npos) << run.err;
    const std::vector<std::vector<std::string>> rows = read_csv(path("lot.csv"));
    ASSERT_EQ(rows.size(), 1u + 90 + 3 + 1);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{
                      "file",      "verdict",   "reason",    "page",        "mid",     "pn",
                      "sensor_id", "lens_id",   "vcm_id",    "date",        "unit_rg", "unit_bg",
                      "unit_grgb", "golden_rg", "golden_bg", "golden_grgb", "size",    "form",
                      "detail",    "sha256",    "same_as",   "file_bytes"}));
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
            EXPECT_EQ(r[1], "rejected");
            EXPECT_EQ(r[2], "unreadable file");
            ++reasons[r[2]];
            continue;
        }
        const std::string bytes = read_file(file);
        const std::string same = firstOf.count(bytes) ? firstOf[bytes] : "";
        if (!firstOf.count(bytes)) firstOf[bytes] = file;
        std::vector<std::string> want = model_row(file, same);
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
    EXPECT_EQ(summary["unitRatios"]["unit_rg"]["count"], filled);
    for (const auto& [reason, n] : reasons) EXPECT_EQ(summary["reasons"][reason], n) << reason;
    std::size_t golden = 0;
    for (const auto& g : summary["goldenRatios"]) golden += g["modules"].get<std::size_t>();
    EXPECT_EQ(golden, filled) << "each accepted module in one golden group";
    EXPECT_EQ(summary["unreadableFiles"], 1);
    ASSERT_GT(summary["identicalImages"]["groups"], 0);
    for (const auto& group : summary["identicalImages"]["largest"]) {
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
    (void)std::snprintf(line, sizeof line, "lot: %zu modules: %zu filled, %zu rejected, 0 failed",
                        rows.size() - 1, filled, rows.size() - 1 - filled);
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
        if (j.contains("fileBytes")) {
            EXPECT_EQ(j["fileBytes"], rows[i][21]);
        }
        start = end + 1;
        ++i;
    }
    EXPECT_EQ(i, rows.size());
    run = tool({"lot", path("lot"), "--csv", path("one.csv"), "--jobs", "1"});
    EXPECT_EQ(read_file(path("one.csv")), read_file(path("lot.csv")));
}

TEST_F(Lot, ACellASpreadsheetWouldRunIsDefused) {
    ASSERT_EQ(tool({"create", "-o", path("=SUM(A1).bin")}).status, 0);
    ASSERT_EQ(tool({"create", "-o", path("@cmd.bin")}).status, 0);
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
    // The deviation exactly as a reader of the row computes it.
    const double exact = static_cast<double>(otp_image::decode_ratio(1050)) /
                                 std::strtod(ratio_text(1000).c_str(), nullptr) -
                         1;
    char tolerance[64];
    (void)std::snprintf(tolerance, sizeof tolerance, "%.17g", exact);
    const ToolRun run =
            tool({"lot", path("bg-off.bin"), path("rg-5.bin"), "--json", "--tolerance", tolerance});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json s = parse(run.out);
    ASSERT_EQ(s["outlierCount"], 1) << run.out;
    EXPECT_EQ(s["outliers"][0]["file"], path("bg-off.bin"));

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
            {"0xc5", "failed", "timed out after 5 s"},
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
                                  "--timeout", "5", "--jobs", jobs});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("6 module(s) failed"), std::string::npos) << run.err;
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
    // The summary counts the failed modules apart, in the text as in the document.
    const ToolRun text =
            tool({"lot", path("lot"), "--lib", OTP_PLUGIN_FAULTY, "--timeout", "5", "--json"});
    const nlohmann::json doc = parse(text.out);
    EXPECT_EQ(doc["verdicts"]["filled"], 3);
    EXPECT_EQ(doc["verdicts"]["rejected"], 1);
    EXPECT_EQ(doc["verdicts"]["failed"], 6);
    EXPECT_EQ(doc["failedModules"], 6);
    const ToolRun plain = tool({"lot", path("lot"), "--lib", OTP_PLUGIN_FAULTY, "--timeout", "5"});
    EXPECT_EQ(plain.out.find("lot: 10 modules: 3 filled, 1 rejected, 6 failed\n"), 0u) << plain.out;
}

TEST_F(Lot, OutputsNeverReplaceWhatIsNotTheirs) {
    const ToolRun made = tool({"create", "-o", path("m.bin")});
    ASSERT_EQ(made.status, 0);
    const std::string image = read_file(path("m.bin"));
    // An output that is an input, or two outputs on one file: refused before anything is judged.
    ToolRun run = tool({"lot", path("m.bin"), "--csv", path("m.bin")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("one of the lot's own inputs"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(path("m.bin")), image);
    run = tool({"lot", path("m.bin"), "--csv", path("x"), "--jsonl", path("x")});
    EXPECT_NE(run.err.find("the same file as --csv"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(path("x")));

    // A link is followed and its target replaced; the link stays a link.
    write_file(path("target.csv"), "old\n");
    ASSERT_EQ(symlink(path("target.csv").c_str(), path("link.csv").c_str()), 0);
    run = tool({"lot", path("m.bin"), "--csv", path("link.csv")});
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(lstat(path("link.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(path("target.csv")).find("file,verdict"), 0u);

    // A FIFO and a device are written through, never replaced: nodes of this test's own.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    run = tool({"--sh", "cat " + shell_quote(path("fifo")) + " > " + shell_quote(path("got")) +
                                " & \"$TOOL\" lot " + shell_quote(path("m.bin")) + " --csv " +
                                shell_quote(path("fifo")) + "; s=$?; wait; exit $s"});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(read_file(path("got")).find("file,verdict"), 0u);
    if (mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        run = tool({"lot", path("m.bin"), "--csv", path("null")});
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(lstat(path("null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the node is still a device";
    }
    // A full device and a closed pipe stop the run with one line.
    // A full device of the test's own (the system's full device is never named).
    if (mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
        run = tool({"lot", path("m.bin"), "--csv", path("full")});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        ASSERT_EQ(lstat(path("full").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the node is still a device";
    }
    // Rows enough to fill a pipe, into one that closes after 10 bytes.
    ASSERT_EQ(mkdir(path("many").c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(symlink(path("m.bin").c_str(), path("many/l" + std::to_string(i)).c_str()), 0);
    run = tool({"--sh", "\"$TOOL\" lot " + shell_quote(path("many")) + " --csv - --jobs 1 2>" +
                                shell_quote(path("err")) + " | head -c 10 > /dev/null"});
    const std::string err = read_file(path("err"));
    EXPECT_NE(err.find("Broken pipe"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // No hidden partial output is left behind, whatever stops the run.
    for (const std::string& name : dir_entries(dir_)) EXPECT_NE(name[0], '.') << name;
}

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

TEST_F(Lot, CreateLotNeverOverwritesNorFollowsALink) {
    ASSERT_EQ(tool({"create", "--lot", "4", "-o", path("lot")}).status, 0);
    const std::vector<std::string> before = dir_entries(path("lot"));
    ToolRun run = tool({"create", "--lot", "4", "-o", path("lot")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("already exists"), std::string::npos) << run.err;
    ASSERT_EQ(unlink(path("lot/" + before[0]).c_str()), 0);
    write_file(path("victim"), "mine\n");
    ASSERT_EQ(symlink(path("victim").c_str(), path("lot/" + before[0]).c_str()), 0);
    run = tool({"create", "--lot", "4", "-o", path("lot"), "--force"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(path("victim")), "mine\n");
    run = tool({"create", "--lot", "4", "-o", path("other"), "--unit", "0.5,0.5,1"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--unit: an option of one image"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(path("other")));
}

TEST_F(Lot, AFailedPictureIsOneLineAndCostsNothingElse) {
    ASSERT_EQ(tool({"create", "-o", path("m.bin")}).status, 0);
    const ToolRun run = tool({"lot", path("m.bin"), "--csv", path("out.csv"), "--plot",
                              path("no/such/folder/lot.png")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("lot: 1 modules: 1 filled"), std::string::npos) << run.out;
    EXPECT_EQ(read_file(path("out.csv")).find("file,verdict"), 0u);
}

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
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"m.bin"}) << "nothing half-written";
}

}  // namespace
