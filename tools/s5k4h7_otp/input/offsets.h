// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// What the forms whose lines start with an offset share: the lines as read, and the engine that
// lays their bytes out by their offsets.
//
// Offsets are checked line by line, and are what lets a folded '*' line be restored: it repeats
// the line before it up to the next offset. A dump that does not start at offset 0, or whose
// offsets leave a gap, overlap or go back, is refused at the line where that shows.

#ifndef S5K4H7_OTP_INPUT_OFFSETS_H
#define S5K4H7_OTP_INPUT_OFFSETS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input/dump.h"

namespace s5k4h7_otp {

struct OffsetLine {
    const Line* line = nullptr;
    bool star = false;
    bool closing = false;  // the offset alone: the dump's length
    std::string offset;
    std::vector<std::uint8_t> bytes;
};

// "octal", "decimal" or "hex".
std::string radix_name(int radix);

// Lays the lines' bytes out by their offsets read in each of `radices` (the form's own first).
// One reading that fits is taken; readings that fit and disagree are refused, except that
// octal is taken over decimal. `padding` is the most bytes the last word of a word dump may add
// beyond the closing offset (od -x of an odd length).
bool choose_layout(const DumpText& dump, const DumpForm& form, const std::vector<OffsetLine>& lines,
                   const std::vector<int>& radices, std::size_t padding,
                   std::vector<std::uint8_t>& out, int& radix, std::string& error);

// Whether the lines end with the offset alone (or a '*'), as every dump of a form that writes
// its length does; false, with `error` set, for a dump cut short.
bool ends_with_closing_offset(const DumpText& dump, const DumpForm& form,
                              const std::vector<OffsetLine>& lines, std::string& error);

// A line that is a '*' alone: the line before it, repeated up to the next offset.
bool is_star(const Line& line);

// What xxd's and hexdump -C's text columns show for these bytes ('.' for all but printable
// ASCII); srec_cat's hex dump shows a byte's low seven bits.
std::string xxd_text(const std::vector<std::uint8_t>& bytes, bool sevenBits = false);

// Whether a text column written with tabs shows `want`: a run of blanks that holds a tab stands
// for at least as many blanks (no tool writes a tab there; a spreadsheet or an editor made it),
// and the blanks `want` begins or ends with may have gone into the runs around the column.
bool shows_with_tabs(const std::string& column, const std::string& want);

// The refusal of word groups whose byte order the dump does not say.
std::string word_order_problem(std::size_t groupDigits, const char* tools);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_INPUT_OFFSETS_H
