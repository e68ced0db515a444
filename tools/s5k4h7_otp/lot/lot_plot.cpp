// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's picture, drawn by matplotlib through the script installed beside the tool.

#include "lot/lot_plot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// The descriptors the script finds its data and its picture on.
constexpr int kDataFd = 3;
constexpr int kPictureFd = 4;

// Runs `python` on the script with `fds` on the descriptors 3, 4, ... and its stdout and stderr
// into `outFd` and `errFd`. Returns the wait status, or -1 when interrupted (the child and what
// it started killed and reaped).
int run_python(const char* python, const std::string& script, const std::vector<std::string>& args,
               const std::vector<int>& fds, int outFd, int errFd) {
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return 127 << 8;
    if (pid == 0) {
        // A group of its own, killed whole on an interrupt: nothing it started outlives the run.
        (void)setpgid(0, 0);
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
    (void)setpgid(pid, pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127 << 8;
        if (g_interrupted) {
            (void)kill(-pid, SIGKILL);
            (void)kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
    }
    return g_interrupted ? -1 : status;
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

// The document on one line, then 13 bytes per accepted module: its three unit ratios as
// little-endian floats and its outlier byte. A tenth of the size of the points as JSON, and the
// summary's copy is freed as it is written.
bool write_data(int fd, Summary& s, const nlohmann::json& doc) {
    std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    bool ok = write_all(fd, text.data(), text.size());
    const std::size_t n = s.outlier().size();
    std::string chunk;
    for (std::size_t i = 0; ok && i < n; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            const float v = s.unit()[k][i];
            chunk.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
        chunk += static_cast<char>(s.outlier()[i] ? 1 : 0);
        if (chunk.size() >= (1u << 16) || i + 1 == n) {
            ok = write_all(fd, chunk.data(), chunk.size());
            chunk.clear();
        }
    }
    s.release_points();
    return ok;
}

}  // namespace

std::string script_path(const std::string& name) {
    const std::string beside = tool_folder() + "/" + name;
    const std::string installed = tool_folder() + "/../share/s5k4h7-otp/" + name;
    return access(beside.c_str(), R_OK) != 0 && access(installed.c_str(), R_OK) == 0 ? installed
                                                                                     : beside;
}

bool compare_lots(int rows, const std::vector<std::string>& against, std::optional<double> maxShift,
                  std::optional<double> maxYieldDrop, nlohmann::json& result, std::string& error) {
    const std::string script = script_path("lot_compare.py");
    if (access(script.c_str(), R_OK) != 0) {
        error = "--against: " + script + " is missing (it is installed beside the tool)";
        return false;
    }
    std::vector<std::string> args;
    const auto share = [](double v) {
        char text[40];
        (void)std::snprintf(text, sizeof text, "%.17g", v);
        return std::string(text);
    };
    if (maxShift) args.insert(args.end(), {"--max-shift", share(*maxShift)});
    if (maxYieldDrop) args.insert(args.end(), {"--max-yield-drop", share(*maxYieldDrop)});
    // After "--", no path can be taken for an option.
    args.insert(args.end(), {"--", "/dev/fd/" + std::to_string(kDataFd)});
    args.insert(args.end(), against.begin(), against.end());
    const int out = scratch_file(), err = scratch_file();
    if (out < 0 || err < 0) {
        error = std::string("--against: ") + std::strerror(errno);
        return false;
    }
    int status = 0;
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        (void)ftruncate(out, 0);
        status = run_python(python, script, args, {rows}, out, err);
        if (!(status >= 0 && WIFEXITED(status) &&
              (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127)))
            break;
    }
    bool ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok) {
        result = nlohmann::json::parse(read_back(out), nullptr, false);
        ok = !result.is_discarded();
        if (!ok) error = "--against: the comparison's document did not parse";
    } else if (status < 0) {
        error = "--against: interrupted";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        error = "--against: python3 with SciPy is needed (Debian's python3-scipy)";
    } else {
        const std::string cause = last_line(err);
        error = "--against: " +
                (cause.empty() ? std::string("the comparison failed") : printable(cause, 300));
    }
    (void)close(out);
    (void)close(err);
    return ok;
}

bool draw_lot(Summary& s, const nlohmann::json& doc, const std::string& out,
              const std::vector<std::string>& against, std::string& error) {
    const std::string script = script_path("lot_plot.py");
    if (access(script.c_str(), R_OK) != 0) {
        error = "--plot: " + script + " is missing (it is installed beside the tool)";
        return false;
    }
    const std::string kind = out.substr(out.size() - 3);
    OutputFile picture;
    if (!picture.open(out, error)) {
        error = "--plot: " + error;
        return false;
    }
    const int data = scratch_file();
    if (data < 0 || !write_data(data, s, doc)) {
        error = std::string("--plot: cannot write its data in TMPDIR: ") + std::strerror(errno);
        if (data >= 0) (void)close(data);
        return false;
    }
    const int err = scratch_file();
    const int errFd = err >= 0 ? err : STDERR_FILENO;
    // The python3 on PATH first; where it has no matplotlib (exit 3: a virtual environment, a
    // pyenv), the system's own, which Debian's python3-matplotlib serves.
    int status = 0;
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        std::vector<std::string> args = {std::to_string(kDataFd), std::to_string(kPictureFd), kind};
        args.insert(args.end(), against.begin(), against.end());
        status = run_python(python, script, args, {data, picture.fd()}, STDOUT_FILENO, errFd);
        const bool tryNext = status >= 0 && WIFEXITED(status) &&
                             (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127);
        if (!tryNext) break;
        // The first one may have written part of a picture before it gave up.
        (void)ftruncate(picture.fd(), 0);
        (void)lseek(picture.fd(), 0, SEEK_SET);
    }
    (void)close(data);
    bool ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (status < 0) {
        error = "--plot: interrupted; the picture was not written";
    } else if (!ok) {
        const std::string cause = err >= 0 ? last_line(errFd) : "";
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
            error = "--plot: python3 with matplotlib is needed (Debian's python3-matplotlib)";
        else
            error = "--plot: " + printable(out, 200) + ": " +
                    (cause.empty() ? std::string("drawing failed") : printable(cause, 300));
    }
    if (err >= 0) (void)close(err);
    if (!ok) {
        picture.discard();
        return false;
    }
    (void)lseek(picture.fd(), 0, SEEK_END);
    if (!picture.commit(error)) {
        error = "--plot: " + error;
        return false;
    }
    return true;
}

}  // namespace s5k4h7_otp
