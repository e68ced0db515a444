// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// s5k4h7-otp through its real command line: create, pages and decode, their errors, the input
// formats and the JSON documents parsed back.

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
    const std::string bytes =
            create("m.bin", {"--pages", "1,2", "--mid", "0x2a", "--pn", "0x123456", "--date",
                             "0x25,3", "--unit", "0.5,1.25,64.0616", "--golden-raw",
                             "0x3ff,0,65535", "--fill", "0xff"});
    ASSERT_EQ(bytes.size(), 850u);
    // The model reads back what create was asked to write.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const otp_image::ImageReport report = otp_image::analyse(data);
    EXPECT_EQ(report.chosenPage, 1);
    EXPECT_EQ(report.pages[1].fields.mid, 0x2a);
    EXPECT_EQ(report.pages[1].fields.pn, 0x123456u);
    EXPECT_EQ(report.pages[1].fields.unit, (std::array<std::uint16_t, 3>{512, 1279, 65535}));
    EXPECT_EQ(report.pages[0].fields.flag, 0x00);  // unburned
    EXPECT_EQ(static_cast<unsigned char>(bytes[126]), 0xffu);
    EXPECT_EQ(static_cast<unsigned char>(bytes[849]), 0xffu);

    const nlohmann::json pages = parse(tool({"pages", "--json", path("m.bin")}).out);
    EXPECT_EQ(pages["chosenPage"], 1);
    EXPECT_EQ(pages["sizeAccepted"], true);
    EXPECT_EQ(pages["pages"][1]["mid"], 0x2a);
    EXPECT_EQ(pages["pages"][1]["unit"]["bOverG"]["raw"], 1279);
    EXPECT_EQ(pages["pages"][1]["golden"]["grOverGb"]["raw"], 65535);
    EXPECT_EQ(pages["pages"][0]["examined"], true);
    EXPECT_EQ(pages["pages"][2]["examined"], false);
    EXPECT_EQ(pages["pages"][0]["checksumMatches"], false);
    EXPECT_EQ(pages["pages"][1]["bytes"].get<std::string>().substr(0, 6), "402a12");

    const ToolRun decode = tool({"decode", "--json", path("m.bin")});
    EXPECT_EQ(decode.status, 0) << decode.err;
    const nlohmann::json doc = parse(decode.out);
    const nlohmann::json& file = doc["files"][0];
    EXPECT_EQ(file["record"]["filled"], 1);
    EXPECT_EQ(file["record"]["kindCode"], 3);
    EXPECT_EQ(file["record"]["rOverGBits"], "0x3f002008");    // 512 / 1023
    EXPECT_EQ(file["record"]["grOverGbBits"], "0x42801f88");  // 65535 / 1023
    ASSERT_EQ(file["log"].size(), 8u);                        // two pages examined
    EXPECT_EQ(file["log"][2]["message"].get<std::string>().find("s5k4h7_select_wb_page:"), 0u);
    for (const auto& line : file["log"]) {
        EXPECT_EQ(line["tag"], "EEPROM_CAL");
        EXPECT_EQ(line["priority"], 4);
        EXPECT_EQ(line["level"], "I");
    }
}

