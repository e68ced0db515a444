// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// s5k4h7-otp create: images from options, and its refusal to damage files.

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

// Adds nothing to Tool; it only gives the tests below a suite name of their own.
class Create : public Tool {};

TEST_F(Create, CreateRefusesBadValuesAndWritesNothing) {
    // The message is a fragment searched for in the error output, so it need not be the whole
    // line.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Several values sit one past their limit: 0x1000000 is 16777216, 0x100 is 256, and 65536 is
    // one more than 16 bits hold. The expected messages repeat the value as it was typed, so the
    // hex ones stay hex.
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
    // The check inside the loop knows only out.bin; an empty directory rules out leftovers under
    // any other name, from all the cases together.
    EXPECT_TRUE(dir_entries(dir_).empty()) << "a temporary file was left behind";
}

TEST_F(Create, CreateNeverOverwritesWithoutForce) {
    const std::string first = create("m.bin", {"--mid", "1"});
    ToolRun run = tool({"create", "-o", path("m.bin"), "--mid", "2"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("m.bin: already exists (use --force to overwrite it)"),
              std::string::npos);
    EXPECT_EQ(read_file(path("m.bin")), first);

    run = tool({"create", "-o", path("m.bin"), "--mid", "2", "--force"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The --mid value is byte 1 of the image. The cast matters where char is signed: a byte of
    // 0x80 or more would otherwise compare as a huge unsigned number.
    EXPECT_EQ(static_cast<unsigned char>(read_file(path("m.bin"))[1]), 2u);
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"m.bin"});

    run = tool({"create", "-o", path("no/such/dir/m.bin")});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("no/such/dir/m.bin: cannot create a file beside it"), std::string::npos);
}

TEST_F(Create, CreateFlagsAndChecksumsReachTheLibraryAsAsked) {
    // Page 0 burned with 0xC0, page 1 with a wrong checksum, page 2 good: page 2 is chosen.
    create("m.bin", {"--pages", "0,1,2", "--flag", "0=0xc0", "--bad-checksum", "1"});
    const nlohmann::json pages = parse(tool({"pages", "--json", path("m.bin")}).out);
    EXPECT_EQ(pages["pages"][0]["flag"], 0xc0);
    // The flag is not part of the checksum, so page 0 still sums correctly and is turned down for
    // its flag alone.
    EXPECT_EQ(pages["pages"][0]["checksum_matches"], true);
    EXPECT_EQ(pages["pages"][1]["checksum_matches"], false);
    EXPECT_EQ(pages["chosen_page"], 2);
    // 0xc0 is 0x80 + 0x40, so it contains the bit of the valid flag. Testing that bit alone would
    // accept the page; the whole byte has to equal 0x40.
    EXPECT_NE(pages["pages"][0]["verdict"].get<std::string>().find("flag 0xc0 is not 0x40"),
              std::string::npos);

    const ToolRun run = tool({"decode", "--json", path("m.bin")});
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json doc = parse(run.out);
    // A result of 0 from find means that the first log message begins with this text, not merely
    // contains it.
    EXPECT_EQ(doc["files"][0]["log"][0]["message"].get<std::string>().find("checksum_otp:"), 0u);

    // A byte is decimal or 0x hex, never octal: a leading zero is a zero.
    for (const auto& [text, byte] : {std::pair<const char*, int>{"010", 10}, {"0x10", 0x10}}) {
        SCOPED_TRACE(text);
        // The text is also the file name, so the two images do not collide. Read as octal, 010
        // would give 8 instead of 10.
        const std::string image = create(std::string(text) + ".bin", {"--mid", text});
        ASSERT_GT(image.size(), 1u);
        EXPECT_EQ(static_cast<unsigned char>(image[1]), byte);
    }
    // doc still holds the decode of m.bin from before the loop, not of the images made in it.
    EXPECT_EQ(doc["files"][0]["log"].size(), 9u);  // three pages examined
}

