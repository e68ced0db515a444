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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "otp_image.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_fd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Runs the tool with `args`, feeding `input` on stdin; stdout and stderr are kept apart.
ToolRun tool(const std::vector<std::string>& args, const std::string& input = "") {
    // Standard streams closed by whoever started the tests would hand their numbers to the pipes
    // below; hold them with /dev/null so the child's dup2 calls mean what they say.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1) (void)open("/dev/null", O_RDWR);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<char*> argv{const_cast<char*>(OTP_TOOL_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(OTP_TOOL_PATH, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Inputs here are small, well under a pipe's buffer, so writing all first cannot block.
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    ToolRun run;
    run.out = read_fd(out[0]);
    run.err = read_fd(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string read_file(const std::string& path) {
    std::string bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    (void)std::fclose(file);
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (d != nullptr) {
        const dirent* entry = readdir(d);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (d != nullptr) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class Tool : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/s5k4h7-otp-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // create, asserting success, and the bytes it wrote.
    std::string create(const std::string& name, std::vector<std::string> options) {
        options.insert(options.begin(), {"create", "-o", path(name)});
        const ToolRun run = tool(options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        return read_file(path(name));
    }

    std::string dir_;
};

nlohmann::json parse(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
}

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
    const otp::ImageReport report = otp::analyse(data);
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

TEST_F(Tool, HexDumpsDecodeLikeTheRawImage) {
    const std::string raw = create("good.bin", {});
    std::string xxd, spaced;
    char hex[8];
    for (std::size_t i = 0; i < raw.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(raw[i]));
        xxd += hex;
        if (i % 30 == 29 || i + 1 == raw.size()) xxd += "\n";  // xxd -p: 30 bytes a line
        spaced += std::string("0x") + hex + (i % 8 == 7 ? "\n" : " ");
    }
    // od without -v folds the zeros after the page data into one '*' line: restored, since the
    // run is what the dump lacks of 850 bytes.
    ASSERT_EQ(std::system(("od -An -tx1 '" + path("good.bin") + "' > '" + path("od-star.txt") + "'")
                                  .c_str()),
              0);
    ASSERT_NE(read_file(path("od-star.txt")).find("*\n"), std::string::npos);
    write_file(path("xxd.txt"), xxd);
    write_file(path("spaced.txt"), spaced);
    ASSERT_EQ(std::system(("od -An -v -tx1 '" + path("good.bin") + "' > '" + path("od.txt") + "'")
                                  .c_str()),
              0);

    const nlohmann::json want = parse(tool({"decode", "--json", path("good.bin")}).out);
    for (const char* name : {"xxd.txt", "spaced.txt", "od.txt", "od-star.txt"}) {
        SCOPED_TRACE(name);
        const ToolRun run = tool({"decode", "--json", path(name)});
        EXPECT_EQ(run.status, 0) << run.err;
        const nlohmann::json got = parse(run.out);
        EXPECT_EQ(got["files"][0]["format"], "hex");
        EXPECT_EQ(got["files"][0]["size"], 850);
        EXPECT_EQ(got["files"][0]["record"], want["files"][0]["record"]);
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
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of the one line on stderr
    };
    const std::vector<Case> cases = {
            {{"decode", path("missing.bin")}, "missing.bin: No such file or directory"},
            {{"decode", path("folder")}, "folder: Is a directory"},
            {{"decode", path("typo.txt")}, "typo.txt:3: not a hex byte: 'zz'"},
            {{"decode", path("long.txt")}, "long.txt:1: not a hex byte: '0x123'"},
            {{"pages", path("od-stars.txt")}, "od-stars.txt:8: '*' stands for repeated lines"},
            {{"decode", "--bogus", path("good.bin")}, "--bogus"},
            {{"decode"}, "FILE is required"},
            {{"decode", "-", "-"}, "standard input ('-') can be read only once"},
            {{"decode", "--format", "octal", path("good.bin")}, "octal"},
            {{"pages", "--color", "sometimes", path("good.bin")}, "sometimes"},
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
    EXPECT_NE(on_terminal("env -u NO_COLOR").find("\x1b["), std::string::npos);
    EXPECT_EQ(on_terminal("NO_COLOR=1").find("\x1b["), std::string::npos);
    EXPECT_NE(on_terminal("NO_COLOR=").find("\x1b["), std::string::npos) << "empty means unset";
}

TEST(ToolHelp, EveryVerbHasHelp) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"--help"}, {"decode", "--help"}, {"pages", "--help"}, {"create", "--help"}}) {
        SCOPED_TRACE(args[0]);
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("Usage: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Exit status:"), std::string::npos);
    }
}

}  // namespace
