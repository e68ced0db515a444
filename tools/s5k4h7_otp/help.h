// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The help as a terminal shows it: every description wrapped to the terminal's width.

#ifndef S5K4H7_OTP_HELP_H
#define S5K4H7_OTP_HELP_H

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

namespace s5k4h7_otp {

// The width of stdout's terminal; where stdout is none (a pipe, the manual's maker), COLUMNS,
// else 80.
std::size_t help_width();

// `text` in lines of at most `width` characters, broken between words; its own line breaks kept.
std::string wrap_text(const std::string& text, std::size_t width);

// CLI11's formatter, with the descriptions of the options, the verbs and the command wrapped to
// help_width(), continued under their column.
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_option_desc(const CLI::Option* option) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_footer(const CLI::App* app) const override;

  private:
    std::size_t room() const;  // for a description beside its column
};

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_HELP_H
