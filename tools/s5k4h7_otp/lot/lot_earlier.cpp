// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The rows of an earlier lot, checked whole before any module is judged: the comparison at the
// end then meets only rows of the kind it reads, and a fault is found before the lot's minutes,
// in the tool's own words and with its line.

#include "lot/lot_earlier.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "input/input.h"
#include "lot/lot_row.h"

namespace s5k4h7_otp {
namespace {

// The fields the comparison reads; a row may hold more (later columns).
constexpr std::array<const char*, 10> kRead = {"file",        "verdict",   "reason",    "unit_rg",
                                               "unit_bg",     "unit_grgb", "golden_rg", "golden_bg",
                                               "golden_grgb", "sha256"};

using Fields = std::map<std::string, std::string, std::less<>>;

// A flat JSON object of strings, read without building a tree: anything nested is refused at
// its first byte, so that no line can take the parser deep.
class FlatObject : public nlohmann::json_sax<nlohmann::json> {
  public:
    // The map is held by reference and filled as the parser goes, so it must outlive the reader;
    // after a refusal it may hold part of a row. Each callback that returns false ends the parse
    // at once, leaving the reason in `fault`.
    explicit FlatObject(Fields& fields) : fields_(fields) {}
    std::string fault;

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("true or false"); }
    bool number_integer(number_integer_t) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary"); }
    // At depth 0 the string is the whole line, not a member's value, and is refused. When a key is
    // repeated, the later value replaces the earlier one.
    bool string(string_t& value) override {
        if (depth_ != 1) return nested("a string");
        fields_[key_] = std::move(value);
        return true;
    }
    // Only the outermost object brings the depth to 1. A second one is refused as it opens, and
    // the depth, by then 2, makes nested() name the key it stands under.
    bool start_object(std::size_t) override { return ++depth_ == 1 || nested("an object"); }
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return nested("a list"); }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        // A reason already noted by another callback is kept, being more exact than a byte
        // position.
        if (fault.empty()) fault = "not JSON (at byte " + std::to_string(position) + ")";
        return false;
    }

  private:
    // At depth 0 there is no key to name yet, so the message of nested() is used. Inside the
    // object, {"unit_rg": 0.52} gives: "unit_rg" is a number, not a string.
    bool scalar(const char* what) {
        if (depth_ == 0) return nested(what);
        fault = "\"" + printable(key_, 40) + "\" is " + what + ", not a string";
        return false;
    }
    // Anything but a string as a member's value, or anything but an object as the line.
    bool nested(const char* what) {
        fault = depth_ == 0 ? std::string("not a JSON object but ") + what
                            : "\"" + printable(key_, 40) + "\" is " + what + ", not a string";
        return false;
    }
    Fields& fields_;
    std::string key_;
    int depth_ = 0;
};

// The empty text is refused first, as strtod would leave `end` on its terminator. "nan" and "inf"
// are read whole by strtod without an error, so only isfinite keeps them out, while "1e999" is
// caught by errno.
bool decimal(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(v);
}

// What is wrong with a row's fields, or "".
std::string row_fault(const Fields& f) {
    // This has to come first: the lookups below use find()->second without a test, which holds
    // only once every name in kRead is known to be there.
    for (const char* name : kRead)
        if (f.find(name) == f.end()) return std::string("no \"") + name + "\" field";
    const std::string& verdict = f.find("verdict")->second;
    if (verdict != "filled" && verdict != "rejected" && verdict != "failed" &&
        verdict != "unreadable")
        return "verdict '" + printable(verdict, 40) +
               "' is none of filled, rejected, failed, "
               "unreadable";
    // The ratios of a row with another verdict are not checked, so they may be empty or any text.
    if (verdict == "filled")
        for (const char* name :
             {"unit_rg", "unit_bg", "unit_grgb", "golden_rg", "golden_bg", "golden_grgb"})
            if (!decimal(f.find(name)->second))
                return std::string(name) + " '" + printable(f.find(name)->second, 40) +
                       "' of a filled module is not a number";
    const std::string& hash = f.find("sha256")->second;
    // An empty hash is accepted. One that is present must be in lower case: the same digest in
    // capitals is refused.
    if (!hash.empty() &&
        (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos))
        return "sha256 '" + printable(hash, 70) + "' is not 64 hex digits";
    return "";
}

