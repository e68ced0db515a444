// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A sample lot that anyone can make again: create --lot N --seed S --faulty SHARE -o FOLDER.

#ifndef S5K4H7_OTP_LOT_LOT_SAMPLE_H
#define S5K4H7_OTP_LOT_LOT_SAMPLE_H

#include <cstdint>
#include <string>

namespace s5k4h7_otp {

struct SampleLot {
    std::string folder;
    unsigned modules;
    std::uint64_t seed;
    double faulty;  // the share of faulty modules, 0 to 1
    bool force;     // replace a lot this tool made there
    // A drifted lot on purpose: every unit ratio moved by `shift` (a share, 0.01 for 1%) and the
    // spread around it scaled by `spread` (1: the usual).
    double shift = 0;
    double spread = 1;
};

// Writes the lot into a new folder and puts it in place whole, or refuses before writing
// anything: the target is a link (never followed), not a folder, a folder holding anything but
// a lot this tool made, or such a lot without `force`. An interrupt or an error leaves nothing.
// Returns the exit status.
int write_sample_lot(const SampleLot& lot);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_SAMPLE_H
