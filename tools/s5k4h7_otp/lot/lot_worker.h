// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A worker process of a lot: what runs in the child the pool forks (lot_workers.h).

#ifndef S5K4H7_OTP_LOT_LOT_WORKER_H
#define S5K4H7_OTP_LOT_LOT_WORKER_H

#include <cstdint>
#include <optional>
#include <string>

#include "input/input.h"
#include "lot/lot_row.h"

namespace s5k4h7_otp {

// Runs a worker in the child just forked: closes every descriptor but its two pipes, sends the
// library's output nowhere, makes its private copy of the library's file, then judges the
// modules of each request on `requests` and writes their replies to `results` (the wire is
// described in lot_workers.cpp), saying in `state` (shared with the main process) which module
// it is on. Never returns.
[[noreturn]] void run_worker(int requests, int results, const std::string& library, RowTexts texts,
                             const InputFormat& format, std::optional<double> tolerance,
                             volatile std::uint32_t* state);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_WORKER_H
