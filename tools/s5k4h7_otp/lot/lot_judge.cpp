// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One module of a lot judged in a worker: read, loaded fresh, called, and its log lines read
// back into the row.

#include "lot/lot_judge.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "input/text.h"
#include "otp_image.h"
#include "platform_log.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The text after "routine:N " of a library line; it runs to the line's end, so its data() is a
// C string.
std::string_view message_of(const std::string& line) {
    const std::size_t space = line.find(' ');
    return space == std::string::npos ? std::string_view(line)
                                      : std::string_view(line).substr(space + 1);
}

// Fetched once, and one context for every module of a thread: EVP_sha256() alone makes OpenSSL
// look its implementation up on every call, and EVP_Digest makes and frees a context each time.
// A context of each thread's own: the history's modules' stage makes its digest while the main
// thread hashes the library.
EVP_MD* sha256_md() {
    static EVP_MD* const kMd = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return kMd;
}

struct Sha256Context {
    EVP_MD_CTX* const context = EVP_MD_CTX_new();
    ~Sha256Context() { EVP_MD_CTX_free(context); }
    Sha256Context() = default;
    Sha256Context(const Sha256Context&) = delete;
    Sha256Context& operator=(const Sha256Context&) = delete;
};

}  // namespace

std::string sha256_of(const std::vector<std::uint8_t>& bytes) {
    thread_local const Sha256Context h;
    EVP_MD* const md = sha256_md();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (h.context == nullptr ||
        EVP_DigestInit_ex(h.context, md != nullptr ? md : EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(h.context, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(h.context, digest, &size) != 1)
        return "";
    return hex_of(std::string(reinterpret_cast<const char*>(digest), size));
}

namespace {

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
        const std::string_view m = message_of(entry.message);
        if (starts_with(m, kChecksum)) {
            const std::size_t pageIndex = examined++;
            if (pageIndex < otp_image::kPageCount && m.find("CRC_MATCH 0") != std::string::npos &&
                bytes.size() >= otp_image::kPagesBytes &&
                bytes[pageIndex * otp_image::kPageSize] == otp_image::kPageValidFlag)
                written = true;
        } else if (starts_with(m, kPageValid)) {
            row.page = static_cast<int>(std::strtol(m.data() + kPageValid.size(), nullptr, 16));
        } else if (starts_with(m, kIdentity)) {
            char mid[16], pn[16], sensor[16], lens[16], vcm[16], date8[16], date9[16];
            if (std::sscanf(m.data(),
                            "MID %15s PN %15s SenserID %15s LensID %15s VCMID %15s Date "
                            "%15[^/]/%15s",
                            mid, pn, sensor, lens, vcm, date8, date9) == 7) {
                row.mid = mid;
                row.pn = pn;
                row.sensorId = sensor;
                row.lensId = lens;
                row.vcmId = vcm;
                row.date.assign(date8).append("/").append(date9);
            } else {
                unparsed = std::string(m);
            }
        } else if (starts_with(m, kGolden)) {
            char rg[32], bg[32], grgb[32];
            if (std::sscanf(m.data(), "Golden R/G %31[^,], B/G %31[^,], Gr/Gb %31s", rg, bg,
                            grgb) == 3)
                row.golden = {std::string(rg), std::string(bg), std::string(grgb)};
            else
                unparsed = std::string(m);
        } else if (entry.priority == ANDROID_LOG_ERROR) {
            row.detail = std::string(m);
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

void prepare_judging() {
    (void)sha256_of({});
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
    row.readFromDisk = image.fromDisk;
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
    // Kept from module to module: the capture logs the next module's lines into this one's room.
    static std::vector<host_harness::LogEntry> log;
    how.capture->take(log);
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

}  // namespace s5k4h7_otp
