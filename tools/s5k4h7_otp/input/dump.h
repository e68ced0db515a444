// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The hex text dump forms the tool reads: one table, one row per form, one file per family.

#ifndef S5K4H7_OTP_INPUT_DUMP_H
#define S5K4H7_OTP_INPUT_DUMP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input/basics.h"
#include "input/text.h"

namespace s5k4h7_otp {

struct Line {
    std::size_t number;  // 1 for the first line of the file; CR LF ends one line, not two
    std::string text;    // a tab made one blank
    std::string tabbed;  // the line as written, where it held a tab; else empty
};

// A dump on its way to bytes: the lines that hold something, and what the caller said.
struct DumpText {
    std::string name;  // the file, fit for an error line
    std::vector<Line> lines;
    Endian endian = Endian::kUnknown;
    bool named = false;  // --format named the form: it is the tool's, not a guess
};

// One form of dump. A form is recognised from the structure of its first line alone, never from
// a character anywhere in the file; the form that recognises a dump then reads all of it, and
// refuses it at the first line that does not fit, naming itself. No other form is tried after.
struct DumpForm {
    const char* name;        // for --format
    const char* shown;       // in error lines and in what decode reports
    const char* recognised;  // how its lines look, for the manual and the refusal
    bool (*recognises)(const Line& first);
    // Sets `form` to what was read ("od -t x1z", ...) and returns true, or sets `error`.
    bool (*read)(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                 std::string& error);
    bool automatic;  // false: read only when --format names it
    // A column form's lines laid out again in its own columns from their words, for a dump
    // whose runs of blanks were made tabs (a spreadsheet, an editor); empty where they cannot be.
    std::vector<Line> (*relaid)(const std::vector<Line>& lines) = nullptr;
};

// Splits on LF, CR LF or CR, and keeps only lines that hold something but white space and that
// are no comment (a line whose first character is '#').
std::vector<Line> split_lines(const std::string& text);

// Whether the first line of `text` is in a form read without --format naming it.
bool recognised_by_a_form(const std::string& text);

// "NAME:LINE:COLUMN: text in no dump form...", the refusal of a text no form recognises.
std::string in_no_form(const std::string& name, const Line& first);

// Reads `text` as a dump: in the form named `form`, or, for "auto" and "hex", in the automatic
// form its first line is in. Sets `formRead` to what was read ("od -t x1z", ...).
bool read_dump(const std::string& name, const std::string& text, const std::string& form,
               Endian endian, std::vector<std::uint8_t>& bytes, std::string& formRead,
               std::string& error);

// The rows, in the order they are tried; each family's file defines its own.
extern const DumpForm kXxdForm, kHexdumpCanonicalForm, kOdForm, kHexdumpForm, kTableForm;
extern const DumpForm kXxdPlainForm, kCArrayForm, kBytesForm, kBase64Form;
extern const DumpForm kIntelHexForm, kSrecForm, kTiTxtForm, kAsciiHexForm;
const std::vector<const DumpForm*>& dump_forms();

// "NAME:LINE:COLUMN: FORM: problem", the one line a refusal prints; "NAME: FORM: problem" for
// the dump as a whole. COLUMN counts characters from 1; where the caller does not give it, it is
// where the text the problem quotes ('...') stands on the line, or else the line's first
// character that is not a blank.
std::string dump_error(const DumpText& dump, const Line* line, const DumpForm& form,
                       const std::string& problem, std::size_t column = 0);

// Where on `line` the problem is, as dump_error finds it.
std::size_t problem_column(const Line& line, const std::string& problem);

// A line's words and where each starts, split on blanks (a tab is one).
struct Word {
    std::string text;
    std::size_t at;
};
std::vector<Word> words_at(const std::string& text);

// Splits on blanks, and on commas too when asked.
std::vector<std::string> split_words(const std::string& text, bool commas);
inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Digits of one byte written as "4b" or "0x4b" (or one digit), or none.
bool byte_token(const std::string& word, std::string& digits);

// The byte a two-digit hex string starting at `i` gives.
inline std::uint8_t byte_at(std::string_view digits, std::size_t i) {
    return static_cast<std::uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1]));
}

// Base64 of the standard alphabet with its padding, white space ignored; nothing else.
bool decode_base64(const std::string& text, std::vector<std::uint8_t>& out);

// Whether decode_base64 would read `text`: for saying so of text no form recognises.
bool is_base64(const std::string& text);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_INPUT_DUMP_H
