// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One module of a lot: judged with a fresh load of the library, written through one column
// table.

#include "lot_row.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "otp_image.h"
#include "platform_log.h"
#include "tool.h"

namespace otp_tool {
namespace {

// compare() clamps the count to the length of the text, so a text shorter than the prefix simply
// does not match and nothing is thrown.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The text after "routine:N " of a library line.
std::string message_of(const std::string& line) {
    // Only the first space matters: the rest of the message keeps its own spaces, and a line with
    // no space comes back whole.
    const std::size_t space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}

// Returns an empty string when the digest fails, which leaves the sha256 column blank and does not
// affect the verdict.
std::string sha256_of(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return "";
    return hex_of(std::string(reinterpret_cast<const char*>(digest), size));
}

// Nine significant digits tell any two floats apart, so 0.587f is written as 0.587000012 and not
// as a rounded 0.587.
std::string float_text(float value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// The library's lines this reads back, in the formats the image model writes them:
//   "REF_CRC 0x%x CALC_CRC 0x%x CRC_MATCH %d"       (checksum_otp, INFO)
//   "Page 0x%x is valid."                           (s5k4h7_select_wb_page, INFO)
//   "MID 0x%x PN 0x%x SenserID 0x%x LensID 0x%x VCMID 0x%x Date 0x%x/0x%x ..." (INFO)
//   "Golden R/G %f, B/G %f, Gr/Gb %f"               (INFO)
//   "Invalid buffer size ...", "Invalid CRC", "All otp pages are invalid"   (ERROR)
void read_log(Row& row, const std::vector<std::uint8_t>& bytes,
              const std::vector<host_harness::LogEntry>& log) {
    bool written = false;  // a page with flag 0x40 failed its checksum in the library's lines
    // Counts the REF_CRC lines seen so far. The lines carry no page number, so the first is taken
    // as page 0, the second as page 1, and so on; this holds only while the log has one module's
    // lines, in page order.
    std::size_t examined = 0;
    std::string unparsed;
    for (const host_harness::LogEntry& entry : log) {
        const std::string m = message_of(entry.message);
        if (starts_with(m, "REF_CRC ")) {
            const std::size_t pageIndex = examined++;
            // The size test comes before the index, so a short image is never read past its end.
            // For the third REF_CRC line the flag is read at 2 * kPageSize. A failed page with any
            // other flag does not count as written.
            if (pageIndex < otp_image::kPageCount && m.find("CRC_MATCH 0") != std::string::npos &&
                bytes.size() >= otp_image::kPagesBytes &&
                bytes[pageIndex * otp_image::kPageSize] == otp_image::kValidFlag)
                written = true;
        } else if (starts_with(m, "Page 0x")) {
            // Skips the seven characters of "Page 0x"; strtol then stops at the space, so "Page
            // 0x1 is valid." gives 1. A later such line replaces an earlier one.
            row.page = static_cast<int>(std::strtol(m.c_str() + 7, nullptr, 16));
        } else if (starts_with(m, "MID ")) {
            char mid[16], pn[16], sensor[16], lens[16], vcm[16], d8[16], d9[16];
            // Each width is one less than its buffer, leaving room for the terminator. The row is
            // changed only if all seven values were read, so it never holds half an
            // identification. What follows the second date value is ignored.
            if (std::sscanf(m.c_str(),
                            "MID %15s PN %15s SenserID %15s LensID %15s VCMID %15s Date "
                            "%15[^/]/%15s",
                            mid, pn, sensor, lens, vcm, d8, d9) == 7) {
                row.mid = mid;
                row.pn = pn;
                row.sensorId = sensor;
                row.lensId = lens;
                row.vcmId = vcm;
                row.date = std::string(d8) + "/" + d9;
            } else {
                unparsed = m;
            }
        } else if (starts_with(m, "Golden ")) {
            char rg[32], bg[32], grgb[32];
            if (std::sscanf(m.c_str(), "Golden R/G %31[^,], B/G %31[^,], Gr/Gb %31s", rg, bg,
                            grgb) == 3)
                row.golden = {rg, bg, grgb};
            else
                unparsed = m;
        } else if (entry.priority == ANDROID_LOG_ERROR) {
            // Each error line overwrites the detail and the reason, so the last one logged
            // decides. A closing "All otp pages are invalid" therefore replaces an earlier
            // "Invalid CRC", and `written` is what keeps the reason at "checksum" in that case.
            row.detail = m;
            if (starts_with(m, "Invalid buffer size"))
                row.reason = "wrong size";
            else if (starts_with(m, "Invalid CRC"))
                row.reason = "checksum";
            else if (starts_with(m, "All otp pages are invalid"))
                row.reason = written ? "checksum" : "no valid page";
            else
                row.reason = "rejected";
        }
    }
    // A filled record whose identification or golden line did not read back: its columns
    // would be empty without a word, so the row says why.
    if (row.verdict == Verdict::kFilled && (row.mid.empty() || row.golden[0].empty()))
        row.detail = "a log line did not read back: '" +
                     printable(unparsed.empty() ? "(no MID or Golden line)" : unparsed, 200) + "'";
}

}  // namespace

Row judge(const std::string& path, const std::string& library, const InputFormat& format,
          host_harness::LogCapture& capture) {
    Row row;
    row.file = path;
    InputImage image;
    std::string error;
    // An unreadable file returns before the library is loaded. Its verdict stays at the default
    // kRejected, and size and sha256 stay empty; `readable` sets it apart from a module the
    // library turned down.
    if (!read_input(path, format, image, error, true)) {
        row.readable = false;
        row.reason = "unreadable file";
        row.detail = error;
        return row;
    }
    row.size = image.bytes.size();
    row.form = image.form;
    row.sha256 = sha256_of(image.bytes);

    // Declared outside the block because both results must outlive `loaded`, whose lifetime ends
    // with it.
    std::optional<WbCalibration> record;
    bool outside = false;
    {
        const host_harness::LoadedLibrary loaded(library);
        record = host_harness::call_as_host(loaded, image.bytes, &outside);
    }
    // Tested before the record is looked at: a call that wrote beside the record is a failure even
    // if it also returned one. The log is still taken, though unused, so that its lines are not
    // left for the next module.
    if (outside) {
        row.verdict = Verdict::kFailed;
        // WorkerPool::pump compares the reason with this exact text to decide that the worker must
        // be replaced, so the two strings have to change together.
        row.reason = "wrote outside the record";
        row.detail = "the library wrote bytes beside the 20-byte record";
        (void)capture.take();
        return row;
    }
    // Has to be set before read_log, whose last check depends on the verdict.
    row.verdict = record ? Verdict::kFilled : Verdict::kRejected;
    if (record) row.unit = {record->rOverG, record->bOverG, record->grOverGb};
    read_log(row, image.bytes, capture.take());
    // Covers a rejection for which the library logged no error line.
    if (!record && row.reason.empty()) row.reason = "rejected";
    if (!record) row.page.reset();  // the page the choice settled on, for accepted modules
    return row;
}

namespace {

// These words also travel on the wire, where row_from_wire compares them to get the verdict back.
const char* verdict_text(Verdict v) {
    return v == Verdict::kFilled ? "filled" : v == Verdict::kFailed ? "failed" : "rejected";
}

// The unit columns use this to stay blank for other verdicts, where the zeros in `unit` are
// defaults and not measurements.
bool filled(const Row& r) {
    return r.verdict == Verdict::kFilled;
}

// A name as valid UTF-8 text: each byte that is not becomes U+FFFD (file_bytes keeps the exact
// name).
std::string utf8_name(const std::string& name) {
    if (valid_utf8(name)) return name;
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // The longest valid sequence that starts here, if any.
        std::size_t len = 0;
        // Lengths are tried from 1 up and the first valid one wins, so one character is copied at
        // a time. For the bytes 61 FF C3 A9, "a" is copied, FF becomes U+FFFD, and C3 A9 is
        // accepted at n = 2.
        for (std::size_t n = 1; n <= 4 && i + n <= name.size() && len == 0; ++n) {
            const std::string piece = name.substr(i, n);
            if (valid_utf8(piece)) len = n;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out += name.substr(i, len);
            // The loop's own ++i adds the last step.
            i += len - 1;
        }
    }
    return out;
}

}  // namespace

// The order here is the order of the CSV cells and of the wire fields. A new column with onWire
// set also needs an assignment in row_from_wire, or its value is lost between worker and main
// process.
const std::vector<Column>& columns() {
    static const std::vector<Column> kColumns = {
            {"file", [](const Row& r) { return utf8_name(r.file); }, false},
            {"verdict", [](const Row& r) { return std::string(verdict_text(r.verdict)); }, true},
            {"reason", [](const Row& r) { return r.reason; }, true},
            {"page", [](const Row& r) { return r.page ? std::to_string(*r.page) : ""; }, true},
            {"mid", [](const Row& r) { return r.mid; }, true},
            {"pn", [](const Row& r) { return r.pn; }, true},
            {"sensor_id", [](const Row& r) { return r.sensorId; }, true},
            {"lens_id", [](const Row& r) { return r.lensId; }, true},
            {"vcm_id", [](const Row& r) { return r.vcmId; }, true},
            {"date", [](const Row& r) { return r.date; }, true},
            {"unit_rg", [](const Row& r) { return filled(r) ? float_text(r.unit[0]) : ""; }, true},
            {"unit_bg", [](const Row& r) { return filled(r) ? float_text(r.unit[1]) : ""; }, true},
            {"unit_grgb", [](const Row& r) { return filled(r) ? float_text(r.unit[2]) : ""; },
             true},
            {"golden_rg", [](const Row& r) { return r.golden[0]; }, true},
            {"golden_bg", [](const Row& r) { return r.golden[1]; }, true},
            {"golden_grgb", [](const Row& r) { return r.golden[2]; }, true},
            {"size", [](const Row& r) { return r.size ? std::to_string(*r.size) : ""; }, true},
            {"form", [](const Row& r) { return r.form; }, true},
            {"detail", [](const Row& r) { return r.detail; }, true},
            {"sha256", [](const Row& r) { return r.sha256; }, true},
            {"same_as", [](const Row& r) { return utf8_name(r.sameAs); }, false},
            {"file_bytes", [](const Row& r) { return valid_utf8(r.file) ? "" : hex_of(r.file); },
             false},
    };
    return kColumns;
}

std::string row_to_wire(const Row& row) {
    std::string wire;
    for (const Column& c : columns()) {
        if (!c.onWire) continue;
        wire += c.text(row);
        wire += '\0';
    }
    // `readable` has no column, so it goes last, after the 19 column texts, where the reader takes
    // it from f.back().
    wire += row.readable ? '1' : '0';
    wire += '\0';
    return wire;
}

// Both false returns come before the row is touched. The file name is not on the wire: the caller
// sets row.file itself. On false, pump treats the worker as ended and files a failed row.
bool row_from_wire(const std::string& wire, Row& row) {
    std::vector<std::string> f;
    std::size_t start = 0;
    while (start < wire.size()) {
        const std::size_t end = wire.find('\0', start);
        if (end == std::string::npos) return false;
        f.push_back(wire.substr(start, end - start));
        start = end + 1;
    }
    std::size_t k = 0;
    std::vector<std::string> text;
    for (const Column& c : columns())
        if (c.onWire) text.emplace_back(c.name);
    // Besides refusing a cut message, this keeps f[i] in range for each column index in the lookup
    // below.
    if (f.size() != text.size() + 1) return false;
    // Looks a field up by column name, so reordering the table needs no change here. The names
    // must be spelled as in columns(), since an unknown one yields the last field.
    const auto at = [&](const char* name) -> const std::string& {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == name) return f[i];
        return f.back();
    };
    const std::string& verdict = at("verdict");
    row.verdict = verdict == "filled"   ? Verdict::kFilled
                  : verdict == "failed" ? Verdict::kFailed
                                        : Verdict::kRejected;
    row.reason = at("reason");
    // An empty text leaves the page unset, which keeps "no page" distinct from page 0; size works
    // the same way.
    if (!at("page").empty())
        row.page = static_cast<int>(std::strtol(at("page").c_str(), nullptr, 10));
    row.mid = at("mid");
    row.pn = at("pn");
    row.sensorId = at("sensor_id");
    row.lensId = at("lens_id");
    row.vcmId = at("vcm_id");
    row.date = at("date");
    // "%.9g" gives every float exactly, so strtof gives back the record's bits.
    const char* unit[] = {"unit_rg", "unit_bg", "unit_grgb"};
    const char* golden[] = {"golden_rg", "golden_bg", "golden_grgb"};
    for (k = 0; k < 3; ++k) {
        // Rows that are not filled send an empty text, which strtof turns into 0, the field's
        // default.
        row.unit[k] = std::strtof(at(unit[k]).c_str(), nullptr);
        row.golden[k] = at(golden[k]);
    }
    if (!at("size").empty()) row.size = std::strtoul(at("size").c_str(), nullptr, 10);
    row.form = at("form");
    row.detail = at("detail");
    row.sha256 = at("sha256");
    row.readable = f.back() == "1";
    return true;
}

