// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's picture, drawn by matplotlib through the script installed beside the tool.

#include "lot/lot_plot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <tuple>
#include <vector>

#include "lot/lot_scripts.h"
#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// The document on one line, then 14 bytes per accepted module: its three unit ratios as
// little-endian floats, its outlier byte and its golden line's (its place among the document's
// golden_ratios, or their count for a line not named there). A tenth of the size of the points
// as JSON, and the summary's copy is freed as it is written.
bool write_data(int fd, Summary& s, const nlohmann::json& doc) {
    std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    bool ok = write_all(fd, text.data(), text.size());
    const std::vector<std::uint32_t> lines = s.named_lines();
    const std::size_t n = s.outlier().size();
    std::string chunk;
    for (std::size_t i = 0; ok && i < n; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            const float v = s.unit()[k][i];
            chunk.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
        chunk += static_cast<char>(s.outlier()[i] ? 1 : 0);
        chunk += static_cast<char>(lines[i]);  // at most Summary::kNamedGolden
        if (chunk.size() >= (1u << 16) || i + 1 == n) {
            ok = write_all(fd, chunk.data(), chunk.size());
            chunk.clear();
        }
    }
    s.release_points();
    return ok;
}

}  // namespace

void LotPicture::start(const std::string& picture, const std::string& report,
                       const std::vector<std::string>& against) {
    out_ = picture.empty() ? report : picture;
    what_ = picture.empty() ? "--report" : report.empty() ? "--plot" : "--plot and --report";
    const std::string script = script_path("lot_plot.py");
    if (access(script.c_str(), R_OK) != 0) {
        error_ = what_ + ": " + script + " is missing (it is installed beside the tool)";
        return;
    }
    for (const auto& [path, file, option] :
         {std::tuple{&picture, &picture_, "--plot"}, std::tuple{&report, &report_, "--report"}})
        if (!path->empty() && !file->open(*path, error_)) {
            error_ = option + (": " + error_);
            return;
        }
    data_ = scratch_file();
    err_ = scratch_file();
    int go[2];
    if (data_ < 0 || pipe2(go, O_CLOEXEC) != 0) {
        error_ = what_ + ": cannot write its data in TMPDIR: " + std::strerror(errno);
        return;
    }
    // The script waits for a byte on its second descriptor before it reads the data: the lot's
    // end. End of file there (the tool ended without a picture) ends it.
    std::vector<std::string> args = {std::to_string(kDataFd), "--after",
                                     std::to_string(kDataFd + 1)};
    std::vector<int> fds = {data_, go[0]};
    if (!picture.empty()) {
        args.insert(args.end(),
                    {"--picture", std::to_string(kDataFd + static_cast<int>(fds.size())),
                     picture.substr(picture.size() - 3)});
        fds.push_back(picture_.fd());
    }
    if (!report.empty()) {
        args.insert(args.end(),
                    {"--report", std::to_string(kDataFd + static_cast<int>(fds.size()))});
        fds.push_back(report_.fd());
    }
    args.emplace_back("--");
    args.insert(args.end(), against.begin(), against.end());
    const int errFd = err_ >= 0 ? err_ : STDERR_FILENO;
    const pid_t parent = getpid();
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The python3 on PATH first; where it has no matplotlib (exit 3: a virtual environment,
        // a pyenv), the system's own, which Debian's python3-matplotlib serves. Both in this
        // process's group, which the tool kills whole.
        (void)setpgid(0, 0);
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        (void)signal(SIGINT, SIG_DFL);
        (void)signal(SIGTERM, SIG_DFL);
        (void)close(go[1]);
        std::vector<int> emptied;
        for (const OutputFile* f : {&picture_, &report_})
            if (f->fd() >= 0) emptied.push_back(f->fd());
        const int status = run_script(script, args, fds, STDOUT_FILENO, errFd, emptied, false);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    (void)close(go[0]);
    if (pid < 0) {
        (void)close(go[1]);
        error_ = what_ + ": cannot start python3: " + std::strerror(errno);
        return;
    }
    (void)setpgid(pid, pid);  // both sides: whichever runs first, the group exists
    launcher_ = pid;
    go_ = go[1];
}

bool LotPicture::draw(Summary& s, const nlohmann::json& doc, std::string& error) {
    const bool drawn = hand_over(s, doc, error);
    stop();  // after a commit, nothing is left to discard
    return drawn;
}

bool LotPicture::hand_over(Summary& s, const nlohmann::json& doc, std::string& error) {
    if (!error_.empty() || launcher_ < 0) {
        error = error_;
        s.release_points();
        return false;
    }
    // The data, read by the script from its start, then the byte that says it is there.
    if (!write_data(data_, s, doc) || lseek(data_, 0, SEEK_SET) != 0) {
        error = what_ + ": cannot write its data in TMPDIR: " + std::strerror(errno);
        return false;
    }
    const char go = 1;
    (void)!write(go_, &go, 1);  // a script that already ended says why in its status
    (void)close(go_);
    go_ = -1;
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(launcher_, &status, 0)) < 0 && errno == EINTR && !g_interrupted) {
    }
    if (ended != launcher_ || g_interrupted) {
        error = what_ + ": interrupted; the picture was not written";
        return false;
    }
    launcher_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string cause = err_ >= 0 ? last_line(err_) : "";
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
            error = what_ + ": python3 with matplotlib is needed (Debian's python3-matplotlib)";
        else
            error = what_ + ": " + printable(out_, 200) + ": " +
                    (cause.empty() ? std::string("drawing failed") : printable(cause, 300));
        return false;
    }
    for (const auto& [file, option] :
         {std::pair{&picture_, "--plot"}, std::pair{&report_, "--report"}}) {
        if (file->fd() < 0) continue;
        (void)lseek(file->fd(), 0, SEEK_END);
        if (!file->commit(error)) {
            error = option + (": " + error);
            return false;
        }
    }
    return true;
}

void LotPicture::stop() {
    if (launcher_ > 0) kill_and_reap(launcher_);
    launcher_ = -1;
    for (int* fd : {&go_, &data_, &err_}) {
        if (*fd >= 0) (void)close(*fd);
        *fd = -1;
    }
    picture_.discard();
    report_.discard();
}

LotPicture::~LotPicture() {
    stop();
}

}  // namespace s5k4h7_otp
