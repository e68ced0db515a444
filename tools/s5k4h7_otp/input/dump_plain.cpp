// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Dumps without offsets: xxd -p, a C array (xxd -i), bytes as pasted from a log, and base64.
//
// Without offsets nothing can say how many lines a folded '*' stands for, so one is refused,
// and groups wider than a byte are words whose byte order only --endian can give.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <numeric>

#include "input/dump.h"

namespace s5k4h7_otp {
namespace {

// `text` without its blanks at either end, as a view into it.
std::string_view trimmed_view(std::string_view text) {
    const std::size_t from = text.find_first_not_of(" \t\v\f");
    if (from == std::string_view::npos) return {};
    return text.substr(from, text.find_last_not_of(" \t\v\f") + 1 - from);
}

std::string trimmed(const std::string& text) {
    return std::string(trimmed_view(text));
}

// ---- xxd -p: lines of hex digits and nothing else

bool recognises_xxd_plain(const Line& first) {
    const std::string_view t = trimmed_view(first.text);
    return t.size() > 2 && all_hex(t);
}

bool read_xxd_plain(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                    std::string& error) {
    const std::size_t digits =
            std::accumulate(dump.lines.begin(), dump.lines.end(), std::size_t{0},
                            [](std::size_t n, const Line& line) { return n + line.text.size(); });
    out.reserve(out.size() + digits / 2);  // room for every line's bytes at once
    for (const Line& line : dump.lines) {
        const std::string_view t = trimmed_view(line.text);
        if (t.empty() || t.size() % 2 != 0 || !all_hex(t)) {
            error = dump_error(
                    dump, &line, kXxdPlainForm,
                    all_hex(t) ? "an odd number of hex digits"
                               : "not a line of hex digits: '" + printable(std::string(t)) + "'");
            return false;
        }
        for (std::size_t k = 0; k + 1 < t.size(); k += 2) out.push_back(byte_at(t, k));
    }
    form = "xxd -p";
    return true;
}

// ---- bytes: "40 07 4b", "0x40, 0x07", od -An -v -tx1; od -An -x words with --endian

// The first word a byte (or a word of od -An -x), and most of the line's words: prose that
// begins with "A" or "be" is no dump of bytes, a line of bytes with one bad among them is.
bool recognises_bytes(const Line& first) {
    const std::vector<std::string> words = split_words(first.text, true);
    const auto byte = [](const std::string& w) {
        std::string digits;
        return byte_token(w, digits) || (all_hex(w) && (w.size() == 4 || w.size() == 8));
    };
    return !words.empty() && byte(words[0]) &&
           2 * static_cast<std::size_t>(std::count_if(words.begin(), words.end(), byte)) >
                   words.size();
}

bool read_bytes_form(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                     std::string& error) {
    const DumpForm& f = kBytesForm;
    for (const Line& line : dump.lines) {
        for (const std::string& word : split_words(line.text, true)) {
            // Tested before the byte and word cases because '*' is neither and would otherwise end
            // in the general "not a hex byte" message, with no hint at how to dump again.
            if (word == "*") {
                error = dump_error(dump, &line, f,
                                   "'*' stands for repeated lines that od left out, and without "
                                   "offsets how many cannot be told; dump with 'od -An -v -tx1' "
                                   "(-v keeps every line) or 'od -A x -t x1z'");
                return false;
            }
            std::string digits;
            if (byte_token(word, digits)) {
                // One digit is a whole byte here, so "7" gives 0x07 and digits are never paired
                // across words.
                out.push_back(static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
            } else if (all_hex(word) && (word.size() == 4 || word.size() == 8)) {
                // Without offsets even --endian cannot help: od pads an odd length's last word
                // with a zero byte, and only a closing offset would say so.
                error = dump_error(dump, &line, f,
                                   "groups of " + std::to_string(word.size() * 4) +
                                           "-bit words without offsets (od -An -x): their byte "
                                           "order and, for an odd length, their last byte "
                                           "cannot be told; dump with 'od -An -v -tx1' or "
                                           "'xxd -p'");
                return false;
            } else {
                // Digit runs of other lengths end here too: "400" is neither a byte nor a 16-bit
                // or 32-bit group, and guessing where to split it could shift the data.
                error = dump_error(dump, &line, f, "not a hex byte: '" + printable(word) + "'");
                return false;
            }
        }
    }
    form = "hex bytes";
    return true;
}

// ---- xxd -i: "unsigned char m_bin[] = {", "  0x40, 0x07, ...", "};", "unsigned int m_bin_len =
// 850;"

bool is_identifier(const std::string& word) {
    // A C name may not start with a digit. The casts to unsigned char matter, as isdigit and
    // isalnum are undefined for negative char values.
    if (word.empty() || std::isdigit(static_cast<unsigned char>(word[0]))) return false;
    return std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// The array's name, if `text` is the line that opens it; `rest` is what follows the '{'.
bool array_opening(const std::string& text, std::string& name, std::string& rest) {
    // The opening must stand on one line with '[' before '{'. For "unsigned char m_bin[] = {" the
    // words before the bracket are unsigned, char and m_bin: the last is the name, the others must
    // be known type words.
    const std::size_t bracket = text.find('[');
    const std::size_t brace = text.find('{');
    if (bracket == std::string::npos || brace == std::string::npos || brace < bracket) return false;
    const std::vector<std::string> words = split_words(text.substr(0, bracket), false);
    if (words.size() < 2 || !is_identifier(words.back())) return false;
    // Stays false when the type words name no byte-sized type, so "unsigned m[] = {", an array of
    // int, is refused even though its one type word is in the list.
    bool typed = false;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& w = words[i];
        if (w != "unsigned" && w != "signed" && w != "char" && w != "const" && w != "static" &&
            w != "uint8_t")
            return false;
        typed = typed || w == "char" || w == "uint8_t";
    }
    // Runs from '[' up to the '{', for instance "[850] =". The ']' is then at 4, what follows it
    // trims to "=", and the size between the brackets is "850".
    const std::string between = trimmed(text.substr(bracket, brace - bracket));
    // "[]" or "[850]", then "="
    const std::size_t close = between.find(']');
    if (!typed || close == std::string::npos || trimmed(between.substr(close + 1)) != "=")
        return false;
    const std::string size = between.substr(1, close - 1);
    // An empty size is fine, as in "m_bin[]". A written one must be decimal digits throughout, so
    // a macro name or an expression is refused.
    if (!size.empty() && !std::all_of(size.begin(), size.end(), ::isdigit)) return false;
    // `name` and `rest` are written only once every check has passed, and `rest` last:
    // read_c_array passes the same string as `text` and `rest`, so nothing may read `text` after
    // that assignment.
    name = words.back();
    rest = text.substr(brace + 1);
    return true;
}

// A line that is a C comment alone, as a converter writes above its array (SRecord's
// "/* http://srecord.sourceforge.net/ */").
bool c_comment(const std::string& text) {
    const std::string t = trimmed(text);
    return t.rfind("/*", 0) == 0 && t.size() >= 4 && t.compare(t.size() - 2, 2, "*/") == 0;
}

bool recognises_c_array(const Line& first) {
    std::string name, rest;
    return c_comment(first.text) || array_opening(first.text, name, rest) ||
           array_opening(first.text + " {", name, rest);
}

// A line SRecord's srec_cat -C-Array writes after the array: "const unsigned long
// NAME_length = 0x00000352;" or "#define NAME_LENGTH 0x00000352", of its termination, start,
// finish and length. `what` gets which, `value` the number; false for any other line.
bool converter_line(const std::string& text, const std::string& name, std::string& what,
                    unsigned long& value) {
    const std::vector<std::string> words = split_words(text, false);
    std::string key, number;
    if (words.size() == 6 && words[0] == "const" && words[1] == "unsigned" && words[2] == "long" &&
        words[4] == "=" && words[5].size() > 1 && words[5].back() == ';') {
        key = words[3];
        number = words[5].substr(0, words[5].size() - 1);
    } else if (words.size() == 3 && words[0] == "#define") {
        key = words[1];
        number = words[2];
    } else {
        return false;
    }
    const auto upper = [](std::string word) {
        for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return word;
    };
    for (const char* part : {"termination", "start", "finish", "length"}) {
        const std::string lower = name + "_" + part;
        if (key != lower && key != upper(lower)) continue;
        if (!has_hex_prefix(number) || number.size() > 10 || number.size() < 3 ||
            !std::all_of(number.begin() + 2, number.end(), ::isxdigit))
            return false;
        what = part;
        value = std::strtoul(number.c_str() + 2, nullptr, 16);
        return true;
    }
    return false;
}

// What may follow a C array's '}': a converter's lines, whose place and size of the array must
// be the image's, or xxd's own length line, "unsigned int NAME_len = N;" (with -C, capitals,
// "NAME_LEN"). "" or the problem; `converter`, `capitals` and `lengthSeen` say what was seen.
std::string after_the_array(const std::string& text, const std::string& name, std::size_t bytes,
                            bool& converter, bool& capitals, bool& lengthSeen) {
    std::string what;
    unsigned long value = 0;
    if (converter_line(text, name, what, value)) {
        converter = true;
        const bool fits = what == "termination" || (what == "start" && value == 0) ||
                          ((what == "finish" || what == "length") && value == bytes);
        return fits ? ""
                    : "the array holds " + std::to_string(bytes) +
                               " bytes from address 0, but its " + what + " says " +
                               std::to_string(value);
    }
    const std::vector<std::string> words = split_words(text, false);
    capitals = words.size() > 2 && words[2] == name + "_LEN";
    const bool lengthLine = !lengthSeen && words.size() == 5 && words[0] == "unsigned" &&
                            words[1] == "int" && (words[2] == name + "_len" || capitals) &&
                            words[3] == "=" && words[4].size() > 1 && words[4].back() == ';' &&
                            std::all_of(words[4].begin(), words[4].end() - 1, ::isdigit);
    if (!lengthLine) return "after the array, not its _len: '" + printable(trimmed(text)) + "'";
    const std::string n = words[4].substr(0, words[4].size() - 1);
    if (n.size() > 9 || std::strtoul(n.c_str(), nullptr, 10) != bytes)
        return "the array holds " + std::to_string(bytes) + " bytes but its " + name +
               "_len says " + n;
    lengthSeen = true;
    return "";
}

bool read_c_array(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                  std::string& error) {
    const DumpForm& f = kCArrayForm;
    std::string name;
    bool opened = false, closed = false, lengthSeen = false, capitals = false, converter = false;
    for (std::size_t i = 0; i < dump.lines.size(); ++i) {
        const Line& line = dump.lines[i];
        std::string text = line.text;
        if (!opened) {
            if (c_comment(text)) continue;  // a converter's note above the array
            // The brace on a line of its own, as a converter writes it.
            if (!array_opening(text, name, text) && i + 1 < dump.lines.size() &&
                trimmed(dump.lines[i + 1].text).rfind('{', 0) == 0 &&
                array_opening(line.text + " " + dump.lines[i + 1].text, name, text))
                ++i;
            else if (name.empty()) {
                error = dump_error(dump, &line, f, "not the line that opens a C array");
                return false;
            }
            opened = true;
        } else if (closed) {
            const std::string problem =
                    after_the_array(text, name, out.size(), converter, capitals, lengthSeen);
            if (!problem.empty()) {
                error = dump_error(dump, &line, f, problem);
                return false;
            }
            continue;
        }
        const std::size_t close = text.find('}');
        if (close != std::string::npos) {
            const std::string after = trimmed(text.substr(close + 1));
            if (after != ";" && !after.empty()) {
                error = dump_error(dump, &line, f,
                                   "after the closing '}': '" + printable(after) + "'");
                return false;
            }
            closed = true;
            text.resize(close);
        }
        for (const std::string& token : split_words(text, true)) {
            std::string digits;
            if (!has_hex_prefix(token) || !byte_token(token, digits)) {
                error = dump_error(dump, &line, f, "not a 0x byte: '" + printable(token) + "'");
                return false;
            }
            out.push_back(static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
        }
    }
    if (!closed) {
        error = dump_error(dump, &dump.lines.back(), f, "no closing '}': the dump is cut short");
        return false;
    }
    form = converter ? "srec_cat -C-Array" : capitals ? "xxd -i -C" : "xxd -i";
    return true;
}

// ---- base64, only when --format names it

bool recognises_base64(const Line& first) {
    // Looks at characters only, not at length or padding. It serves twice: to recognise a first
    // line, and in read_base64 to find the line that broke the decoding.
    static const std::string kChars =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    return !first.text.empty() && std::all_of(first.text.begin(), first.text.end(), [](char c) {
        return kChars.find(c) != std::string::npos || is_blank(c) || c == '\n' || c == '\r';
    });
}

bool read_base64(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                 std::string& error) {
    std::string text;
    // The lines are joined before decoding because a group of four characters may run over a line
    // break.
    for (const Line& line : dump.lines) text += line.text + "\n";
    if (!decode_base64(text, out)) {
        // Decoding gives one verdict for the whole text, so the cause is searched for afterwards:
        // the first line with a character outside the alphabet is blamed.
        const auto bad = std::find_if(dump.lines.begin(), dump.lines.end(),
                                      [](const Line& line) { return !recognises_base64(line); });
        if (bad != dump.lines.end()) {
            error = dump_error(dump, &*bad, kBase64Form,
                               "not base64: '" + printable(trimmed(bad->text)) + "'");
            return false;
        }
        // Each line's characters are fine at this point, so the fault lies in the text as a whole
        // and no line is pointed at.
        error = dump_error(dump, nullptr, kBase64Form,
                           "not base64: its length or its '=' padding is wrong");
        return false;
    }
    form = "base64";
    return true;
}

}  // namespace

const DumpForm kXxdPlainForm = {"xxd-p",
                                "xxd -p",
                                "lines of hex digits alone, an even number on each (xxd -p, one "
                                "long line of hex)",
                                recognises_xxd_plain,
                                read_xxd_plain,
                                true};
const DumpForm kCArrayForm = {"xxd-i",
                              "xxd -i",
                              "a C array: 'unsigned char NAME[] = {', 0x bytes, '};', and "
                              "xxd's NAME_len if any, which must agree",
                              recognises_c_array,
                              read_c_array,
                              true};
const DumpForm kBytesForm = {"bytes",
                             "hex bytes",
                             "bytes of one or two hex digits, with or without 0x, blanks or "
                             "commas between (od -An -v -tx1, xxd -i's body, a log); word "
                             "groups (od -An -x) are refused",
                             recognises_bytes,
                             read_bytes_form,
                             true};
// "40074b48" passes recognises_base64 as well as recognises_xxd_plain, so a first line cannot tell
// base64 from plain hex.
const DumpForm kBase64Form = {"base64",
                              "base64",
                              "base64 text; never guessed, read only with --format base64",
                              recognises_base64,
                              read_base64,
                              false};

}  // namespace s5k4h7_otp
