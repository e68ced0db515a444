// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The formatting floor: the library's formats and arguments, through vsnprintf alone.

#include "log_floor.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "otp_image.h"

namespace otp_bench {
namespace {

// liblog formats every line into a buffer of this size before it hands it on.
constexpr std::size_t kLogBufferSize = 1024;

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style so that -Wformat checks the copied formats
__attribute__((noinline, format(printf, 1, 2))) void format_line(const char* fmt, ...) {
    char buffer[kLogBufferSize];
    va_list args;
    va_start(args, fmt);
    (void)std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    // Keep the compiler from dropping the formatting as dead.
    asm volatile("" : : "r"(buffer) : "memory");
}

void checksum_line(const std::uint8_t* page) {
    const unsigned stored = page[otp::field::kChecksum];
    const unsigned calculated = otp::calculated_checksum(page);
    format_line("%s:%d REF_CRC 0x%x CALC_CRC 0x%x CRC_MATCH %d\n", "checksum_otp", 90, stored,
                calculated, stored == calculated ? 1 : 0);
}

}  // namespace

void floor_call_after_choice(const std::uint8_t* page) {
    checksum_line(page);
    const otp::PageFields f = otp::read_page(page);
    format_line(
            "%s:%d MID 0x%x PN 0x%x SenserID 0x%x LensID 0x%x VCMID 0x%x Date 0x%x/0x%x "
            "Phase 0x%x M/f_Status 0x%x IRf_ID 0x%x",
            "s5k4h7_otp_format_wbdata", 162, f.mid, f.pn, f.sensorId, f.lensId, f.vcmId, f.date[0],
            f.date[1], f.phase, f.mfStatus, f.irfId);
    const double u[3] = {otp::decode_ratio(f.unit[0]), otp::decode_ratio(f.unit[1]),
                         otp::decode_ratio(f.unit[2])};
    const double g[3] = {otp::decode_ratio(f.golden[0]), otp::decode_ratio(f.golden[1]),
                         otp::decode_ratio(f.golden[2])};
    format_line("%s:%d Unit   R/G %f, B/G %f, Gr/Gb %f", "s5k4h7_otp_format_wbdata", 172, u[0],
                u[1], u[2]);
    format_line("%s:%d Golden R/G %f, B/G %f, Gr/Gb %f", "s5k4h7_otp_format_wbdata", 176, g[0],
                g[1], g[2]);
    format_line("%s:%d Factor R/G %f, B/G %f, Gr/Gb %f", "s5k4h7_otp_format_wbdata", 191, u[0],
                u[1], u[2]);
}

void floor_call_making_choice(const std::uint8_t* page) {
    checksum_line(page);
    format_line("%s:%d Page 0x%x is valid.\n", "s5k4h7_select_wb_page", 122, 0u);
    floor_call_after_choice(page);
}

void floor_rejected_call(std::uint32_t size) {
    format_line("%s:%d Invalid buffer size %u. Expected %zu.", "is_buf_size_valid", 100, size,
                std::size_t{850});
}

}  // namespace otp_bench
