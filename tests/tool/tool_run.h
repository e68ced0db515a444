// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The one way the tool's tests run s5k4h7-otp: its real command line, in a scratch folder.

#ifndef TESTS_TOOL_TOOL_RUN_H
#define TESTS_TOOL_TOOL_RUN_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tool_run {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string read_fd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// The longest a tool run of a test may take: 60 s, far more than any run here needs in a plain
// build (the longest take a few seconds), so that a hang shows in a minute; OTP_TOOL_RUN_SECONDS
// gives the builds that run many times slower (valgrind, the sanitizers) their own.
inline int tool_run_seconds() {
    const char* set = std::getenv("OTP_TOOL_RUN_SECONDS");
    const long v = set != nullptr ? std::strtol(set, nullptr, 10) : 0;
    return v >= 1 && v <= 3600 ? static_cast<int>(v) : 60;
}
inline const int kToolRunSeconds = tool_run_seconds();

// Runs the tool with `args`, feeding `input` on stdin; stdout and stderr are kept apart. A run
// past `seconds` is killed with everything it started, and says so.
inline ToolRun tool(const std::vector<std::string>& args, const std::string& input = "",
                    int seconds = kToolRunSeconds) {
    // Standard streams closed by whoever started the tests would hand their numbers to the pipes
    // below; hold them with a pipe of their own so the child's dup2 calls mean what they say
    // (a pipe takes the lowest free numbers: its second end is kept only while it fills one too).
    for (int fd = 0; fd <= 2; ++fd) {
        int hold[2];
        if (fcntl(fd, F_GETFD) == -1 && pipe(hold) == 0 && hold[1] > 2) (void)close(hold[1]);
    }
    (void)signal(SIGPIPE, SIG_IGN);  // a run that stops early leaves the rest of `input` unread
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        (void)setpgid(0, 0);  // its own group: a run past the deadline is killed whole
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!args.empty() && args[0] == "--sh") {  // a shell command line, with $TOOL set
            setenv("TOOL", OTP_TOOL_PATH, 1);
            execl("/bin/sh", "sh", "-c", args[1].c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(OTP_TOOL_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(OTP_TOOL_PATH, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The tool reads a path list whole before it writes anything, so writing all first cannot
    // block for good.
    for (std::size_t at = 0; at < input.size();) {
        const ssize_t n = write(in[1], input.data() + at, input.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    close(in[1]);
    // Both pipes as they fill: a child that writes much to one while the other is read to its
    // end would wait for ever.
    ToolRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    // A hung run costs this one test its time, not the whole test's limit: past the deadline
    // the run and everything it started are killed, and the run says so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool late = false;
    for (int open = 2; open > 0;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        const int ready = poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) {
            late = true;
            (void)kill(-pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            fds[i].fd = -1;
            --open;
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (late) {
        run.status = -1;
        run.err += "[the test killed this run after " + std::to_string(seconds) + " s]";
    }
    return run;
}

// A shell command line, with $TOOL set to the tool.
inline ToolRun shell(const std::string& command) {
    return tool({"--sh", command});
}

inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::string read_file(const std::string& path) {
    std::string bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    (void)std::fclose(file);
    return bytes;
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> dir_entries(const std::string& dir) {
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

inline nlohmann::json parse(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
}

// The CSV as Python's csv module reads it: a real parser, not one shaped like our writer.
inline std::vector<std::vector<std::string>> read_csv(const std::string& file) {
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

}  // namespace tool_run

#endif  // TESTS_TOOL_TOOL_RUN_H