TEST_F(Create, ForceReplacesARegularFileOnlyAndKeepsItsMode) {
    const std::string first = create("m.bin", {"--mid", "1"});
    ASSERT_EQ(chmod(path("m.bin").c_str(), 0600), 0);
    ToolRun run = tool({"create", "-o", path("m.bin"), "--mid", "2", "--force"});
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(stat(path("m.bin").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions with the setuid,
    // setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a replaced file keeps its mode";

    // The umask is set in the child shell, so the test process keeps its own. A file asked for
    // with 0666 loses the 027 bits and ends up as 0640.
    run = shell("umask 027 && \"$TOOL\" create -o '" + path("new.bin") + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(stat(path("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a new file honours the umask";

    ASSERT_EQ(symlink(path("m.bin").c_str(), path("link.bin").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    // Taken after the forced overwrite, so it is the image with --mid 2; a write through link.bin
    // would change it.
    const std::string before = read_file(path("m.bin"));
    // A device node of this test's own, never the system's: a mistake must not replace it.
    std::vector<std::pair<std::string, std::string>> targets = {
            {path("link.bin"), "a symbolic link"},
            {path("fifo"), "a FIFO"},
            {path("folder"), "a directory"}};
    // The names are in sorted order, and "null" sorts after "new.bin", so appending it below keeps
    // the list comparable.
    std::vector<std::string> left = {"fifo", "folder", "link.bin", "m.bin", "new.bin"};
    // Making a device node needs privilege. Where mknod fails, the device case is left out and the
    // other targets are still tested.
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
    // This stat fails when no node was made, and also if the tool had removed it; the second case
    // is caught by the directory listing below.
    if (stat(path("null").c_str(), &node) == 0) {
        EXPECT_TRUE(S_ISCHR(node.st_mode)) << "the node is still a device";
    }
    EXPECT_EQ(read_file(path("m.bin")), before) << "the symlink's target was not written";
    EXPECT_EQ(dir_entries(dir_), left) << "a temporary file was left behind";
}

TEST_F(Create, CreateWritesTheImageToStandardOutputButNotToATerminal) {
    const std::string file = create("m.bin", {"--mid", "0x2a"});
    write_file(path("empty"), "");  // script's input: nothing typed
    ToolRun run = tool({"create", "-o", "-", "--mid", "0x2a"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, file);
    // A bare name, looked up in the working directory, where a tool taking "-" for a file name
    // would have put its output.
    EXPECT_FALSE(exists("-"));
    // script gives the tool a pseudo-terminal as its standard output, and -e passes the tool's
    // exit status on. The typescript file takes its transcript, while tty.txt collects what the
    // terminal showed.
    const std::string cmd = "script -qec \"'" OTP_TOOL_PATH "' create -o -\" '" +
                            path("typescript") + "' < '" + path("empty") + "' > '" +
                            path("tty.txt") + "'";
    // A non-zero status would also come from a missing script program, so the message is checked
    // as well.
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_NE(read_file(path("tty.txt")).find("standard output is a terminal"), std::string::npos);
}

// An option that changes nothing, or less than it says, is written with a warning that names
// it; the image is written all the same.
TEST_F(Create, AnOptionWithoutItsEffectIsWrittenWithAWarning) {
    struct Case {
        std::vector<std::string> options;
        const char* warning;  // nullptr: none
    };
    // 65535 steps cover ratios up to 64.0615, about 0.001 each, so 0.0001 is a tenth of a step and
    // rounds to 0. In the fifth case --flag names page 1, which counts as writing it although
    // --pages does not list it, so no warning is due.
    const std::vector<Case> cases = {
            {{"--unit", "0.0001,0.5,1"},
             "warning: --unit: R/G rounds to raw 0, which the library decodes as 0.0\n"},
            {{"--unit", "0.5,1,0.0001"}, "warning: --unit: Gr/Gb rounds to raw 0"},
            {{"--pages", "0,0"}, "warning: --pages: page 0 is listed twice; it is written once\n"},
            {{"--pages", "0", "--bad-checksum", "1"},
             "warning: --bad-checksum 1: page 1 is not written (see --pages), so this has no "
             "effect\n"},
            {{"--pages", "0", "--flag", "1=0x40", "--bad-checksum", "1"}, nullptr},
            {{"--pages", "0,1", "--bad-checksum", "1"}, nullptr},
    };
    for (const Case& c : cases) {
        // Every case writes the same m.bin, so without --force the second one would be refused.
        std::vector<std::string> args = {"create", "-o", path("m.bin"), "--force"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The first four arguments are fixed, so 4 and 5 are the case's first option and its
        // value; each case must therefore have at least two entries.
        SCOPED_TRACE(args[4] + " " + args[5]);
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(path("m.bin")).size(), 850u);
        // With no warning expected the error output must be entirely empty, so an unrelated
        // warning fails the case too.
        if (c.warning == nullptr)
            EXPECT_EQ(run.err, "");
        else
            EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
    }
}
}  // namespace
