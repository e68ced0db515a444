// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Fuzz target: arbitrary buffers, sizes and null pointers through the real shared object, several
// calls per input, each result checked against the image model.
//
// Input layout: byte 0 picks 1 to 4 calls; each call then takes one mode byte and up to 126
// bytes that overwrite the page area of an 850-byte buffer kept across the input's calls (so
// later calls see a buffer that differs from the one the choice was made on).
//   mode & 3 == 0 or 1: size 850
//   mode & 3 == 2:      a wrong size, kWrongSizes[(mode >> 2) % 6]
//   mode & 3 == 3:      bit 2 a null buffer, bit 3 a null record (neither: size 850)
//
// The library is loaded afresh for every input, and the model starts afresh with it. Carrying
// the choice across inputs would make an input's outcome depend on whichever input happened to
// run first in the process, so a finding would not reproduce from its own file, and only the
// first input of a run could ever reach the page choice.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "otp_host.h"
#include "otp_image.h"

namespace {

constexpr std::uint32_t kWrongSizes[] = {0, 849, 851, 126, 1, 0xFFFFFFFF};
constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::size_t kGuard = 12;  // bytes behind the record that must stay untouched

[[noreturn]] void finding(const char* what, int call) {
    std::fprintf(stderr, "format_fuzzer: call %d: %s\n", call, what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    // liblog's hook is process-wide; the capture lives as long as the process.
    static otp_host::LogCapture* capture = new otp_host::LogCapture();
    if (size == 0) return 0;

    otp_host::LoadedLibrary library(OTP_LIBRARY_PATH);
    if (!library.ok()) {
        std::fprintf(stderr, "format_fuzzer: %s\n", library.error().c_str());
        std::abort();
    }
    const EEPROMFormatWbDataFn format = library.apis().formatWbData;
    otp::Selection model;
    otp::Image buffer = otp::blank_image(0x00);

    const int calls = 1 + input[0] % 4;
    std::size_t pos = 1;
    for (int call = 0; call < calls && pos < size; ++call) {
        const std::uint8_t mode = input[pos++];
        const std::size_t take = std::min(otp::kPagesBytes, size - pos);
        std::memcpy(buffer.data(), input + pos, take);
        pos += take;

        std::uint32_t callSize = otp::kImageSize;
        bool nullData = false, nullRecord = false;
        if ((mode & 3) == 2) callSize = kWrongSizes[(mode >> 2) % 6];
        if ((mode & 3) == 3) {
            nullData = (mode & 4) != 0;
            nullRecord = (mode & 8) != 0;
        }

        alignas(WbCalibration) std::uint8_t record[sizeof(WbCalibration) + kGuard];
        std::memset(record, kUntouched, sizeof record);
        format(nullData ? nullptr : buffer.data(), callSize,
               nullRecord ? nullptr : static_cast<WbCalibration*>(static_cast<void*>(record)));

        const otp::CallOutcome want = otp::expected_call(model, nullData ? nullptr : buffer.data(),
                                                         callSize, !nullRecord);
        const auto got = capture->take();
        if (got.size() != want.lines.size()) finding("number of log lines differs", call);
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].priority != want.lines[i].priority || got[i].tag != "EEPROM_CAL" ||
                otp_host::without_line_number(got[i].message) != want.lines[i].message) {
                std::fprintf(stderr, "got  \"%s\"\nwant \"%s\"\n", got[i].message.c_str(),
                             want.lines[i].message.c_str());
                finding("log line differs", call);
            }
        }
        for (std::size_t i = sizeof(WbCalibration); i < sizeof record; ++i)
            if (record[i] != kUntouched) finding("wrote beyond the record", call);
        if (!want.record) {
            for (std::size_t i = 0; i < sizeof(WbCalibration); ++i)
                if (record[i] != kUntouched) finding("record written on a failed call", call);
            continue;
        }
        const WbCalibration expected{want.record->filled, want.record->kindCode,
                                     want.record->rOverG, want.record->bOverG,
                                     want.record->grOverGb};
        if (std::memcmp(record, &expected, sizeof expected) != 0)
            finding("record differs from the active page's unit ratios", call);
    }
    return 0;
}
