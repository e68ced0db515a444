// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Tables of bytes by address, as bench tools write them for an EEPROM read over I2C: i2cdump's
// (a header row of column numbers, rows "00: 40 07 4b ...", a text column after them), the wider
// rows of scripts that copy it for 16-bit addresses ("0350: ..."), and address logs with 0x
// ("0x0000: 40 07 ...", "0x0000 0x40").
//
// A row's address and bytes are read; its text column (after two blanks or more) never is:
// i2cdump writes '?' and '.' for whole ranges of bytes, so it says nothing to check them by.

#include <algorithm>
#include <cstdlib>

#include "input/dump.h"
#include "input/offsets.h"

namespace s5k4h7_otp {
namespace {

// i2cdump's header: "     0  1  2  3 ... f    0123456789abcdef", the column numbers in order.
bool is_column_header(const Line& line) {
    const std::vector<std::string> words = split_words(line.text, false);
    std::size_t columns = 0;
    while (columns < words.size() && columns < 16 && words[columns].size() == 1 &&
           is_hex_digit(words[columns][0]) &&
           static_cast<std::size_t>(hex_value(words[columns][0])) == columns)
        ++columns;
    if (columns < 4) return false;
    if (columns == words.size()) return true;
    return columns + 1 == words.size() &&
           words[columns] == std::string("0123456789abcdef", columns);
}

// A byte of a row: two hex digits, or 0x and one or two.
bool table_byte(const std::string& word, std::uint8_t& byte) {
    std::string digits;
    if (!byte_token(word, digits) || (!has_hex_prefix(word) && digits.size() != 2)) return false;
    byte = static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

// "ADDR: ", "0xADDR: " or "0xADDR ": the address's hex digits and where the bytes begin.
bool row_address(const std::string& text, std::string& address, std::size_t& rest) {
    const std::size_t end = std::min(text.find(' '), text.size());
    std::string word = text.substr(0, end);
    const bool prefixed = has_hex_prefix(word);
    const bool colon = !word.empty() && word.back() == ':';
    if (colon) word.pop_back();
    if (prefixed) word = word.substr(2);
    if ((!prefixed && !colon) || !all_hex(word) || word.size() > 8) return false;
    // Eight digits and a colon are xxd's offsets, read by xxd's form.
    if (!prefixed && word.size() >= 8) return false;
    address = word;
    rest = end;
    return true;
}

bool recognises_table(const Line& first) {
    if (is_column_header(first)) return true;
    std::string address;
    std::size_t rest = 0;
    if (!row_address(first.text, address, rest)) return false;
    const std::vector<std::string> words = split_words(first.text.substr(rest), false);
    std::uint8_t byte = 0;
    return !words.empty() && (table_byte(words[0], byte) || words[0] == "XX");
}

bool read_table(const DumpText& dump, std::vector<std::uint8_t>& out, std::string& form,
                std::string& error) {
    const DumpForm& f = kTableForm;
    std::vector<OffsetLine> lines;
    bool header = false, prefixed = false;
    for (const Line& line : dump.lines) {
        // i2cdump writes its header again above each block of a long read.
        if (is_column_header(line)) {
            header = true;
            continue;
        }
        OffsetLine o;
        o.line = &line;
        std::size_t rest = 0;
        if (!row_address(line.text, o.offset, rest)) {
            error = dump_error(dump, &line, f,
                               "no address ('00:', '0350:', '0x0350:' or '0x0350') at the "
                               "start of the line");
            return false;
        }
        prefixed = prefixed || has_hex_prefix(line.text);
        // Bytes one blank apart up to two blanks or more, where the text column begins.
        std::string bytes = line.text.substr(rest);
        const std::size_t first = bytes.find_first_not_of(' ');
        bytes = first == std::string::npos ? std::string() : bytes.substr(first);
        const std::size_t text = bytes.find("  ");
        if (text != std::string::npos) bytes.resize(text);
        for (const std::string& word : split_words(bytes, false)) {
            std::uint8_t byte = 0;
            if (word == "XX") {
                error = dump_error(dump, &line, f,
                                   "'XX': a byte the bus did not read; read the module again");
                return false;
            }
            if (!table_byte(word, byte)) {
                error = dump_error(dump, &line, f,
                                   "not a byte (two hex digits, or 0x and one or two): '" +
                                           printable(word) + "'");
                return false;
            }
            o.bytes.push_back(byte);
        }
        lines.push_back(o);
    }
    if (lines.empty()) {
        error = dump_error(dump, nullptr, f, "a header and no rows");
        return false;
    }
    int radix = 16;
    if (!choose_layout(dump, f, lines, {16}, 0, out, radix, error)) return false;
    form = header ? "i2cdump table" : prefixed ? "address table (0x addresses)" : "address table";
    return true;
}

// The fewest characters a text column written with tabs stood for: a run of blanks that holds a
// tab was at least as many blanks, and the blanks it starts with may have gone into the run
// before it.
std::size_t fewest_characters(const std::string& column) {
    return column.size() - static_cast<std::size_t>(std::count(column.begin(), column.end(), '\t'));
}

// Rows from their words: the address, then the bytes one blank apart (no row holds more than
// 16) and, three blanks after them, the text column, which i2cdump writes as many characters
// long as its row has bytes: where a text column may look like bytes, that says where it starts.
std::vector<Line> relaid_table(const std::vector<Line>& lines) {
    struct Row {
        std::vector<Word> words;
        std::size_t leading = 0;  // words after the address that may be bytes
    };
    std::vector<Row> rows(lines.size());
    bool columns = false;  // a row has words past its bytes: the table has a text column
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].tabbed.empty() || is_column_header(lines[i])) continue;
        rows[i].words = words_at(lines[i].tabbed);
        const std::vector<Word>& words = rows[i].words;
        std::size_t k = 1;
        for (std::uint8_t byte = 0; k < words.size() && k <= 16 &&
                                    (table_byte(words[k].text, byte) || words[k].text == "XX");
             ++k) {
        }
        rows[i].leading = k - 1;
        columns = columns || k < words.size();
    }
    std::vector<Line> relaid = lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Row& row = rows[i];
        if (row.words.empty()) continue;
        std::size_t bytes = row.leading;
        for (std::size_t k = row.leading; columns && k >= 1; --k) {
            if (k + 1 < row.words.size() &&
                fewest_characters(lines[i].tabbed.substr(row.words[k + 1].at)) <= k) {
                bytes = k;
                break;
            }
        }
        std::string text = row.words.front().text;
        for (std::size_t k = 1; k <= bytes; ++k) text += " " + row.words[k].text;
        if (bytes + 1 < row.words.size()) {
            std::string column = lines[i].tabbed.substr(row.words[bytes + 1].at);
            std::replace(column.begin(), column.end(), '\t', ' ');
            text += "   " + column;
        }
        relaid[i].text = text;
    }
    return relaid;
}

}  // namespace

const DumpForm kTableForm = {"table",
                             "address table",
                             "i2cdump's rows ('00: 40 07 ...', its header of column numbers and "
                             "its text column) or rows with an address of up to 7 digits and a "
                             "colon, or 0x ('0x0350: 40 07 ...', '0x0350 0x40')",
                             recognises_table,
                             read_table,
                             true,
                             relaid_table};

}  // namespace s5k4h7_otp
