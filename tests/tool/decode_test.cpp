// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// s5k4h7-otp decode: the plug-in as the camera host drives it, every dump form through its real
// command line, broken plug-ins.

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

class Decode : public Tool {};

TEST_F(Decode, DecodeShowsTheOneTimeChoiceAcrossFiles) {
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

TEST_F(Decode, DecodeReportsRejectedSizesAndOtherLibraries) {
    create("good.bin", {});
    write_file(path("short.bin"), read_file(path("good.bin")).substr(0, 849));
    write_file(path("empty.bin"), "");
    // An empty file is no image and is refused by name; read as raw on purpose, it is still a
    // buffer, which the library refuses by its size.
    ToolRun empty = tool({"decode", path("empty.bin")});
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("empty.bin: an empty file"), std::string::npos) << empty.err;
    empty = tool({"decode", path("empty.bin"), "--format", "raw"});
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

TEST_F(Decode, EveryDumpFormDecodesToExactlyTheBytesItHolds) {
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
            {"objcopy -O ihex", "objcopy -I binary -O ihex \"$1\" \"$1.out\" && cat \"$1.out\"",
             true},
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
            // What the dump was read as: hex of any form, or base64.
            EXPECT_EQ(got["files"][0]["format"],
                      got["files"][0]["dump_form"] == "base64" ? "base64" : "hex")
                    << run.err;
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

TEST_F(Decode, ABrokenPluginIsNamedNotCrashedOn) {
    create("m.bin", {});
    // An ELF header of a 32-bit ARM library, all the tool needs to see to tell it apart.
    std::string arm(52, '\0');
    arm.replace(0, 7,
                "\x7f"
                "ELF\x01\x01\x01");
    arm[18] = 40;  // EM_ARM
    write_file(path("arm.so"), arm);
    // And of a 64-bit one (AArch64).
    std::string arm64(64, '\0');
    arm64.replace(0, 7,
                  "\x7f"
                  "ELF\x02\x01\x01");
    arm64[18] = static_cast<char>(183);  // EM_AARCH64
    write_file(path("arm64.so"), arm64);
    struct Case {
        std::string library;
        std::string message;
    };
    const Case cases[] = {
            {OTP_PLUGIN_WITHOUT_ROUTINE, "its GetEEPROMLibraryAPIs left formatWbData unset"},
            {OTP_PLUGIN_WITHOUT_ENTRY, "no symbol GetEEPROMLibraryAPIs"},
            {path("arm.so"),
             "a 32-bit ARM library, and this tool is built for this machine; run the tool's "
             "armhf build under qemu-arm instead: qemu-arm -L /usr/arm-linux-gnueabihf "
             "build/armhf/s5k4h7-otp decode --lib"},
            {path("arm64.so"),
             "a 64-bit ARM (AArch64) library, and this tool is built for this machine; run the "
             "tool's aarch64 build under qemu-aarch64 instead: qemu-aarch64 -L "
             "/usr/aarch64-linux-gnu build/aarch64/s5k4h7-otp decode --lib"},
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

}  // namespace

namespace {

using namespace tool_run;  // NOLINT(google-build-using-namespace)

class DecodeStreams : public Tool {};

// A FIFO is read as its bytes come (process substitution, a pipe from a bench script); one that
// no process writes is given up after a bounded wait with one line, never a hang.
TEST_F(DecodeStreams, AFifoIsReadAsItComesOrGivenUpWithOneLine) {
    create("m.bin", {});
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ToolRun run = tool({"--sh", "xxd " + shell_quote(path("m.bin")) + " > " +
                                        shell_quote(path("fifo")) + " & \"$TOOL\" decode " +
                                        shell_quote(path("fifo")) + "; s=$?; wait; exit $s"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("record filled"), std::string::npos) << run.out;
    // The quiet period set short, as a test may: the wait is bounded by it, not by ten seconds.
    for (const char* verb : {"decode", "pages"}) {
        SCOPED_TRACE(verb);
        run = tool({"--sh", std::string("OTP_TOOL_QUIET_SECONDS=1 \"$TOOL\" ") + verb + " " +
                                    shell_quote(path("fifo"))});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("a FIFO that gave nothing for 1 s"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

}  // namespace
