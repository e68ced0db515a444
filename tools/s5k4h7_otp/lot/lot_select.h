// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Which files of a lot are its modules: --include and --exclude, shell patterns on the path
// inside the lot, the last match deciding.

#ifndef S5K4H7_OTP_LOT_LOT_SELECT_H
#define S5K4H7_OTP_LOT_LOT_SELECT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace s5k4h7_otp {

class Selection {
  public:
    // In the order of the command line. A pattern without a '/' is matched against the last
    // name of the path, one with a '/' against the whole path, '*' never crossing a '/' (as
    // rsync takes them).
    void add(bool include, std::string pattern);
    bool empty() const { return rules_.empty(); }
    // Whether the file at `inside` (its path in its folder or archive) is judged: the last rule
    // that matches decides; where none does, it is judged unless an --include was given.
    bool takes(std::string_view inside);
    // The kind of what takes() refused, for the count of what was left out.
    static const char* kLeftOut;
    // The patterns that matched nothing, as the command line gave them ("--include '*.hex'").
    std::vector<std::string> unmatched() const;

  private:
    struct Rule {
        bool include;
        std::string pattern;
        std::size_t matched = 0;
    };
    std::vector<Rule> rules_;
    bool anyInclude_ = false;
};

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_SELECT_H
