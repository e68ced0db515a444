// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// What the lot verb is asked on its command line, and the run that does it.

#ifndef S5K4H7_OTP_LOT_LOT_OPTIONS_H
#define S5K4H7_OTP_LOT_LOT_OPTIONS_H

#include <cstddef>
#include <string>
#include <vector>

#include "input/input.h"
#include "lot/lot_criteria.h"
#include "lot/lot_select.h"

namespace s5k4h7_otp {

struct LotOptions {
    std::vector<std::string> paths;
    std::string csv, jsonl, plot, report, library;
    CriteriaText criteria;
    std::string history, lotName;
    bool force = false, spc = false;
    std::size_t baseline = 0;
    bool baselineGiven = false;
    bool libraryGiven = false;
    bool json = false;
    std::size_t typical = 0;
    bool limits = false;
    std::vector<std::string> against;
    std::vector<std::string> includes, excludes;
    Selection selection;  // both, in the order of the command line
    double timeout = 10;
    unsigned jobs = 0;
    InputFormat format;
};

// Judges the lot as `options` say; the exit status.
int run_lot(LotOptions& options);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_OPTIONS_H
