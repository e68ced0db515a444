// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One module of a lot: judged with a fresh load of the library, written through one column
// table.

#include "lot/lot_row.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <numeric>

#include "otp_image.h"
#include "platform_log.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The text after "routine:N " of a library line.
std::string message_of(const std::string& line) {
    const std::size_t space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}

std::string sha256_of(const std::vector<std::uint8_t>& bytes) {
    // Fetched once: EVP_sha256() alone makes OpenSSL look its implementation up on every call.
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size,
                   kSha256 != nullptr ? kSha256 : EVP_sha256(), nullptr) != 1)
        return "";
    return hex_of(std::string(reinterpret_cast<const char*>(digest), size));
}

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
    static const std::string kChecksum = otp_image::message_head(OTP_MESSAGE_CHECKSUM),
                             kPageValid = otp_image::message_head(OTP_MESSAGE_PAGE_VALID),
                             kIdentity = otp_image::message_head(OTP_MESSAGE_IDENTITY),
                             kGolden = OTP_LABEL_GOLDEN " ",
                             kBufferSize = otp_image::message_head(OTP_MESSAGE_BUFFER_SIZE);
    bool written = false;  // a page with flag 0x40 failed its checksum in the library's lines
    std::size_t examined = 0;
    std::string unparsed;
    for (const host_harness::LogEntry& entry : log) {
        const std::string m = message_of(entry.message);
        if (starts_with(m, kChecksum)) {
            const std::size_t pageIndex = examined++;
            if (pageIndex < otp_image::kPageCount && m.find("CRC_MATCH 0") != std::string::npos &&
                bytes.size() >= otp_image::kPagesBytes &&
                bytes[pageIndex * otp_image::kPageSize] == otp_image::kPageValidFlag)
                written = true;
        } else if (starts_with(m, kPageValid)) {
            row.page = static_cast<int>(std::strtol(m.c_str() + kPageValid.size(), nullptr, 16));
        } else if (starts_with(m, kIdentity)) {
            char mid[16], pn[16], sensor[16], lens[16], vcm[16], d8[16], d9[16];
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
        } else if (starts_with(m, kGolden)) {
            char rg[32], bg[32], grgb[32];
            if (std::sscanf(m.c_str(), "Golden R/G %31[^,], B/G %31[^,], Gr/Gb %31s", rg, bg,
                            grgb) == 3)
                row.golden = {rg, bg, grgb};
            else
                unparsed = m;
        } else if (entry.priority == ANDROID_LOG_ERROR) {
            row.detail = m;
            if (starts_with(m, kBufferSize))
                row.reason = "wrong size";
            else if (starts_with(m, OTP_MESSAGE_INVALID_CRC))
                row.reason = "checksum";
            else if (starts_with(m, OTP_MESSAGE_NO_VALID_PAGE))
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

namespace {

// A call that leaves a process or a thread of its own behind: the worker cannot vouch for the
// next module's row while it runs (it may write into the worker's memory or pipes), so the row
// says so and the worker is replaced. Both checks are a system call, against a module's 40 us.
std::string left_behind() {
    siginfo_t info{};
    // The worker starts no child: any child, running or ended, is the library's.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return "left a child process behind";
    // A task folder holds "." and ".." besides one entry per thread. It is kept open, since its
    // link count is counted afresh on every fstat, and looking the path up costs more than the
    // call; where the library closed or replaced the descriptor, the path is looked up again.
    static struct stat task {};
    static const int fd = [] {
        const int f = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (f >= 0 && fstat(f, &task) != 0) task = {};
        return f;
    }();
    struct stat st;
    const bool held =
            fd >= 0 && fstat(fd, &st) == 0 && st.st_ino == task.st_ino && st.st_dev == task.st_dev;
    if (!held && stat("/proc/self/task", &st) != 0) return "";
    if (st.st_nlink > 3) return "left a thread running";
    return "";
}

}  // namespace

Row unreadable_row(std::string file, std::string detail) {
    Row row;
    row.file = std::move(file);
    row.verdict = Verdict::kUnreadable;
    row.reason = "unreadable file";
    row.detail = std::move(detail);
    return row;
}

bool holds_rows_of_a_lot(const std::string& head) {
    return head.compare(0, 20, csv_header(), 0, 20) == 0 || head.compare(0, 8, "{\"date\":") == 0;
}

Row judge(const std::string& path, const std::optional<std::vector<std::uint8_t>>& bytes,
          const Judge& how, bool seenRegular) {
    Row row;
    row.file = path;
    InputImage image;
    std::string error;
    const bool read =
            bytes ? image_from_bytes(printable(path, 200), *bytes, how.format, image, error)
                  : read_input(path, how.format, image, error,
                               seenRegular ? Opening::kSeenRegular : Opening::kRegularOnly);
    if (!read) return unreadable_row(path, error);
    row.size = image.bytes.size();
    row.form = image.form;
    row.sha256 = sha256_of(image.bytes);

    *how.phase = kPhaseLibrary;
    auto loaded = std::make_unique<host_harness::LoadedLibrary>(how.library);
    bool outside = false;
    const std::optional<WbCalibration> record =
            host_harness::call_as_host(*loaded, image.bytes, &outside);
    // A copy the library forked: the module's row is its parent's to send.
    if (getpid() != how.self) _exit(0);
    const std::string behind = left_behind();
    const std::vector<host_harness::LogEntry> log = how.capture->take();
    if (outside || !behind.empty()) {
        // Never unloaded: a thread it left would run unmapped code. The worker is replaced
        // after this row, and a crash until then is still the library's.
        (void)loaded.release();
        row.verdict = Verdict::kFailed;
        row.reason = outside ? "wrote outside the record" : behind;
        row.detail = outside ? "the library wrote bytes beside the record"
                             : "what the library started goes on after its call returned";
        row.retireWorker = true;
        return row;
    }
    loaded.reset();
    *how.phase = kPhaseTool;
    row.verdict = record ? Verdict::kFilled : Verdict::kRejected;
    if (record) row.unit = {record->rOverG, record->bOverG, record->grOverGb};
    read_log(row, image.bytes, log);
    if (!record && row.reason.empty()) row.reason = "rejected";
    if (!record) row.page.reset();  // the page the choice settled on, for accepted modules
    return row;
}

namespace {

const char* verdict_text(Verdict v) {
    switch (v) {
        case Verdict::kFilled:
            return "filled";
        case Verdict::kFailed:
            return "failed";
        case Verdict::kUnreadable:
            return "unreadable";
        case Verdict::kRejected:
            break;
    }
    return "rejected";
}

bool filled(const Row& r) {
    return r.verdict == Verdict::kFilled;
}

}  // namespace

const std::vector<Column>& columns() {
    static const std::vector<Column> kColumns = {
            {"file", [](const Row& r) { return utf8_text(r.file); }},
            {"verdict", [](const Row& r) { return std::string(verdict_text(r.verdict)); }},
            {"reason", [](const Row& r) { return r.reason; }},
            {"page", [](const Row& r) { return r.page ? std::to_string(*r.page) : ""; }},
            {"mid", [](const Row& r) { return r.mid; }},
            {"pn", [](const Row& r) { return r.pn; }},
            {"sensor_id", [](const Row& r) { return r.sensorId; }},
            {"lens_id", [](const Row& r) { return r.lensId; }},
            {"vcm_id", [](const Row& r) { return r.vcmId; }},
            {"date", [](const Row& r) { return r.date; }},
            {"unit_rg", [](const Row& r) { return filled(r) ? float_text(r.unit[0]) : ""; }},
            {"unit_bg", [](const Row& r) { return filled(r) ? float_text(r.unit[1]) : ""; }},
            {"unit_grgb", [](const Row& r) { return filled(r) ? float_text(r.unit[2]) : ""; }},
            {"golden_rg", [](const Row& r) { return r.golden[0]; }},
            {"golden_bg", [](const Row& r) { return r.golden[1]; }},
            {"golden_grgb", [](const Row& r) { return r.golden[2]; }},
            {"size", [](const Row& r) { return r.size ? std::to_string(*r.size) : ""; }},
            {"form", [](const Row& r) { return r.form; }},
            {"detail", [](const Row& r) { return r.detail; }},
            {"sha256", [](const Row& r) { return r.sha256; }},
            // Joined by the main process, which alone knows the lot's earlier files.
            {"same_as", [](const Row&) { return std::string(); }},
            {"file_bytes", [](const Row& r) { return valid_utf8(r.file) ? "" : hex_of(r.file); }},
    };
    return kColumns;
}

namespace {

// A cell a spreadsheet would take for a formula (or that starts with a tab or a carriage
// return) gets a leading "'", the common rule; the JSON lines keep the exact text.
std::string csv_cell(const std::string& text) {
    std::string cell = text;
    if (!cell.empty() && std::strchr("=+-@\t\r", cell[0]) != nullptr) cell = "'" + cell;
    if (cell.find_first_of(",\"\n\r") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// `text` as a JSON string: valid UTF-8 (utf8_text), quotes, backslashes and control bytes
// escaped.
void append_json_string(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : utf8_text(text)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

RowText row_text(const Row& row, RowTexts texts) {
    // Each column's text once, for both forms; the JSON members' order (by name, as a JSON
    // library writes them) is the same for every row, so it is worked out once.
    const std::vector<Column>& all = columns();
    static const std::size_t kSameAs = static_cast<std::size_t>(
            std::find_if(all.begin(), all.end(),
                         [](const Column& c) { return std::strcmp(c.name, "same_as") == 0; }) -
            all.begin());
    static const std::size_t kFileBytes = static_cast<std::size_t>(
            std::find_if(all.begin(), all.end(),
                         [](const Column& c) { return std::strcmp(c.name, "file_bytes") == 0; }) -
            all.begin());
    // The members in the order of their names, as a JSON library writes them; file_bytes only
    // where the name is not UTF-8.
    static const std::vector<std::size_t> kJsonOrder = [&all] {
        std::vector<std::size_t> order(all.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&all](std::size_t x, std::size_t y) {
            return std::strcmp(all[x].name, all[y].name) < 0;
        });
        return order;
    }();
    std::vector<std::string> cells(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        if (i != kSameAs) cells[i] = all[i].text(row);

    RowText out;
    if (texts == RowTexts::kBoth || texts == RowTexts::kCsv) {
        std::string* csv = &out.csvHead;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i != 0) *csv += ',';
            if (i == kSameAs) {
                csv = &out.csvTail;
                continue;
            }
            *csv += csv_cell(cells[i]);
        }
        out.csvTail += '\n';
    }
    if (texts == RowTexts::kBoth || texts == RowTexts::kJson) {
        // Written by hand: a module's line is a few microseconds of a worker's time, not a
        // document tree.
        std::string line = "{";
        const bool fileBytes = !cells[kFileBytes].empty();
        bool first = true;
        for (const std::size_t i : kJsonOrder) {
            if (i == kFileBytes && !fileBytes) continue;
            if (!first) line += ',';
            first = false;
            if (i == kSameAs) {
                out.jsonHead = std::move(line);  // the main process writes this member
                line.clear();
                continue;
            }
            line += '"';
            line += all[i].name;
            line += "\":";
            append_json_string(line, cells[i]);
        }
        line += "}\n";
        out.jsonTail = std::move(line);
    }
    return out;
}

void append_csv(std::string& out, const RowText& text, const std::string& sameAs) {
    out += text.csvHead;
    if (!sameAs.empty()) out += csv_cell(utf8_text(sameAs));
    out += text.csvTail;
}

void append_jsonl(std::string& out, const RowText& text, const std::string& sameAs) {
    out += text.jsonHead;
    out += "\"same_as\":";
    append_json_string(out, sameAs);
    out += text.jsonTail;
}

std::string csv_header() {
    std::string line;
    for (const Column& c : columns()) line += (line.empty() ? "" : ",") + std::string(c.name);
    return line + "\n";
}

namespace {

// The facts in fixed places, before the strings.
struct ReplyFacts {
    std::uint8_t verdict;
    std::uint8_t hasPage;
    std::uint8_t page;
    std::uint8_t retire;
    float unit[3];
};

void put_string(std::string& out, const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out += text;
}

bool get_string(const char*& p, const char* end, std::string& text) {
    std::uint32_t size = 0;
    if (static_cast<std::size_t>(end - p) < sizeof size) return false;
    std::memcpy(&size, p, sizeof size);
    p += sizeof size;
    if (static_cast<std::size_t>(end - p) < size) return false;
    text.assign(p, size);
    p += size;
    return true;
}

}  // namespace

void append_reply(std::string& out, std::uint32_t sequence, const Row& row, const RowText& text) {
    const std::size_t start = out.size();
    const ReplyHeader header{kReplyMark, sequence, 0};
    out.append(reinterpret_cast<const char*>(&header), sizeof header);
    ReplyFacts facts{};
    facts.verdict = static_cast<std::uint8_t>(row.verdict);
    facts.hasPage = row.page ? 1 : 0;
    facts.page = static_cast<std::uint8_t>(row.page.value_or(0));
    facts.retire = row.retireWorker ? 1 : 0;
    std::memcpy(facts.unit, row.unit.data(), sizeof facts.unit);
    out.append(reinterpret_cast<const char*>(&facts), sizeof facts);
    for (const std::string* s :
         {&row.reason, &row.detail, &row.golden[0], &row.golden[1], &row.golden[2], &row.sha256,
          &text.csvHead, &text.csvTail, &text.jsonHead, &text.jsonTail})
        put_string(out, *s);
    const auto length = static_cast<std::uint32_t>(out.size() - start - sizeof header);
    std::memcpy(&out[start + offsetof(ReplyHeader, length)], &length, sizeof length);
}

bool reply_from_wire(const char* data, std::size_t size, Row& row, RowText& text) {
    const char* p = data;
    const char* end = data + size;
    ReplyFacts facts{};
    if (size < sizeof facts) return false;
    std::memcpy(&facts, p, sizeof facts);
    p += sizeof facts;
    if (facts.verdict > static_cast<std::uint8_t>(Verdict::kUnreadable) || facts.hasPage > 1 ||
        facts.retire > 1)
        return false;
    row.verdict = static_cast<Verdict>(facts.verdict);
    if (facts.hasPage != 0) row.page = facts.page;
    row.retireWorker = facts.retire != 0;
    std::memcpy(row.unit.data(), facts.unit, sizeof facts.unit);
    const std::initializer_list<std::string*> strings = {
            &row.reason, &row.detail,   &row.golden[0], &row.golden[1], &row.golden[2],
            &row.sha256, &text.csvHead, &text.csvTail,  &text.jsonHead, &text.jsonTail};
    if (!std::all_of(strings.begin(), strings.end(),
                     [&p, end](std::string* s) { return get_string(p, end, *s); }))
        return false;
    return p == end && (row.sha256.empty() || row.sha256.size() == 64);
}

}  // namespace s5k4h7_otp
