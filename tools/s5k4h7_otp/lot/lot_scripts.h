// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The python3 scripts a lot runs (the picture, the comparison with earlier lots).

#ifndef S5K4H7_OTP_LOT_LOT_SCRIPTS_H
#define S5K4H7_OTP_LOT_LOT_SCRIPTS_H

#include <string>
#include <vector>

namespace s5k4h7_otp {

// The descriptors a script finds its inputs on: the first of `fds` on 3, the next on 4, ...
constexpr int kDataFd = 3;

// A script the tool runs with python3: beside it in a build folder, in the prefix's
// share/s5k4h7-otp/ after an install.
std::string script_path(const std::string& name);

// Runs the script with python3, with `fds` on the descriptors 3, 4, ... and its stdout and
// stderr into `outFd` and `errFd`, in a process group of its own: the python3 on PATH first, and
// where it lacks what the script imports (exit 3: a virtual environment, a pyenv) or is missing,
// the system's own, which Debian's packages serve; the files of `emptiedOnRetry` are emptied
// before that second try. Returns the wait status, or -1 when interrupted (the child and what it
// started killed and reaped). `ownGroup` false: python3 stays in the caller's group, which its
// caller kills whole.
int run_script(const std::string& script, const std::vector<std::string>& args,
               const std::vector<int>& fds, int outFd, int errFd,
               const std::vector<int>& emptiedOnRetry, bool ownGroup = true);

// What a file of the script's holds, read from its start; and its last line, without blanks.
std::string read_back(int fd);
std::string last_line(int fd);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_SCRIPTS_H
