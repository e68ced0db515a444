// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The floor under the library's cost: formatting the very log lines a call must write, with the
// C library's vsnprintf into a buffer of liblog's size, and nothing else.

#ifndef OTP_BENCH_LOG_FLOOR_H
#define OTP_BENCH_LOG_FLOOR_H

#include <cstdint>

namespace otp_bench {

// The lines of a call after the choice: re-check, identification, Unit, Golden, Factor.
void floor_call_after_choice(const std::uint8_t* page);
// The lines of a call that makes the choice on page 0: two more (checksum, page valid).
void floor_call_making_choice(const std::uint8_t* page);
// The one line of a call with a wrong size.
void floor_rejected_call(std::uint32_t size);

}  // namespace otp_bench

#endif  // OTP_BENCH_LOG_FLOOR_H
