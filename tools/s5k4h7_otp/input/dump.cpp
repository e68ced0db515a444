// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The dump forms' registry, the choice of the form a text is read in, and the helpers every
// form's reader shares.

#include "input/dump.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "input/text.h"

namespace s5k4h7_otp {

const std::vector<const DumpForm*>& dump_forms() {
    // The record files first: their lines start with a character that no other form's do.
    static const std::vector<const DumpForm*> kForms = {&kIntelHexForm,
                                                        &kSrecForm,
                                                        &kTiTxtForm,
                                                        &kAsciiHexForm,
                                                        &kXxdForm,
                                                        &kTableForm,
                                                        &kHexdumpCanonicalForm,
                                                        &kOdForm,
                                                        &kHexdumpForm,
                                                        &kCArrayForm,
                                                        &kXxdPlainForm,
                                                        &kBytesForm,
                                                        &kBase64Form};
    return kForms;
}

std::string dump_forms_text() {
    std::string text;
    std::string onRequest;
    for (const DumpForm* form : dump_forms()) {
        std::string& list = form->automatic ? text : onRequest;
        list += (list.empty() ? "" : ", ") + std::string(form->shown);
    }
    return text + (onRequest.empty() ? "" : "; " + onRequest + " with --format");
}

std::vector<std::string> dump_form_names() {
    std::vector<std::string> names = {"auto", "raw", "hex"};
    std::transform(dump_forms().begin(), dump_forms().end(), std::back_inserter(names),
                   [](const DumpForm* form) { return std::string(form->name); });
    return names;
}

std::size_t problem_column(const Line& line, const std::string& problem) {
    // A quotation opens after a blank and closes at the problem's last quote; an apostrophe
    // ("xxd's") opens none.
    const std::size_t blank = problem.find(" '");
    const std::size_t open = !problem.empty() && problem[0] == '\'' ? 0
                             : blank == std::string::npos           ? blank
                                                                    : blank + 1;
    const std::size_t close = open == std::string::npos ? open : problem.find('\'', open + 1);
    if (close != std::string::npos && close > open + 1) {
        std::string quoted = problem.substr(open + 1, close - open - 1);
        if (ends_with(quoted, "...")) quoted.resize(quoted.size() - 3);  // printable() cut it
        const std::size_t at = quoted.empty() ? std::string::npos : line.text.find(quoted);
        if (at != std::string::npos) return at + 1;
    }
    const std::size_t first = line.text.find_first_not_of(' ');
    return first == std::string::npos ? 1 : first + 1;
}

std::string dump_error(const DumpText& dump, const Line* line, const DumpForm& form,
                       const std::string& problem, std::size_t column) {
    std::string where;
    if (line != nullptr)
        where = ":" + std::to_string(line->number) + ":" +
                std::to_string(column != 0 ? column : problem_column(*line, problem));
    return dump.name + where + ": " + form.shown + ": " + problem;
}

std::vector<Word> words_at(const std::string& text) {
    std::vector<Word> words;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && is_blank(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_blank(text[j])) ++j;
        if (j > i) words.push_back({text.substr(i, j - i), i});
        i = j;
    }
    return words;
}

std::vector<std::string> split_words(const std::string& text, bool commas) {
    std::vector<std::string> words;
    const auto separator = [commas](char c) { return is_blank(c) || (commas && c == ','); };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !separator(text[j])) ++j;
        if (j > i) words.emplace_back(text, i, j - i);
        i = j;
    }
    return words;
}

bool byte_token(const std::string& word, std::string& digits) {
    digits = has_hex_prefix(word) ? word.substr(2) : word;
    return all_hex(digits) && digits.size() <= 2;
}

