// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The formatting floor: the library's formats and arguments, through vsnprintf alone.

#include "log_floor.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_harness.h"
#include "otp_image.h"

namespace otp_log_floor {
namespace {

// liblog formats every line into a buffer of this size before it hands it on.
constexpr std::size_t kLogBufferSize = 1024;

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style so that -Wformat checks the copied formats
__attribute__((noinline, format(printf, 1, 2))) void format_line(const char* fmt, ...) {
    // vsnprintf writes at most 1023 characters and a terminating zero here, so a longer line is
    // cut rather than overrunning the buffer.
    char buffer[kLogBufferSize];
    va_list args;
    va_start(args, fmt);
    (void)std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    // Keep the compiler from dropping the formatting as dead.
    asm volatile("" : : "r"(buffer) : "memory");
}

// The sum is recomputed on each call, so the floor pays for the checksum arithmetic as well as for
// printing both values. The last argument is 1 when they agree and 0 when they differ.
void checksum_line(const LineNumbers& lines, const std::uint8_t* page) {
    const unsigned stored = page[otp_image::field::kChecksum];
    const unsigned calculated = otp_image::calculated_checksum(page);
    format_line("%s:%d " OTP_MESSAGE_CHECKSUM, "checksum_otp", lines.checksum, stored, calculated,
                stored == calculated ? 1 : 0);
}

// The number after "routine:" in the first captured line whose text contains `marker`.
int line_of(const std::vector<host_harness::LogEntry>& entries, const char* marker) {
    // The first match wins, so each marker must occur in no earlier line of another kind. A
    // matching line without a colon is passed over.
    for (const host_harness::LogEntry& e : entries) {
        if (e.message.find(marker) == std::string::npos) continue;
        const std::size_t colon = e.message.find(':');
        // atoi stops at the first character that is no digit: "routine:123 text" gives 123.
        if (colon != std::string::npos) return std::atoi(e.message.c_str() + colon + 1);
    }
    (void)std::fprintf(stderr, "log floor: the library logged no line with '%s'\n", marker);
    // Going on with a 0 would print fewer digits than the library does and make the floor too low.
    std::exit(1);
}

}  // namespace

LineNumbers learn_line_numbers(const char* library_path) {
    // Declared outside the block so that the lines outlive the capture and the library. At the
    // block's end the library is unloaded first, then the capture puts liblog's default logger
    // back, so a logger the caller installed earlier is no longer in place after this function.
    std::vector<host_harness::LogEntry> entries;
    {
        host_harness::LogCapture capture;
        host_harness::LoadedLibrary library(library_path);
        if (!library.ok()) {
            (void)std::fprintf(stderr, "log floor: %s\n", library.error().c_str());
            std::exit(1);
        }
        const otp_image::Image image = otp_image::image_with_valid_page(0);
        WbCalibration record{};
        // The choice-making call supplies the first six numbers; the call with 849 bytes adds the
        // buffer size line. Page 0 has to be valid, or there would be no " is valid." line to
        // learn from.
        library.apis().formatWbData(image.data(), 850, &record);
        library.apis().formatWbData(image.data(), 849, &record);
        // Taken while the capture lives, since its destructor deletes the list.
        entries = capture.take();
    }
    LineNumbers n;
    // The choosing call logs this line twice, once for the selection and once for the re-check;
    // the first one is read.
    n.checksum = line_of(entries, " REF_CRC ");
    n.pageValid = line_of(entries, " is valid.");
    n.identification = line_of(entries, " MID ");
    n.unit = line_of(entries, " Unit ");
    n.golden = line_of(entries, " Golden ");
    n.factor = line_of(entries, " Factor ");
    n.bufferSize = line_of(entries, " Invalid buffer size ");
    return n;
}

// Formats five lines: the checksum, the identity and three lines of ratios. The page's fields are
// decoded anew on each call, so that work is part of the floor too.
void call_after_choice(const LineNumbers& lines, const std::uint8_t* page) {
    checksum_line(lines, page);
    const otp_image::PageFields f = otp_image::read_page(page);
    format_line("%s:%d " OTP_MESSAGE_IDENTITY, "s5k4h7_otp_format_wbdata", lines.identification,
                f.mid, f.pn, f.sensorId, f.lensId, f.vcmId, f.date[0], f.date[1], f.phase,
                f.mfStatus, f.irfId);
    // Six ratios are decoded for nine printed values, because the Factor line reuses these three.
    const double u[3] = {otp_image::decode_ratio(f.unit[0]), otp_image::decode_ratio(f.unit[1]),
                         otp_image::decode_ratio(f.unit[2])};
    const double g[3] = {otp_image::decode_ratio(f.golden[0]), otp_image::decode_ratio(f.golden[1]),
                         otp_image::decode_ratio(f.golden[2])};
    // The labels joined at compile time, as the library's own formats hold them.
    format_line("%s:%d " OTP_LABEL_UNIT OTP_MESSAGE_RATIO_VALUES, "s5k4h7_otp_format_wbdata",
                lines.unit, u[0], u[1], u[2]);
    format_line("%s:%d " OTP_LABEL_GOLDEN OTP_MESSAGE_RATIO_VALUES, "s5k4h7_otp_format_wbdata",
                lines.golden, g[0], g[1], g[2]);
    // Factor prints the unit ratios again, not a quotient of unit and golden.
    format_line("%s:%d " OTP_LABEL_FACTOR OTP_MESSAGE_RATIO_VALUES, "s5k4h7_otp_format_wbdata",
                lines.factor, u[0], u[1], u[2]);
}

// Seven lines in all: a checksum and the page line here, then the five of call_after_choice, whose
// own checksum line stands for the re-check. The page number is fixed at 0, so `page` should be
// the start of an image whose page 0 is valid.
void call_making_choice(const LineNumbers& lines, const std::uint8_t* page) {
    checksum_line(lines, page);
    format_line("%s:%d " OTP_MESSAGE_PAGE_VALID, "s5k4h7_select_wb_page", lines.pageValid, 0u);
    call_after_choice(lines, page);
}

// Takes no page, as a call refused for its size formats nothing from the buffer. The accepted size
// is passed as size_t because the format's argument types are checked at compile time.
void rejected_call(const LineNumbers& lines, std::uint32_t size) {
    format_line("%s:%d " OTP_MESSAGE_BUFFER_SIZE, "is_buf_size_valid", lines.bufferSize, size,
                std::size_t{850});
}

}  // namespace otp_log_floor
