// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A sample lot that anyone can make again: create --lot N --seed S --faulty SHARE -o FOLDER.

#ifndef S5K4H7_OTP_TOOL_LOT_SAMPLE_H
#define S5K4H7_OTP_TOOL_LOT_SAMPLE_H

#include <cstdint>
#include <string>

namespace otp_tool {

struct SampleLot {
    std::string folder;
    unsigned modules;
    std::uint64_t seed;
    double faulty;  // the share of faulty modules, 0 to 1
    bool force;     // replace regular files already there
};

// Writes the lot, or refuses before writing anything when a file it would write exists
// (without `force`) or is not a regular file; never follows a link, and leaves no partial file.
// Returns the exit status.
int write_sample_lot(const SampleLot& lot);

}  // namespace otp_tool

#endif  // S5K4H7_OTP_TOOL_LOT_SAMPLE_H
