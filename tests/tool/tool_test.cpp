// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// s5k4h7-otp as a whole through its real command line: round trips through the real shared
// object, the errors every verb shares, the version, file names in JSON, the help texts.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <sys/sysmacros.h>

#include "otp_image.h"
#include "tool_run.h"

namespace {

using namespace tool_run;  // NOLINT(google-build-using-namespace)

// ---------------------------------------------------------------------------------------------
// Round trips through the real shared object

TEST_F(Tool, CreatedImageIsExplainedAndDecodedAlike) {
    // Page 0 stays unburned so that the choice has to skip it. The unit ratios are stored times
    // 1023 and rounded: 0.5 gives 511.5, so 512; 1.25 gives 1278.75, so 1279; 64.0616 gives 65535,
    // the largest 16-bit value. The golden values are raw and stored as given.
    const std::string bytes =
            create("m.bin", {"--pages", "1,2", "--mid", "0x2a", "--pn", "0x123456", "--date",
                             "0x25,3", "--unit", "0.5,1.25,64.0616", "--golden-raw",
                             "0x3ff,0,65535", "--fill", "0xff"});
    // analyse below takes a bare pointer with no length, so a wrong size has to end the test here.
    ASSERT_EQ(bytes.size(), 850u);
    // The model reads back what create was asked to write.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const otp_image::ImageReport report = otp_image::analyse(data);
    EXPECT_EQ(report.chosenPage, 1);
    EXPECT_EQ(report.pages[1].fields.mid, 0x2a);
    EXPECT_EQ(report.pages[1].fields.pn, 0x123456u);
    EXPECT_EQ(report.pages[1].fields.unit, (std::array<std::uint16_t, 3>{512, 1279, 65535}));
    EXPECT_EQ(report.pages[0].fields.flag, 0x00);  // unburned
    // Bytes 126 and 849 are the first and the last after the three 42-byte pages, so the fill must
    // cover that whole tail and not run into page 2.
    EXPECT_EQ(static_cast<unsigned char>(bytes[126]), 0xffu);
    EXPECT_EQ(static_cast<unsigned char>(bytes[849]), 0xffu);

    const nlohmann::json pages = parse(tool({"pages", "--json", path("m.bin")}).out);
    EXPECT_EQ(pages["chosen_page"], 1);
    EXPECT_EQ(pages["size_accepted"], true);
    EXPECT_EQ(pages["pages"][1]["mid"], 0x2a);
    EXPECT_EQ(pages["pages"][1]["unit"]["b_over_g"]["raw"], 1279);
    EXPECT_EQ(pages["pages"][1]["golden"]["gr_over_gb"]["raw"], 65535);
    // Page 0 is examined and fails, page 1 matches, and the search ends there: page 2 is burned as
    // well but is never looked at.
    EXPECT_EQ(pages["pages"][0]["examined"], true);
    EXPECT_EQ(pages["pages"][2]["examined"], false);
    EXPECT_EQ(pages["pages"][0]["checksum_matches"], false);
    // The page's first bytes in order: flag 0x40, mid 0x2a, then 0x12, the high byte of pn
    // 0x123456.
    EXPECT_EQ(pages["pages"][1]["bytes"].get<std::string>().substr(0, 6), "402a12");

    const ToolRun decode = tool({"decode", "--json", path("m.bin")});
    EXPECT_EQ(decode.status, 0) << decode.err;
    const nlohmann::json doc = parse(decode.out);
    const nlohmann::json& file = doc["files"][0];
    EXPECT_EQ(file["record"]["filled"], 1);
    EXPECT_EQ(file["record"]["kind_code"], 3);
    // The bits of the float are compared, not a rounded decimal, so a change in how the ratio is
    // computed shows even in the last place.
    EXPECT_EQ(file["record"]["r_over_g_bits"], "0x3f002008");    // 512 / 1023
    EXPECT_EQ(file["record"]["gr_over_gb_bits"], "0x42801f88");  // 65535 / 1023
    // Must stop the test on failure: file is a const reference, and indexing a const JSON array
    // past its end is undefined.
    ASSERT_EQ(file["log"].size(), 8u);                           // two pages examined
    // Position 0 means that the message begins with this name, not merely that it contains it.
    EXPECT_EQ(file["log"][2]["message"].get<std::string>().find("s5k4h7_select_wb_page:"), 0u);
    for (const auto& line : file["log"]) {
        // Priority 4 is Android's info level, which its log shows as I.
        EXPECT_EQ(line["tag"], "EEPROM_CAL");
        EXPECT_EQ(line["priority"], 4);
        EXPECT_EQ(line["level"], "I");
    }
}

// ---------------------------------------------------------------------------------------------
// Input formats (every dump form itself: dump_forms_test.cpp)

// Inputs the tool cannot read are refused with exit 2 and one line that names the file, where
// it went wrong and what to do, and nothing on stdout.
TEST_F(Tool, BadInputsAreRejectedWithOneLineNamingThem) {
    create("good.bin", {});
    write_file(path("typo.txt"), "40 07 4b\n48 37 11\n22 zz 33\n");
    write_file(path("long.txt"), "40 0x123 11\n");
    // Zeros and then 0xff fill: two folded runs, whose lengths od no longer tells.
    create("ff.bin", {"--fill", "0xff"});
    ASSERT_EQ(std::system(("od -An -tx1 '" + path("ff.bin") + "' > '" + path("od-stars.txt") + "'")
                                  .c_str()),
              0);
    mkdir(path("folder").c_str(), 0755);
    write_file(path("junk.txt"), "hello world\n");
    write_file(path("ambiguous.txt"), "4007 4b48 3711\n");  // od -An -x, or byte pairs?
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of the one line on stderr
    };
    const std::vector<Case> cases = {
            {{"decode", path("missing.bin")}, "missing.bin: No such file or directory"},
            {{"decode", path("folder")}, "folder: Is a directory"},
            {{"decode", path("typo.txt")}, "typo.txt:3:4: hex bytes: not a hex byte: 'zz'"},
            {{"decode", path("long.txt")}, "long.txt:1:4: hex bytes: not a hex byte: '0x123'"},
            {{"pages", path("od-stars.txt")},
             "od-stars.txt:5:1: hex bytes: '*' stands for repeated lines"},
            {{"decode", "--bogus", path("good.bin")}, "--bogus"},
            {{"decode"}, "FILE is required"},
            {{"decode", "-", "-"}, "standard input ('-') can be read only once"},
            {{"decode", "--format", "octal", path("good.bin")}, "octal"},
            {{"pages", "--color=sometimes", path("good.bin")},
             "--color: 'sometimes' is not one of auto, always, never"},
            {{"decode", "--format", "octal", path("good.bin")},
             "--format: 'octal' is not one of auto, raw, hex, ihex, srec, ti-txt, ascii-hex, xxd, "
             "table, hexdump-C, "
             "od,"},
            {{"decode", "--endian", "middle", path("good.bin")},
             "--endian: 'middle' is not one of little, big"},
            {{"decode", "--lib", "", path("good.bin")}, "--lib: an empty path names no library"},
            {{"decode", path("junk.txt")},
             "junk.txt:1:1: text in no dump form this tool reads: 'hello world' (forms: Intel "
             "HEX,"},
            // Never a raw control byte on the terminal, and a long value is cut.
            {{"decode", path("no\x1b[2Jsuch")}, "no\\x1b[2Jsuch: No such file or directory"},
            {{"create", "-o", path("out.bin"), "--mid", "\x1b]0;" + std::string(100, 'x')},
             "--mid: '\\x1b]0;" + std::string(33, 'x') + "...' is not a number"},
            {{"decode", path("ambiguous.txt")},
             "ambiguous.txt:1:1: hex bytes: groups of 16-bit words without offsets"},
            {{"decode", "/dev/zero"}, "/dev/zero: more than 64 KiB: not an OTP image"},
            {{"frobnicate"}, "unknown verb 'frobnicate'"},
            {{}, "A subcommand is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("s5k4h7-otp: "), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// ---------------------------------------------------------------------------------------------
// The manners of a Unix tool (each verb's own: decode_test.cpp, pages_test.cpp, create_test.cpp)

// Runs `command` with sh, $TOOL naming the tool.
TEST_F(Tool, AFullStandardOutputIsAnErrorForEveryVerb) {
    create("m.bin", {});
    // The two plain literals are wrapped in std::string because the elements of a braced list in a
    // range for must all have the same type.
    for (const std::string& args :
         {"decode '" + path("m.bin") + "'", "decode --json '" + path("m.bin") + "'",
          "pages '" + path("m.bin") + "'", "pages --json '" + path("m.bin") + "'",
          std::string("create -o -"), std::string("--version")}) {
        SCOPED_TRACE(args);
        // The redirection has to happen inside the shell, because tool() connects the child's
        // stdout to a pipe. Writes to /dev/full fail with "No space left on device". A short
        // output such as the version may stay buffered until the end, so the last flush must be
        // checked as well.
        const ToolRun run = shell("\"$TOOL\" " + args + " > /dev/full");
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("s5k4h7-otp: standard output: No space left on device"),
                  std::string::npos)
                << run.err;
    }
}

TEST_F(Tool, VersionAndJsonDocumentsCarryTheProjectsVersion) {
    create("m.bin", {});
    const ToolRun version = tool({"--version"});
    EXPECT_EQ(version.status, 0);
    // The macro is a string literal and joins its neighbours at compile time; the whole output is
    // compared, so any extra line fails.
    EXPECT_EQ(version.out, "s5k4h7-otp " OTP_PROJECT_VERSION "\n");
    EXPECT_EQ(parse(tool({"decode", "--json", path("m.bin")}).out)["version"], OTP_PROJECT_VERSION);
    EXPECT_EQ(parse(tool({"pages", "--json", path("m.bin")}).out)["version"], OTP_PROJECT_VERSION);
}

TEST_F(Tool, ANameThatIsNotUtf8StillGivesAValidDocument) {
    const std::string name = path("module-\xff\xfe.bin");
    // create writes m.bin and returns its bytes, so the same valid image also lies under the odd
    // name, and only the name can make a difference.
    write_file(name, create("m.bin", {}));
    for (const char* verb : {"decode", "pages"}) {
        SCOPED_TRACE(verb);
        const ToolRun run = tool({verb, "--json", name});
        EXPECT_EQ(run.status, 0) << run.err;
        const nlohmann::json doc = parse(run.out);
        // decode lists its files in an array, while the pages document describes its one file at
        // the top level; from here on both are checked alike.
        const nlohmann::json& file = std::string(verb) == "decode" ? doc["files"][0] : doc;
        // ef bf bd is U+FFFD in UTF-8, expected twice: once for 0xff and once for 0xfe.
        EXPECT_NE(file["file"].get<std::string>().find("module-\xef\xbf\xbd\xef\xbf\xbd.bin"),
                  std::string::npos)
                << "each byte that is not UTF-8 becomes U+FFFD";
        const std::string hex = file["file_bytes"].get<std::string>();
        // The hex spells "module-", the two original bytes ff fe, and ".bin", so the exact name
        // can be recovered although the text form has lost it.
        EXPECT_NE(hex.find("6d6f64756c652dfffe2e62696e"), std::string::npos) << hex;
    }
    EXPECT_EQ(parse(tool({"decode", "--json", path("m.bin")}).out)["files"][0].count("file_bytes"),
              0u)
            << "a UTF-8 name needs no bytes";
    // An overlong form (U+0000 in three bytes) is not UTF-8 either: its exact bytes are kept.
    const std::string overlong = path("m-\xe0\x80\x80.bin");
    write_file(overlong, read_file(path("m.bin")));
    const nlohmann::json doc = parse(tool({"decode", "--json", overlong}).out);
    // The key is checked first because doc is const, and reading a missing key of a const JSON
    // object is undefined.
    ASSERT_TRUE(doc["files"][0].contains("file_bytes")) << doc;
    EXPECT_NE(doc["files"][0]["file_bytes"].get<std::string>().find("e08080"), std::string::npos);
}

// A lot's folder is often what the tool runs in, and it holds files from wherever the modules
// came from: a library of the same name there must not stand in for the system's.
TEST_F(Tool, NoLibraryIsLoadedFromTheFolderItRunsIn) {
    create("m.bin", {});
    ASSERT_EQ(mkdir(path("here").c_str(), 0755), 0);
    const ToolRun run = shell(
            "readelf -d \"$TOOL\" > " + shell_quote(path("dynamic.txt")) + " && cd " +
            shell_quote(path("here")) +
            " && for lib in $(sed -n 's/.*Shared library: \\[\\(.*\\)\\]/\\1/p' ../dynamic.txt); do"
            " : > \"$lib\"; done && ls && \"$TOOL\" decode ../m.bin");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("libc.so.6"), std::string::npos) << "every needed library was planted";
    EXPECT_NE(run.out.find("m.bin"), std::string::npos) << run.out;
    // dlopen (libarchive, at a run's first archive) searches the same path.
    const std::string dynamic = read_file(path("dynamic.txt"));
    for (const char* tag : {"(RUNPATH)", "(RPATH)"}) {
        const std::size_t at = dynamic.find(tag);
        if (at == std::string::npos) continue;
        const std::size_t open = dynamic.find('[', at), close = dynamic.find(']', at);
        ASSERT_LT(open, close);
        const std::string list = dynamic.substr(open + 1, close - open - 1);
        std::size_t start = 0;
        for (std::size_t end; start <= list.size(); start = end + 1) {
            end = std::min(list.find(':', start), list.size());
            const std::string entry = list.substr(start, end - start);
            EXPECT_TRUE(!entry.empty() && entry[0] == '/') << tag << " [" << list << "]";
        }
    }
}

// A plain TEST without the Tool fixture: help needs no input file, so no scratch folder is made.
TEST(ToolHelp, EveryVerbHasHelp) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"decode", "--help"},
                                               {"pages", "--help"},
                                               {"create", "--help"},
                                               {"lot", "--help"}}) {
        SCOPED_TRACE(args[0]);
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("Usage: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Exit status:"), std::string::npos);
        // A verb's help gives its own statuses, not another verb's.
        if (args.size() == 2 && args[0] != "decode") {
            // Only help of a single verb other than decode gets here; the general help has one
            // argument and is exempt.
            EXPECT_EQ(run.out.find("decode"), std::string::npos) << run.out;
        }
    }
    EXPECT_NE(tool({"pages", "--help"}).out.find("--color[=WHEN]"), std::string::npos)
            << "as the README writes it";
}

}  // namespace
