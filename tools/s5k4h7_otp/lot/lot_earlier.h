// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The rows of an earlier lot (lot --against), checked whole before any module is judged.

#ifndef S5K4H7_OTP_LOT_LOT_EARLIER_H
#define S5K4H7_OTP_LOT_LOT_EARLIER_H

#include <string>

namespace s5k4h7_otp {

// Reads the file at `path` through, a line at a time, and checks that it is what a lot of this
// tool wrote: its JSON lines or its CSV, every row whole, with the fields the comparison reads
// and values of their kind. On the first fault, false and one line, "FILE:LINE: what is wrong".
bool check_earlier_lot(const std::string& path, std::string& error);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_EARLIER_H
