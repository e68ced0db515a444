// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// s5k4h7-otp pages: the three pages explained, the hex view and its colours.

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

// Runs the tool's pages verb as a child process on small images and checks its exit status, text,
// JSON and colour codes. Each test first has create write an image into the scratch folder that
// Tool makes for that test alone, may derive a damaged copy from it, and then searches what the
// run printed. A run through tool() writes to a pipe, so the tests of colour on a terminal go
// through script(1) and read the captured screen back from a file. The fixture adds nothing to
// Tool but a suite name.
class Pages : public Tool {};

TEST_F(Pages, PagesAnalysesWrongSizesWhenThePagesAreThere) {
    const std::string good = create("good.bin", {});
    write_file(path("long.bin"), good + "x");
    // Page 1 starts at 0x2a, so a page takes 42 bytes and three end at 126: with 125 the last page
    // lacks one byte and there is nothing complete to analyse.
    write_file(path("tiny.bin"), good.substr(0, 125));

    ToolRun run = tool({"pages", "--json", path("long.bin")});
    // A size the library refuses is a finding in the report, not a failure of the run, hence
    // status 0 beside size_accepted false.
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json doc = parse(run.out);
    EXPECT_EQ(doc["size_accepted"], false);
    EXPECT_NE(doc["size_verdict"].get<std::string>().find("Invalid buffer size 851. Expected 850."),
              std::string::npos);
    EXPECT_EQ(doc["chosen_page"], 0);

    run = tool({"pages", path("tiny.bin")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("tiny.bin: 125 bytes, too short"), std::string::npos) << run.err;
}

TEST_F(Pages, PagesMarksTheFailingBytes) {
    // Page 0 is written but its stored checksum is made wrong, 0xd5 against 0xd4, so the choice
    // has to move on to page 1.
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
    // The codes must wrap exactly the two digits d5, the stored checksum, and reset right after
    // them.
    EXPECT_NE(color.out.find("\x1b[1;41;97md5\x1b[0m"), std::string::npos)
            << "the bad checksum byte is shown in red";
    // Not a terminal: auto means no colour.
    EXPECT_EQ(tool({"pages", path("m.bin")}).out.find("\x1b["), std::string::npos);
}

TEST_F(Pages, ColourOnATerminalUnlessNoColorIsSet) {
    create("m.bin", {});
    write_file(path("empty"), "");  // script's input: nothing typed
    // script(1) gives the tool a terminal for its standard output.
    const auto on_terminal = [&](const std::string& env) {
        // With -e script returns the tool's own exit status, so the check of system() covers the
        // tool too. The inner single quotes guard the paths in the shell that script starts, the
        // outer ones those in the shell of system().
        const std::string cmd = env + " script -qec \"'" OTP_TOOL_PATH "' pages '" + path("m.bin") +
                                "'\" '" + path("typescript") + "' < '" + path("empty") + "' > '" +
                                path("tty.txt") + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return read_file(path("tty.txt"));
    };
    // env -u drops a NO_COLOR inherited from whoever runs the tests, which would otherwise turn
    // the colour off here.
    EXPECT_NE(on_terminal("env -u NO_COLOR TERM=xterm").find("\x1b["), std::string::npos);
    EXPECT_EQ(on_terminal("NO_COLOR=1 TERM=xterm").find("\x1b["), std::string::npos);
    EXPECT_NE(on_terminal("NO_COLOR= TERM=xterm").find("\x1b["), std::string::npos)
            << "empty means unset";
}

TEST_F(Pages, NoColourOnADumbTerminal) {
    create("m.bin", {});
    write_file(path("empty"), "");
    // NO_COLOR is removed so that TERM=dumb alone can account for the missing colour.
    const std::string cmd = "env -u NO_COLOR TERM=dumb script -qec \"'" OTP_TOOL_PATH "' pages '" +
                            path("m.bin") + "'\" '" + path("typescript") + "' < '" + path("empty") +
                            "' > '" + path("tty.txt") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(read_file(path("tty.txt")).find("\x1b["), std::string::npos);
}

TEST_F(Pages, TheColourFlagLeavesTheFileAfterItAlone) {
    create("good.bin", {});
    // --color alone means always, and leaves the FILE after it alone.
    const ToolRun run = tool({"pages", "--color", path("good.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
    // Output goes to a pipe, where auto gives no colour, so an escape code here proves that the
    // bare flag meant always.
    EXPECT_NE(run.out.find("\x1b["), std::string::npos);
}

TEST_F(Pages, TheHexViewCountsInHexAndFitsAHundredColumns) {
    create("good.bin", {});
    const ToolRun run = tool({"pages", "--color=never", path("good.bin")});
    // The row label is the offset in hex: page 1 begins at byte 42, shown as 0x2a.
    EXPECT_NE(run.out.find("  p1 0x2a  00 00"), std::string::npos) << run.out;
    std::size_t longest = 0, start = 0;
    // Measures each line without its newline; text after the last newline is not measured. Colour
    // is off above because escape codes would add to the length without taking up columns.
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
        longest = std::max(longest, end - start);
    EXPECT_LE(longest, 100u);
}

TEST_F(Pages, OfASizeTheLibraryRejectsItSaysWhatItWouldChoose) {
    create("good.bin", {});
    write_file(path("long.bin"), read_file(path("good.bin")) + "x");
    const ToolRun run = tool({"pages", path("long.bin")});
    // The plain statement must be absent, since the library makes no choice for 851 bytes; only
    // the conditional wording may appear.
    EXPECT_EQ(run.out.find("chooses page"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("In an 850-byte buffer it would choose page 0."), std::string::npos);
}

TEST_F(Pages, AFlagWrittenByHandGivesAPageChosenByItsFlag) {
    // No page is burned and only the flag of page 2 is set, so the choice must pass over pages 0
    // and 1 to reach it.
    create("flagged.bin", {"--pages", "none", "--flag", "2=written"});
    const nlohmann::json pages = parse(tool({"pages", "--json", path("flagged.bin")}).out);
    EXPECT_EQ(pages["pages"][2]["checksum_matches"], true);
    EXPECT_EQ(pages["chosen_page"], 2);
}
}  // namespace
