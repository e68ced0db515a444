// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One module of a lot judged in a worker.

#ifndef S5K4H7_OTP_LOT_LOT_JUDGE_H
#define S5K4H7_OTP_LOT_LOT_JUDGE_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_harness.h"
#include "input/input.h"
#include "lot/lot_row.h"

namespace s5k4h7_otp {

// What a worker needs to judge modules: its private copy of the library, the input format, the
// log capture, and where it says whether the library or the tool itself is running (a word in
// memory the main process shares), so that a crash is blamed on the right one.
enum Phase : std::uint32_t { kPhaseTool = 1, kPhaseLibrary = 2 };
struct Judge {
    std::string library;
    InputFormat format;
    host_harness::LogCapture* capture = nullptr;
    volatile std::uint32_t* phase = nullptr;  // kPhaseTool or kPhaseLibrary
    pid_t self = 0;  // the worker: a copy the library forked returns to another pid
};

// Readies what judging sets up at its first module (OpenSSL reads its configuration and loads its
// provider there, about a millisecond), so that a worker does it while it waits for its first
// request, not on the way to its first row.
void prepare_judging();

// The SHA-256 of `bytes` in hex ("" where OpenSSL cannot make one), as every row has it.
std::string sha256_of(const std::vector<std::uint8_t>& bytes);

// Judges one module with a fresh load of the library. Only a regular file is read (a FIFO, a
// device or a link to one gets its row without being opened in a way that blocks). A process
// the library forked that returns from the call ends here, at once, without a row.
// `bytes`, when given, are the module's (a member of an archive, read by the main process), and
// `path` only its name.
Row judge(const std::string& path, const std::optional<std::vector<std::uint8_t>>& bytes,
          const Judge& how, bool seenRegular = false);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_JUDGE_H