// One CSV record from `line` onwards, reading further lines while a quote is open (a cell may
// hold a line end). False when the file ends inside a quote.
bool csv_record(FILE* in, std::string& line, std::vector<std::string>& cells, std::size_t& lines) {
    // A record has at least one cell, so an empty line gives a single empty one, and cells.back()
    // is valid from the start.
    cells.assign(1, "");
    bool quoted = false;
    // Kept outside the outer loop, so that after another line is appended the scan goes on where
    // it stopped, with the quote still open.
    std::size_t at = 0;
    while (true) {
        for (; at < line.size(); ++at) {
            const char c = line[at];
            if (quoted) {
                // Inside quotes, commas and line ends are plain text, and a doubled quote stands
                // for one: "a ""b""" in its outer quotes gives the cell a "b".
                if (c != '"')
                    cells.back() += c;
                else if (at + 1 < line.size() && line[at + 1] == '"')
                    cells.back() += line[++at];
                else
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                cells.emplace_back();
            } else if (c != '\n') {
                cells.back() += c;
            }
        }
        if (!quoted) return true;
        char* more = nullptr;
        std::size_t capacity = 0;
        // getline allocates the buffer because `more` is null, and it may do so even when it
        // fails, so both ways out free it.
        const ssize_t n = getline(&more, &capacity, in);
        if (n <= 0) {
            std::free(more);
            return false;
        }
        line.append(more, static_cast<std::size_t>(n));
        std::free(more);
        // Counted into the caller's number, so that the next record is reported at its true line
        // in the file.
        ++lines;
    }
}

}  // namespace

bool check_earlier_lot(const std::string& path, std::string& error) {
    const std::string name = printable(path, 200);
    const std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
    if (in == nullptr) {
        error = "--against " + name + ": " + std::strerror(errno);
        return false;
    }
    const auto refuse = [&](std::size_t line, const std::string& why) {
        error = "--against " + name + ":" + std::to_string(line) + ": " + why;
        return false;
    };
    char* raw = nullptr;
    std::size_t capacity = 0;
    // The guard holds the address of `raw`, not its value, because getline may move the buffer as
    // lines grow; what is freed at the end is the last one.
    const std::unique_ptr<char*, void (*)(char**)> owned(&raw, [](char** p) { std::free(*p); });
    std::vector<std::string> header, cells;
    bool json = false;
    std::size_t number = 0, rows = 0;
    while (true) {
        errno = 0;
        const ssize_t n = getline(&raw, &capacity, in.get());
        // getline returns -1 both at the end of the file and on an error, and ferror tells them
        // apart. Without that test a failed read would pass for a complete file.
        if (n < 0) {
            if (std::ferror(in.get()) != 0)
                return refuse(number + 1, std::string("cannot be read: ") + std::strerror(errno));
            break;
        }
        std::string line(raw, static_cast<std::size_t>(n));
        const std::size_t at = ++number;
        if (number == 1) {
            // The first line settles the format for the whole file; later lines are not examined
            // for it again.
            json = line.compare(0, 1, "{") == 0;
            if (!json && !holds_rows_of_a_lot(line))
                return refuse(1,
                              "not the rows of a lot this tool wrote (its JSON lines or its "
                              "CSV with its header)");
        }
        // A line without its end is taken as a file cut off while it was written, even if what is
        // left would parse.
        if (line.back() != '\n') return refuse(at, "the last line is cut short (no line end)");
        // New for each row, so that a missing field cannot be hidden by the row before it.
        Fields fields;
        if (json) {
            FlatObject reader(fields);
            if (!nlohmann::json::sax_parse(line, &reader)) return refuse(at, reader.fault);
        } else {
            if (!csv_record(in.get(), line, cells, number))
                return refuse(at, "a quoted cell that never ends: the file is cut short");
            // Tested again because csv_record may have appended the file's last line to this one.
            if (line.back() != '\n') return refuse(at, "the last line is cut short (no line end)");
            if (at == 1) {
                header = cells;
                continue;
            }
            // Must come before the loop, which uses the index of a cell to look up its name in the
            // header.
            if (cells.size() != header.size())
                return refuse(at, std::to_string(cells.size()) + " cells where the header has " +
                                          std::to_string(header.size()));
            for (std::size_t i = 0; i < cells.size(); ++i) fields[header[i]] = cells[i];
        }
        const std::string fault = row_fault(fields);
        if (!fault.empty()) return refuse(at, fault);
        ++rows;
    }
    // A CSV with nothing but its header gets past this and is accepted as a lot with no rows.
    if (number == 0) return refuse(1, "empty: not the rows of a lot");
    if (rows == 0 && json) return refuse(1, "no rows");
    return true;
}

}  // namespace s5k4h7_otp
