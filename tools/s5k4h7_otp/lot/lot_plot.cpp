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

#include "lot/lot_scripts.h"
#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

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
    std::vector<std::string> args = {std::to_string(kDataFd), std::to_string(kPictureFd), kind};
    args.insert(args.end(), against.begin(), against.end());
    const int status =
            run_script(script, args, {data, picture.fd()}, STDOUT_FILENO, errFd, {picture.fd()});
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
