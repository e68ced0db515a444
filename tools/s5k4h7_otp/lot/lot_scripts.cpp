// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The python3 scripts a lot runs (the picture, the comparison with earlier lots): where they are,
// and how they run.

#include "lot/lot_scripts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {

namespace {

// Runs `python` on the script with `fds` on the descriptors 3, 4, ... and its stdout and stderr
// into `outFd` and `errFd`. Returns the wait status, or -1 when interrupted (the child and what
// it started killed and reaped).
int run_python(const char* python, const std::string& script, const std::vector<std::string>& args,
               const std::vector<int>& fds, int outFd, int errFd, bool ownGroup) {
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return 127 << 8;
    if (pid == 0) {
        // A group of its own, killed whole on an interrupt: nothing it started outlives the run.
        if (ownGroup) (void)setpgid(0, 0);
        (void)signal(SIGINT, SIG_DFL);
        (void)signal(SIGTERM, SIG_DFL);
        (void)signal(SIGPIPE, SIG_DFL);
        // Copies above the numbers they go to first (one of them may already hold such a
        // number), then dup2, which leaves the new descriptors open across exec; every other
        // one is close-on-exec.
        std::vector<int> copies(fds.size());
        std::transform(fds.begin(), fds.end(), copies.begin(),
                       [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); });
        const int out = fcntl(outFd, F_DUPFD_CLOEXEC, 10), err = fcntl(errFd, F_DUPFD_CLOEXEC, 10);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(126);
        for (std::size_t i = 0; i < copies.size(); ++i) {
            const int to = kDataFd + static_cast<int>(i);
            if (copies[i] < 0 || dup2(copies[i], to) < 0) _exit(126);
            (void)lseek(to, 0, SEEK_SET);
        }
        std::vector<char*> argv = {const_cast<char*>(python), const_cast<char*>(script.c_str())};
        argv.reserve(args.size() + 3);
        std::transform(args.begin(), args.end(), std::back_inserter(argv),
                       [](const std::string& a) { return const_cast<char*>(a.c_str()); });
        argv.push_back(nullptr);
        execvp(python, argv.data());
        _exit(127);
    }
    if (ownGroup) (void)setpgid(pid, pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127 << 8;
        if (g_interrupted) {
            kill_and_reap(pid);
            return -1;
        }
    }
    return g_interrupted ? -1 : status;
}

}  // namespace

int run_script(const std::string& script, const std::vector<std::string>& args,
               const std::vector<int>& fds, int outFd, int errFd,
               const std::vector<int>& emptiedOnRetry, bool ownGroup) {
    int status = 0;
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        status = run_python(python, script, args, fds, outFd, errFd, ownGroup);
        const bool tryNext = status >= 0 && WIFEXITED(status) &&
                             (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127);
        if (!tryNext) break;
        // The first one may have written part of its output before it gave up.
        for (int fd : emptiedOnRetry) {
            (void)ftruncate(fd, 0);
            (void)lseek(fd, 0, SEEK_SET);
        }
    }
    return status;
}

std::string read_back(int fd) {
    std::string text;
    char buffer[4096];
    (void)lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

std::string last_line(int fd) {
    std::string text = read_back(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::string script_path(const std::string& name) {
    return beside_or_installed(name, "share/s5k4h7-otp");
}

}  // namespace s5k4h7_otp
