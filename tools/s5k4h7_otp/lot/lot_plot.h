// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's picture and its report, drawn by matplotlib through the script installed beside the
// tool.

#ifndef S5K4H7_OTP_LOT_LOT_PLOT_H
#define S5K4H7_OTP_LOT_LOT_PLOT_H

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lot/lot_summary.h"
#include "output.h"

namespace s5k4h7_otp {

// A lot's picture, written as the CSV is: into a file of its own beside its path, put in place
// only when the drawing succeeded, so that a failed or interrupted draw leaves the old picture.
// The script starts with the lot, so that python3 loads matplotlib while the modules are judged;
// it gets the data only when the lot is done, and the summary's points are freed before it reads
// them.
class LotPicture {
  public:
    LotPicture() = default;
    ~LotPicture();  // a script started and not awaited is killed and reaped; no picture is kept
    LotPicture(const LotPicture&) = delete;
    LotPicture& operator=(const LotPicture&) = delete;

    // Opens the picture's file and the report's (each where its path is not empty) and starts
    // the script. What fails here is said by draw(): a picture that cannot be drawn costs
    // neither the rows nor the summary.
    void start(const std::string& picture, const std::string& report,
               const std::vector<std::string>& against);
    // Hands the script the picture of `summary` (whose document is `doc`) and waits for it. On
    // failure sets `error` to one line with the real cause (the script's own last line).
    bool draw(Summary& summary, const nlohmann::json& doc, std::string& error);

  private:
    bool hand_over(Summary& summary, const nlohmann::json& doc, std::string& error);
    void stop();  // the script killed and reaped, the descriptors closed, no picture kept

    std::string out_, error_, what_;  // what_: "--plot", "--report" or both, for its errors
    OutputFile picture_, report_;
    int data_ = -1, err_ = -1, go_ = -1;
    pid_t launcher_ = -1;  // runs the script, in a process group of its own with it
};

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_PLOT_H