TEST_F(Tool, DecodeShowsTheOneTimeChoiceAcrossFiles) {
    create("good.bin", {"--pages", "0"});
    create("blank.bin", {"--pages", "none"});

    // One load: the blank module fixes "no valid page", so the good one after it is refused.
    ToolRun run = tool({"decode", "--json", path("blank.bin"), path("good.bin")});
    EXPECT_EQ(run.status, 1);
    nlohmann::json doc = parse(run.out);
    EXPECT_TRUE(doc["files"][0]["record"].is_null());
    EXPECT_TRUE(doc["files"][1]["record"].is_null());
    ASSERT_EQ(doc["files"][1]["log"].size(), 1u);
    EXPECT_EQ(doc["files"][1]["log"][0]["priority"], 6);
    EXPECT_NE(doc["files"][1]["log"][0]["message"].get<std::string>().find(
                      "All otp pages are invalid"),
              std::string::npos);

    // --reload gives the good module a fresh library, which accepts it.
    run = tool({"decode", "--json", "--reload", path("blank.bin"), path("good.bin")});
    EXPECT_EQ(run.status, 1) << "the blank module is still rejected";
    doc = parse(run.out);
    EXPECT_EQ(doc["reload"], true);
    EXPECT_EQ(doc["files"][1]["record"]["filled"], 1);

    // Text mode: liblog's own lines on stderr, the record on stdout, and stdin as '-'.
    run = tool({"decode", path("good.bin"), "-"}, read_file(path("good.bin")));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("good.bin: record filled"), std::string::npos);
    EXPECT_NE(run.out.find("== - (850 bytes)"), std::string::npos);
    EXPECT_NE(run.out.find("rOverG    0.596285  (0x3f18a62a)"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("EEPROM_CAL I "), std::string::npos);
    EXPECT_NE(run.err.find("s5k4h7_select_wb_page:"), std::string::npos);
}

