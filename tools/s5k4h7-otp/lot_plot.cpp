// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's picture, drawn by matplotlib through the script installed beside the tool.

#include "lot_plot.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace otp_tool {
namespace {

// Keeps the library path up to and including its last '/', so "/opt/x/lib.so" gives
// "/opt/x/lot_plot.py". With no '/', rfind's npos plus 1 wraps to 0 and the bare script name
// remains.
std::string plot_script_path() {
    const std::string lib = default_library_path();
    return lib.substr(0, lib.rfind('/') + 1) + "lot_plot.py";
}

// Runs `python` on the script; its stderr goes to `errFd`.
int run_python(const char* python, const std::string& script, const std::string& data,
               const std::string& out, int errFd, pid_t& pid) {
    (void)std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
        (void)dup2(errFd, STDERR_FILENO);
        execlp(python, python, script.c_str(), data.c_str(), out.c_str(),
               static_cast<char*>(nullptr));
        // Reached only when execlp fails. draw_lot takes 127 as a reason to try the next
        // interpreter, and _exit keeps the child from running the parent's exit handlers.
        _exit(127);
    }
    int status = 0;
    // A failed fork leaves status at 0, which reads as a normal exit, so callers must test pid as
    // well.
    if (pid > 0) (void)waitpid(pid, &status, 0);
    return status;
}

// Rewinds first, because the children share this descriptor's offset and leave it at the end of
// what they wrote. A Python traceback ends with the exception itself, so its last line is the
// useful one.
std::string last_line(int fd) {
    std::string text;
    char buffer[4096];
    (void)lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

// Hands the script a temporary JSON file, the summary plus one point per module, and judges the
// result by the exit status alone. `error` is set on every false return.
bool draw_lot(const Summary& s, const nlohmann::json& doc, const std::string& out,
              std::string& error) {
    const std::string script = plot_script_path();
    if (access(script.c_str(), R_OK) != 0) {
        error = "--plot: " + script + " is missing (it is installed beside the tool)";
        return false;
    }
    char dataPath[] = "/tmp/s5k4h7-otp-plot.XXXXXX";
    const int fd = mkstemp(dataPath);
    if (fd < 0) {
        error = std::string("--plot: ") + std::strerror(errno);
        return false;
    }
    nlohmann::json data = doc;
    data["points"] = nlohmann::json::array();
    // The three unit() series run parallel to outlier(): index i in each is the same point,
    // written as three values and a 0 or 1 flag.
    for (std::size_t i = 0; i < s.outlier().size(); ++i)
        data["points"].push_back(
                {s.unit()[0][i], s.unit()[1][i], s.unit()[2][i], s.outlier()[i] ? 1 : 0});
    // Invalid UTF-8 is replaced here; the default handler would throw.
    const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    (void)close(fd);
    if (!wrote) {
        (void)unlink(dataPath);
        error = std::string("--plot: ") + std::strerror(errno);
        return false;
    }
    // Without a temporary file the script's messages go straight to the tool's stderr, and no
    // cause can be quoted below.
    FILE* err = std::tmpfile();
    const int errFd = err != nullptr ? fileno(err) : STDERR_FILENO;
    // The python3 on PATH first; where it has no matplotlib (exit 3: a virtual environment, a
    // pyenv), the system's own, which Debian's python3-matplotlib serves.
    int status = 0;
    pid_t pid = -1;
    for (const char* python : {"python3", "/usr/bin/python3"}) {
        status = run_python(python, script, dataPath, out, errFd, pid);
        const bool tryNext = pid > 0 && WIFEXITED(status) &&
                             (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 127);
        if (!tryNext) break;
    }
    (void)unlink(dataPath);
    const bool ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        const std::string cause = err != nullptr ? last_line(errFd) : "";
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
            error = "--plot: python3 with matplotlib is needed (Debian's python3-matplotlib)";
        else
            error = "--plot: " + printable(out, 200) + ": " +
                    (cause.empty() ? std::string("drawing failed") : printable(cause, 300));
    }
    // Also closes errFd, so last_line has to run before this.
    if (err != nullptr) (void)std::fclose(err);
    return ok;
}

}  // namespace otp_tool
