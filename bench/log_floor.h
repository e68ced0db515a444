// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The floor under the library's cost: formatting the very log lines a call must write, with the
// C library's vsnprintf into a buffer of liblog's size, and nothing else. It leaves out liblog's
// own dispatch (the priority check, the logger lookup and the call to the logger), which a call
// also pays.

#ifndef OTP_LOG_FLOOR_H
#define OTP_LOG_FLOOR_H

#include <cstdint>

#include "kolvar_s5k4h7_otp.h"

namespace otp_log_floor {

// The source lines the library's log lines carry. Their digits cost formatting too, so the
// floor prints the library's own: learned from what the library logs, never copied by hand.
struct LineNumbers {
    int checksum = 0;
    int pageValid = 0;
    int identification = 0;
    int unit = 0;
    int golden = 0;
    int factor = 0;
    int bufferSize = 0;
};

// Makes a choice-making call and a rejected call on a fresh library at `library_path`, with its
// lines captured, and reads the line numbers off them. Exits with a message if any is missing.
LineNumbers learn_line_numbers(const char* library_path);

// The lines of a call after the choice: re-check, identification, Unit, Golden, Factor.
void call_after_choice(const LineNumbers& lines, const std::uint8_t* page);
// The lines of a call that makes the choice on page 0: two more (checksum, page valid).
void call_making_choice(const LineNumbers& lines, const std::uint8_t* page);
// The one line of a call with a wrong size.
void rejected_call(const LineNumbers& lines, std::uint32_t size);

}  // namespace otp_log_floor

#endif  // OTP_LOG_FLOOR_H