TEST_F(Tool, DecodeReportsRejectedSizesAndOtherLibraries) {
    create("good.bin", {});
    write_file(path("short.bin"), read_file(path("good.bin")).substr(0, 849));
    write_file(path("empty.bin"), "");
    ToolRun empty = tool({"decode", path("empty.bin")});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("Invalid buffer size 0. Expected 850."), std::string::npos)
            << "an empty read is still a buffer: " << empty.err;
    ToolRun run = tool({"decode", path("short.bin")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("record not filled"), std::string::npos);
    EXPECT_NE(run.err.find("Invalid buffer size 849. Expected 850."), std::string::npos);

    run = tool({"decode", "--lib", path("missing.so"), path("good.bin")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("cannot load the library"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("missing.so"), std::string::npos);
    // A bare name is a file here, not a name for dlopen to look up in the system's folders.
    run = tool({"decode", "--lib", "liblog.so.0", path("good.bin")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("./liblog.so.0"), std::string::npos) << run.err;
    run = tool({"decode", "--lib", OTP_LIBRARY_PATH, path("good.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
}

// ---------------------------------------------------------------------------------------------
// Input formats

// Every dump form people paste, made by the real tools, decodes to exactly the bytes it holds:
// the 850-byte image to the binary's record, and short or long reads to their own size, which
// the library rejects. A form that cannot say how many lines its '*' stands for is refused.
TEST_F(Tool, EveryDumpFormDecodesToExactlyTheBytesItHolds) {
    const std::string image = create("good.bin", {});
    write_file(path("s818.bin"), image.substr(0, 818));
    write_file(path("s849.bin"), image.substr(0, 849));
    write_file(path("l866.bin"), image + std::string(16, '\0'));
    write_file(path("l882.bin"), image + std::string(32, '\0'));
    struct Form {
        const char* name;
        const char* command;  // $1 is the binary image
        bool countsItsStars;  // false: a folded '*' without offsets, refused
        std::vector<std::string> options = {};
    };
    const Form forms[] = {
            {"xxd", "xxd \"$1\"", true},
            {"xxd -a (folds zero lines)", "xxd -a \"$1\"", true},
            {"xxd -p", "xxd -p \"$1\"", true},
            {"xxd -i", "xxd -i \"$1\"", true},
            {"xxd -i, the body alone", "xxd -i < \"$1\"", true},
            {"hexdump -C", "hexdump -C \"$1\"", true},
            {"hexdump, little-endian words", "hexdump \"$1\"", true, {"--endian", "little"}},
            {"od -A x -t x1z", "od -A x -t x1z \"$1\"", true},
            {"od -t x1, octal offsets", "od -t x1 \"$1\"", true},
            {"od -A d -t x1", "od -A d -t x1 \"$1\"", true},
            {"od -x, little-endian words", "od -x \"$1\"", true, {"--endian", "little"}},
            {"od -t x2 --endian=big", "od -t x2 --endian=big \"$1\"", true, {"--endian", "big"}},
            {"objcopy -O ihex", "objcopy -I binary -O ihex \"$1\" /dev/stdout", true},
            {"base64", "base64 \"$1\"", true, {"--format", "base64"}},
            {"od -An -v -tx1", "od -An -v -tx1 \"$1\"", true},
            {"od -An -tx1, folded", "od -An -tx1 \"$1\"", false},
            {"comma-separated 0x bytes", "xxd -i < \"$1\" | tr -d '\\n'", true},
            {"one line of hex, no newline", "xxd -p \"$1\" | tr -d '\\n'", true},
            // The mark and the dump together into the file: a redirect after the second command
            // alone would write the mark elsewhere and test nothing.
            {"xxd -p after a UTF-8 byte-order mark", "{ printf '\\357\\273\\277'; xxd -p \"$1\"; }",
             true},
            {"xxd in UTF-16LE after its mark",
             "{ printf '\\377\\376'; xxd \"$1\" | iconv -t UTF-16LE; }", true},
            {"xxd -p with CR LF line ends", "xxd -p \"$1\" | sed 's/$/\\r/'", true},
    };
    const nlohmann::json want = parse(tool({"decode", "--json", path("good.bin")}).out);
    ASSERT_FALSE(want["files"][0]["record"].is_null());
    for (const Form& form : forms) {
        for (const auto& [file, size] :
             std::vector<std::pair<std::string, int>>{{"good.bin", 850},
                                                      {"s818.bin", 818},
                                                      {"s849.bin", 849},
                                                      {"l866.bin", 866},
                                                      {"l882.bin", 882}}) {
            SCOPED_TRACE(std::string(form.name) + ", " + file);
            const std::string dump = path(file + ".txt");
            const std::string cmd = "sh -c " +
                                    shell_quote(std::string(form.command) + " > \"$2\"") + " sh '" +
                                    path(file) + "' '" + dump + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            std::vector<std::string> args = {"decode", "--json"};
            args.insert(args.end(), form.options.begin(), form.options.end());
            args.push_back(dump);
            const ToolRun run = tool(args);
            if (form.name == std::string("xxd -p after a UTF-8 byte-order mark")) {
                EXPECT_EQ(read_file(dump).substr(0, 3), "\xef\xbb\xbf")
                        << "the mark is in the dump";
            }
            if (!form.countsItsStars && read_file(dump).find('*') != std::string::npos) {
                EXPECT_EQ(run.status, 2);
                EXPECT_NE(run.err.find("dump with 'od -An -v -tx1'"), std::string::npos) << run.err;
                continue;
            }
            const nlohmann::json got = parse(run.out);
            EXPECT_EQ(got["files"][0]["format"], "hex") << run.err;
            EXPECT_EQ(got["files"][0]["size"], size) << "a dump became more or fewer bytes";
            if (size == 850) {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(got["files"][0]["record"], want["files"][0]["record"]);
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_TRUE(got["files"][0]["record"].is_null());
                EXPECT_NE(run.out.find("Invalid buffer size " + std::to_string(size)),
                          std::string::npos);
            }
        }
    }
}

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
            {{"decode", path("typo.txt")}, "typo.txt:3: hex bytes: not a hex byte: 'zz'"},
            {{"decode", path("long.txt")}, "long.txt:1: hex bytes: not a hex byte: '0x123'"},
            {{"pages", path("od-stars.txt")},
             "od-stars.txt:5: hex bytes: '*' stands for repeated lines"},
            {{"decode", "--bogus", path("good.bin")}, "--bogus"},
            {{"decode"}, "FILE is required"},
            {{"decode", "-", "-"}, "standard input ('-') can be read only once"},
            {{"decode", "--format", "octal", path("good.bin")}, "octal"},
            {{"pages", "--color=sometimes", path("good.bin")},
             "--color: 'sometimes' is not one of auto, always, never"},
            {{"decode", "--format", "octal", path("good.bin")},
             "--format: 'octal' is not one of auto, raw, hex, ihex, srec, xxd, hexdump-C, od,"},
            {{"decode", "--endian", "middle", path("good.bin")},
             "--endian: 'middle' is not one of little, big"},
            {{"decode", "--lib", "", path("good.bin")}, "--lib: an empty path names no library"},
            {{"decode", path("junk.txt")},
             "junk.txt:1: text in no dump form this tool reads: 'hello world' (forms: Intel HEX,"},
            // Never a raw control byte on the terminal, and a long value is cut.
            {{"decode", path("no\x1b[2Jsuch")}, "no\\x1b[2Jsuch: No such file or directory"},
            {{"create", "-o", path("out.bin"), "--mid", "\x1b]0;" + std::string(100, 'x')},
             "--mid: '\\x1b]0;" + std::string(33, 'x') + "...' is not a number"},
            {{"decode", path("ambiguous.txt")},
             "ambiguous.txt:1: hex bytes: groups of 16-bit words without offsets"},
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
// create's options and its refusal to damage files

TEST_F(Tool, CreateRefusesBadValuesAndWritesNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
            {{"--mid", "300"}, "--mid: 300 is out of range 0 to 255"},
            {{"--pn", "0x1000000"}, "--pn: 0x1000000 is out of range 0 to 16777215"},
            {{"--unit", "0.5,70,1"},
             "--unit: 70 does not fit 16 bits; ratios run from 0 to 64.0615"},
            {{"--golden", "-1,1,1"}, "--golden: -1 does not fit 16 bits"},
            {{"--unit", "0.5,1"}, "--unit: '0.5,1' is not three ratios"},
            {{"--unit-raw", "1,2,65536"}, "--unit-raw: 65536 is out of range 0 to 65535"},
            {{"--unit", "1,1,1", "--unit-raw", "1,1,1"}, "cannot be used together"},
            {{"--lens-id", "twelve"}, "--lens-id: 'twelve' is not a number"},
            {{"--pages", "3"}, "--pages: 3 is out of range 0 to 2"},
            {{"--flag", "0=zz"}, "--flag: 'zz' is not a number"},
            {{"--flag", "written"}, "--flag: 'written' is not PAGE=VALUE"},
            {{"--bad-checksum", "5"}, "--bad-checksum: 5 is out of range 0 to 2"},
            {{"--fill", "0x100"}, "--fill: 0x100 is out of range 0 to 255"},
            {{"--date", "1"}, "--date: '1' is not two bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"create", "-o", path("out.bin")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(exists(path("out.bin")));
    }
    EXPECT_TRUE(dir_entries(dir_).empty()) << "a temporary file was left behind";
}

TEST_F(Tool, CreateNeverOverwritesWithoutForce) {
    const std::string first = create("m.bin", {"--mid", "1"});
    ToolRun run = tool({"create", "-o", path("m.bin"), "--mid", "2"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("m.bin: already exists (use --force to overwrite it)"),
              std::string::npos);
    EXPECT_EQ(read_file(path("m.bin")), first);

    run = tool({"create", "-o", path("m.bin"), "--mid", "2", "--force"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(static_cast<unsigned char>(read_file(path("m.bin"))[1]), 2u);
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"m.bin"});

    run = tool({"create", "-o", path("no/such/dir/m.bin")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("no/such/dir/m.bin: cannot create a file beside it"), std::string::npos);
}

TEST_F(Tool, CreateFlagsAndChecksumsReachTheLibraryAsAsked) {
    // Page 0 burned with 0xC0, page 1 with a wrong checksum, page 2 good: page 2 is chosen.
    create("m.bin", {"--pages", "0,1,2", "--flag", "0=0xc0", "--bad-checksum", "1"});
    const nlohmann::json pages = parse(tool({"pages", "--json", path("m.bin")}).out);
    EXPECT_EQ(pages["pages"][0]["flag"], 0xc0);
    EXPECT_EQ(pages["pages"][0]["checksumMatches"], true);
    EXPECT_EQ(pages["pages"][1]["checksumMatches"], false);
    EXPECT_EQ(pages["chosenPage"], 2);
    EXPECT_NE(pages["pages"][0]["verdict"].get<std::string>().find("flag 0xc0 is not 0x40"),
              std::string::npos);

    const ToolRun run = tool({"decode", "--json", path("m.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json doc = parse(run.out);
    EXPECT_EQ(doc["files"][0]["log"][0]["message"].get<std::string>().find("checksum_otp:"), 0u);
    EXPECT_EQ(doc["files"][0]["log"].size(), 9u);  // three pages examined
}

// ---------------------------------------------------------------------------------------------
// pages on odd images, and the look of its text

TEST_F(Tool, PagesAnalysesWrongSizesWhenThePagesAreThere) {
    const std::string good = create("good.bin", {});
    write_file(path("long.bin"), good + "x");
    write_file(path("tiny.bin"), good.substr(0, 125));

    ToolRun run = tool({"pages", "--json", path("long.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json doc = parse(run.out);
    EXPECT_EQ(doc["sizeAccepted"], false);
    EXPECT_NE(doc["sizeVerdict"].get<std::string>().find("Invalid buffer size 851. Expected 850."),
              std::string::npos);
    EXPECT_EQ(doc["chosenPage"], 0);

    run = tool({"pages", path("tiny.bin")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("tiny.bin: 125 bytes, too short"), std::string::npos) << run.err;
}

TEST_F(Tool, PagesMarksTheFailingBytes) {
    create("m.bin", {"--pages", "0,1", "--bad-checksum", "0"});
    const ToolRun plain = tool({"pages", "--color=never", path("m.bin")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.find("\x1b["), std::string::npos);
    EXPECT_NE(plain.out.find("A freshly loaded library chooses page 1."), std::string::npos);
    EXPECT_NE(plain.out.find("page 0: passed over: stored checksum 0xd5, calculated 0xd4"),
              std::string::npos)
            << plain.out;
    EXPECT_NE(plain.out.find("C^"), std::string::npos) << "the bad checksum byte is marked";

    const ToolRun color = tool({"pages", "--color=always", path("m.bin")});
    EXPECT_NE(color.out.find("\x1b[1;41;97md5\x1b[0m"), std::string::npos)
            << "the bad checksum byte is shown in red";
    // Not a terminal: auto means no colour.
    EXPECT_EQ(tool({"pages", path("m.bin")}).out.find("\x1b["), std::string::npos);
}

TEST_F(Tool, ColourOnATerminalUnlessNoColorIsSet) {
    create("m.bin", {});
    // script(1) gives the tool a terminal for its standard output.
    const auto on_terminal = [&](const std::string& env) {
        const std::string cmd = env + " script -qec \"'" OTP_TOOL_PATH "' pages '" + path("m.bin") +
                                "'\" /dev/null < /dev/null > '" + path("tty.txt") + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read_file(path("tty.txt"));
    };
    EXPECT_NE(on_terminal("env -u NO_COLOR TERM=xterm").find("\x1b["), std::string::npos);
    EXPECT_EQ(on_terminal("NO_COLOR=1 TERM=xterm").find("\x1b["), std::string::npos);
    EXPECT_NE(on_terminal("NO_COLOR= TERM=xterm").find("\x1b["), std::string::npos)
            << "empty means unset";
}

// ---------------------------------------------------------------------------------------------
// The manners of a Unix tool

// Runs `command` with sh, $TOOL naming the tool.
ToolRun shell(const std::string& command) {
    return tool({"--sh", command});  // see tool(): "--sh" runs a shell instead of the tool
}

TEST_F(Tool, AFullStandardOutputIsAnErrorForEveryVerb) {
    create("m.bin", {});
    for (const std::string& args :
         {"decode '" + path("m.bin") + "'", "decode --json '" + path("m.bin") + "'",
          "pages '" + path("m.bin") + "'", "pages --json '" + path("m.bin") + "'",
          std::string("create -o -"), std::string("--version")}) {
        SCOPED_TRACE(args);
        const ToolRun run = shell("\"$TOOL\" " + args + " > /dev/full");
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("s5k4h7-otp: standard output: No space left on device"),
                  std::string::npos)
                << run.err;
    }
}

TEST_F(Tool, ForceReplacesARegularFileOnlyAndKeepsItsMode) {
    const std::string first = create("m.bin", {"--mid", "1"});
    ASSERT_EQ(chmod(path("m.bin").c_str(), 0600), 0);
    ToolRun run = tool({"create", "-o", path("m.bin"), "--mid", "2", "--force"});
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(stat(path("m.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a replaced file keeps its mode";

    run = shell("umask 027 && \"$TOOL\" create -o '" + path("new.bin") + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(stat(path("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a new file honours the umask";

    ASSERT_EQ(symlink(path("m.bin").c_str(), path("link.bin").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    const std::string before = read_file(path("m.bin"));
    // A device node of this test's own, never the system's: a mistake must not replace it.
    std::vector<std::pair<std::string, std::string>> targets = {
            {path("link.bin"), "a symbolic link"},
            {path("fifo"), "a FIFO"},
            {path("folder"), "a directory"}};
    std::vector<std::string> left = {"fifo", "folder", "link.bin", "m.bin", "new.bin"};
    if (mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        targets.emplace_back(path("null"), "a character device");
        left.push_back("null");
    }
    for (const auto& [target, kind] : targets) {
        SCOPED_TRACE(target);
        run = tool({"create", "-o", target, "--force"});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(target + ": " + kind + ", which --force does not replace"),
                  std::string::npos)
                << run.err;
    }
    struct stat node;
    if (stat(path("null").c_str(), &node) == 0) {
        EXPECT_TRUE(S_ISCHR(node.st_mode)) << "the node is still a device";
    }
    EXPECT_EQ(read_file(path("m.bin")), before) << "the symlink's target was not written";
    EXPECT_EQ(dir_entries(dir_), left) << "a temporary file was left behind";
}

TEST_F(Tool, CreateWritesTheImageToStandardOutputButNotToATerminal) {
    const std::string file = create("m.bin", {"--mid", "0x2a"});
    ToolRun run = tool({"create", "-o", "-", "--mid", "0x2a"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, file);
    EXPECT_FALSE(exists("-"));
    const std::string cmd = "script -qec \"'" OTP_TOOL_PATH
                            "' create -o -\" /dev/null < /dev/null > '" +
                            path("tty.txt") + "'";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_NE(read_file(path("tty.txt")).find("standard output is a terminal"), std::string::npos);
}

TEST_F(Tool, ABrokenPluginIsNamedNotCrashedOn) {
    create("m.bin", {});
    // An ELF header of a 32-bit ARM library, all the tool needs to see to tell it apart.
    std::string arm(52, '\0');
    arm.replace(0, 7,
                "\x7f"
                "ELF\x01\x01\x01");
    arm[18] = 40;  // EM_ARM
    write_file(path("arm.so"), arm);
    struct Case {
        std::string library;
        std::string message;
    };
    const Case cases[] = {
            {OTP_PLUGIN_WITHOUT_ROUTINE, "its GetEEPROMLibraryAPIs left formatWbData unset"},
            {OTP_PLUGIN_WITHOUT_ENTRY, "no symbol GetEEPROMLibraryAPIs"},
            {path("arm.so"),
             "a 32-bit ARM library, and this tool is built for this machine; run "
             "the tool's ARM build under qemu-arm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        const ToolRun run = tool({"decode", "--lib", c.library, path("m.bin")});
        EXPECT_EQ(run.status, 2) << "not a crash: " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.library), std::string::npos) << run.err;
    }
    // Text output names the library it loaded, as JSON does.
    const ToolRun run = tool({"decode", path("m.bin")});
    EXPECT_EQ(run.out.find("library "), 0u) << run.out;
    EXPECT_NE(run.out.find(OTP_LIBRARY_FILE "\n"), std::string::npos);
}

TEST_F(Tool, VersionAndJsonDocumentsCarryTheProjectsVersion) {
    create("m.bin", {});
    const ToolRun version = tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "s5k4h7-otp " OTP_PROJECT_VERSION "\n");
    EXPECT_EQ(parse(tool({"decode", "--json", path("m.bin")}).out)["version"], OTP_PROJECT_VERSION);
    EXPECT_EQ(parse(tool({"pages", "--json", path("m.bin")}).out)["version"], OTP_PROJECT_VERSION);
}

TEST_F(Tool, ANameThatIsNotUtf8StillGivesAValidDocument) {
    const std::string name = path("module-\xff\xfe.bin");
    write_file(name, create("m.bin", {}));
    for (const char* verb : {"decode", "pages"}) {
        SCOPED_TRACE(verb);
        const ToolRun run = tool({verb, "--json", name});
        EXPECT_EQ(run.status, 0) << run.err;
        const nlohmann::json doc = parse(run.out);
        const nlohmann::json& file = std::string(verb) == "decode" ? doc["files"][0] : doc;
        EXPECT_NE(file["file"].get<std::string>().find("module-\xef\xbf\xbd\xef\xbf\xbd.bin"),
                  std::string::npos)
                << "each byte that is not UTF-8 becomes U+FFFD";
        const std::string hex = file["fileBytes"].get<std::string>();
        EXPECT_NE(hex.find("6d6f64756c652dfffe2e62696e"), std::string::npos) << hex;
    }
    EXPECT_EQ(parse(tool({"decode", "--json", path("m.bin")}).out)["files"][0].count("fileBytes"),
              0u)
            << "a UTF-8 name needs no bytes";
}

TEST_F(Tool, RoughEdges) {
    create("good.bin", {});
    // --color alone means always, and leaves the FILE after it alone.
    ToolRun run = tool({"pages", "--color", path("good.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\x1b["), std::string::npos);
    // The hex view counts in hex and fits 100 columns.
    run = tool({"pages", "--color=never", path("good.bin")});
    EXPECT_NE(run.out.find("  p1 0x2a  00 00"), std::string::npos) << run.out;
    std::size_t longest = 0, start = 0;
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
        longest = std::max(longest, end - start);
    EXPECT_LE(longest, 100u);
    // Of a size the library rejects, pages does not say the library chooses.
    write_file(path("long.bin"), read_file(path("good.bin")) + "x");
    run = tool({"pages", path("long.bin")});
    EXPECT_EQ(run.out.find("chooses page"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("In an 850-byte buffer it would choose page 0."), std::string::npos);
    // A flag written by hand on a page without data gives a consistent page, chosen by its flag.
    create("flagged.bin", {"--pages", "none", "--flag", "2=written"});
    const nlohmann::json pages = parse(tool({"pages", "--json", path("flagged.bin")}).out);
    EXPECT_EQ(pages["pages"][2]["checksumMatches"], true);
    EXPECT_EQ(pages["chosenPage"], 2);
    // A ratio too small for its raw field is written, with a warning.
    run = tool({"create", "-o", path("tiny.bin"), "--unit", "0.0001,0.5,1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("warning: --unit: ratio 1 rounds to raw 0"), std::string::npos)
            << run.err;
}

TEST_F(Tool, NoColourOnADumbTerminal) {
    create("m.bin", {});
    const std::string cmd = "env -u NO_COLOR TERM=dumb script -qec \"'" OTP_TOOL_PATH "' pages '" +
                            path("m.bin") + "'\" /dev/null < /dev/null > '" + path("tty.txt") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(read_file(path("tty.txt")).find("\x1b["), std::string::npos);
}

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
            EXPECT_EQ(run.out.find("decode"), std::string::npos) << run.out;
        }
    }
    EXPECT_NE(tool({"pages", "--help"}).out.find("--color[=WHEN]"), std::string::npos)
            << "as the README writes it";
}

}  // namespace
