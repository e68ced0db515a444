// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A progress line for work that takes more than a few seconds (a big lot written or judged):
// what is done, the rate, and the time left where the whole is known. On a terminal only: a
// pipe or a log file gets the result alone.

#ifndef S5K4H7_OTP_PROGRESS_H
#define S5K4H7_OTP_PROGRESS_H

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace s5k4h7_otp {

// A count with its thousands grouped ("3,000,000"), as the figures for people are written.
inline std::string grouped(unsigned long long n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

class Progress {
  public:
    // `what` names the work ("judged", "wrote"); `total` is 0 where it is not known.
    Progress(const char* what, std::size_t total)
        : on_(isatty(STDERR_FILENO) != 0),
          what_(what),
          total_(total),
          start_(Clock::now()),
          next_(start_ + after()) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() { done(); }

    // The whole is no longer known (an archive's members are counted as they come).
    void unknown_total() { total_ = 0; }

    void tick(std::size_t done) {
        // The clock is read every 256th module: a tick costs a comparison.
        if (!on_ || done == 0 || done % 256 != 0) return;
        const Clock::time_point now = Clock::now();
        if (now < next_) return;
        next_ = now + std::chrono::milliseconds(200);
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        std::string line = "\r  " + what_ + " " + grouped(done);
        if (total_ >= done && total_ > 0) line += " of " + grouped(total_);
        line += " modules, " + grouped(static_cast<std::size_t>(rate)) + " a second";
        if (total_ > done && rate > 0)
            line += ", " + std::to_string(std::lround(static_cast<double>(total_ - done) / rate)) +
                    " s left";
        (void)std::fprintf(stderr, "%s\x1b[K", line.c_str());
        shown_ = true;
    }

    // Clears the line, so that what follows starts at the left.
    void done() {
        if (shown_) (void)std::fprintf(stderr, "\r\x1b[K");
        shown_ = false;
    }

  private:
    using Clock = std::chrono::steady_clock;

    // 2 s, or what OTP_TOOL_PROGRESS_AFTER says (0 to 3600), so that a test sees the line at once.
    static std::chrono::seconds after() {
        const char* set = std::getenv("OTP_TOOL_PROGRESS_AFTER");
        const long v = set != nullptr && *set != '\0' ? std::strtol(set, nullptr, 10) : -1;
        return std::chrono::seconds(v >= 0 && v <= 3600 ? v : 2);
    }

    bool on_;
    std::string what_;
    std::size_t total_;
    Clock::time_point start_, next_;
    bool shown_ = false;
};

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_PROGRESS_H
