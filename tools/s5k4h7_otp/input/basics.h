// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// What the readers of images and dumps and their callers share: a dump's byte order and the
// largest input read.

#ifndef S5K4H7_OTP_INPUT_BASICS_H
#define S5K4H7_OTP_INPUT_BASICS_H

#include <cstddef>

namespace s5k4h7_otp {

// The byte order of a dump of 16-, 32- or 64-bit words, which the dump itself does not say.
enum class Endian { kUnknown, kLittle, kBig };

// Far more than an 850-byte image or any of its dumps (a few KiB); a larger input is refused
// before more of it is read, so that /dev/zero or a wrong file cannot fill the memory.
constexpr std::size_t kMaxInputBytes = std::size_t{64} * 1024;

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_INPUT_BASICS_H