namespace {

// A cell a spreadsheet would take for a formula (or that starts with a tab or a carriage
// return) gets a leading "'", the common rule; the JSON lines keep the exact text.
std::string csv_cell(const std::string& text) {
    std::string cell = text;
    // Done before the quoting, so the mark ends up inside the quotes: =a,b becomes "'=a,b". A
    // negative number is marked too.
    if (!cell.empty() && std::strchr("=+-@\t\r", cell[0]) != nullptr) cell = "'" + cell;
    if (cell.find_first_of(",\"\n\r") == std::string::npos) return cell;
    std::string quoted = "\"";
    // A quote inside a quoted cell is doubled: a"b becomes "a""b".
    for (char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

std::string csv_header() {
    std::string line;
    // The names are plain words, so they skip csv_cell, and an empty line reliably means the first
    // column.
    for (const Column& c : columns()) line += (line.empty() ? "" : ",") + std::string(c.name);
    return line + "\n";
}

std::string csv_line(const Row& row) {
    std::string line;
    // A flag is needed here because the first cell may be empty, so an empty line would not prove
    // that no cell was written.
    bool first = true;
    for (const Column& c : columns()) {
        if (!first) line += ',';
        first = false;
        line += csv_cell(c.text(row));
    }
    return line + "\n";
}

// Values are the same texts as in the CSV, so numbers appear as JSON strings, without csv_cell's
// marks. Keys come out sorted by name, since nlohmann::json keeps objects in a sorted map.
std::string jsonl_line(const Row& row) {
    nlohmann::json j = nlohmann::json::object();
    for (const Column& c : columns()) {
        if (std::strcmp(c.name, "file") == 0 || std::strcmp(c.name, "file_bytes") == 0 ||
            std::strcmp(c.name, "same_as") == 0)
            continue;
        j[c.name] = c.text(row);
    }
    add_file_name(j, row.file);
    j["same_as"] = row.sameAs;
    // An indent of -1 puts the object on one line, and newlines inside values are escaped, so one
    // row is one line. The replace handler matters for same_as, which is stored raw: the default
    // handler would throw on bytes that are not UTF-8.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace otp_tool