bool decode_base64(const std::string& text, std::vector<std::uint8_t>& out) {
    static const std::string kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string chars;
    for (char c : text)
        if (!is_blank(c) && c != '\n' && c != '\r') chars += c;
    if (chars.empty() || chars.size() % 4 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < chars.size(); i += 4) {
        const bool last = i + 4 == chars.size();
        const std::size_t pad =
                last ? static_cast<std::size_t>(std::count(chars.end() - 2, chars.end(), '=')) : 0;
        if (pad == 1 && chars[i + 2] == '=') return false;  // "x=y=" is not padding
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = chars[i + k];
            std::size_t value = 0;
            if (c == '=' && k >= 4 - pad) {
                value = 0;
            } else {
                value = kAlphabet.find(c);
                if (value == std::string::npos) return false;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return true;
}

bool is_base64(const std::string& text) {
    std::vector<std::uint8_t> scratch;
    return decode_base64(text, scratch);
}

// Splits on LF, CR LF or CR, and keeps only lines that hold something but white space and that
// are no comment (a line whose first character is '#': no dump form begins a line so). A tab
// is a blank: no tool writes one into a dump's data or its text column (they show it as '.'),
// so a tab stands where an editor or a script put it for one blank.
namespace {

// Calls `each` with every line that holds something (not blank, not a # comment), its tabs made
// spaces, until `each` returns false. A line is cut out whole, not a byte at a time.
template <typename Each>
void each_line(const std::string& text, Each each) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    // Where the next LF and the next CR are from the line's start on (size: there is none),
    // each looked for with memchr once, not once a line: a text of CR alone stays linear.
    std::size_t lf = std::string::npos, cr = std::string::npos;
    const auto next = [data, size](char c, std::size_t from, std::size_t& found) {
        if (found == std::string::npos || found < from) {
            const void* at = std::memchr(data + from, c, size - from);
            found = at == nullptr ? size
                                  : static_cast<std::size_t>(static_cast<const char*>(at) - data);
        }
        return found;
    };
    for (std::size_t number = 1, at = 0;; ++number) {
        const std::size_t end = std::min(next('\n', at, lf), next('\r', at, cr));
        // Only a line that holds something is copied out.
        std::size_t first = at;
        while (first < end && is_blank(data[first])) ++first;
        if (first < end && data[first] != '#') {
            Line line{number, std::string(data + at, end - at), {}};
            if (line.text.find('\t') != std::string::npos) {
                line.tabbed = line.text;
                std::replace(line.text.begin(), line.text.end(), '\t', ' ');
            }
            if (!each(std::move(line))) return;
        }
        if (end == size) return;
        at = end + 1;
        if (data[end] == '\r' && at < size && data[at] == '\n') ++at;
    }
}

}  // namespace

std::vector<Line> split_lines(const std::string& text) {
    std::vector<Line> lines;
    each_line(text, [&lines](Line line) {
        lines.push_back(std::move(line));
        return true;
    });
    return lines;
}

bool recognised_by_a_form(const std::string& text) {
    // The first line decides: the rest of the text is not cut into lines for it.
    std::optional<Line> first;
    each_line(text, [&first](Line line) {
        first = std::move(line);
        return false;
    });
    if (!first) return false;
    return std::any_of(dump_forms().begin(), dump_forms().end(), [&](const DumpForm* form) {
        return form->automatic && form->recognises(*first);
    });
}

// "NAME:LINE:COLUMN: text in no dump form...", the refusal of a text no form recognises.
std::string in_no_form(const std::string& name, const Line& first) {
    return name + ":" + std::to_string(first.number) + ":" +
           std::to_string(problem_column(first, "")) + ": text in no dump form this tool reads: '" +
           printable(first.text) + "'";
}

namespace {

// Whether `candidate` reads a dump asked to be read as `form`: named by it, or, for "auto" and
// "hex", an automatic form that recognises the dump's first line.
bool form_takes(const DumpForm& candidate, const std::string& form, const Line& first) {
    return form == candidate.name || (candidate.automatic && (form == "auto" || form == "hex") &&
                                      candidate.recognises(first));
}

// A tab stands for one blank, as most of the time it does; a dump that does not read so is read
// again with its tabs at every eighth column (an editor's, unexpand's) and then with its words
// laid out in each column form's own columns (a spreadsheet's cells). When none reads, the
// refusal is that of the first column form whose layout the words fit, where one does: it names
// the fault in the form the dump is in, where a tab read as one blank may look like another.
bool read_tabbed(DumpText dump, const std::string& form, std::vector<std::uint8_t>& bytes,
                 std::string& formRead, std::string& error) {
    const std::vector<Line> written = dump.lines;
    if (std::none_of(written.begin(), written.end(),
                     [](const Line& line) { return !line.tabbed.empty(); }))
        return false;
    const auto takes = [&form](const DumpForm& candidate, const std::vector<Line>& lines) {
        return !lines.empty() && form_takes(candidate, form, lines.front());
    };
    std::string fitted;  // the refusal of the first column form the words fit
    const auto attempt = [&](const DumpForm& candidate, std::vector<Line> lines, bool relaid) {
        if (!takes(candidate, lines)) return false;
        dump.lines = std::move(lines);
        dump.named = form == candidate.name;
        std::string refusal;
        bytes.clear();
        if (candidate.read(dump, bytes, formRead, refusal)) return true;
        if (fitted.empty() && relaid) fitted = refusal;
        return false;
    };
    std::vector<Line> expanded = written;
    for (Line& line : expanded) {
        if (line.tabbed.empty()) continue;
        line.text.clear();
        for (char c : line.tabbed)
            line.text.append(c == '\t' ? 8 - line.text.size() % 8 : 1, c == '\t' ? ' ' : c);
    }
    const auto first =
            std::find_if(dump_forms().begin(), dump_forms().end(),
                         [&](const DumpForm* candidate) { return takes(*candidate, expanded); });
    if (first != dump_forms().end() && attempt(**first, expanded, false)) return true;
    if (std::any_of(dump_forms().begin(), dump_forms().end(), [&](const DumpForm* candidate) {
            return candidate->relaid != nullptr &&
                   attempt(*candidate, candidate->relaid(written), true);
        }))
        return true;
    if (!fitted.empty()) error = fitted;
    return false;
}

}  // namespace

bool read_dump(const std::string& name, const std::string& text, const std::string& form,
               Endian endian, std::vector<std::uint8_t>& bytes, std::string& formRead,
               std::string& error) {
    DumpText dump;
    dump.name = name;
    dump.lines = split_lines(text);
    dump.endian = endian;
    if (dump.lines.empty()) {
        error = name + ": an empty dump";
        return false;
    }
    const auto found =
            std::find_if(dump_forms().begin(), dump_forms().end(), [&](const DumpForm* candidate) {
                return form_takes(*candidate, form, dump.lines.front());
            });
    const DumpForm* chosen = found == dump_forms().end() ? nullptr : *found;
    if (chosen == nullptr) {
        error = in_no_form(name, dump.lines.front()) + " (forms: " + dump_forms_text() + ")";
        return false;
    }
    dump.named = form == chosen->name;
    if (chosen->read(dump, bytes, formRead, error)) return true;
    return read_tabbed(dump, form, bytes, formRead, error);
}

}  // namespace s5k4h7_otp
