// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One fuzz input through the formatting routine, each call's lines and record checked against the
// image model.

#include "fuzz_input.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __has_include
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif

#include "host_harness.h"
#include "otp_image.h"

namespace fuzz_input {
namespace {

// The neighbours of 850, the bare page area, and the extremes of the type. play() indexes this
// list modulo 6, so a change in its length must be made there too.
constexpr std::uint32_t kWrongSizes[] = {0, 849, 851, 126, 1, 0xFFFFFFFF};

// Aborting, rather than returning an error, is what makes libFuzzer keep the input and a plain
// replay fail.
[[noreturn]] void finding(const char* what, int call) {
    std::fprintf(stderr, "fuzz: call %d: %s\n", call, what);
    std::abort();
}

}  // namespace

// The library may read the 126 page bytes and no more: the rest of an 850-byte buffer is made
// unreadable for AddressSanitizer while a call runs.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_INPUT_POISONS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(FUZZ_INPUT_POISONS)
// gcc announces AddressSanitizer through this macro, clang through __has_feature.
#define FUZZ_INPUT_POISONS 1
#endif

// Covers bytes 126 to 849, 724 in all. Without AddressSanitizer it does nothing, and the casts
// only keep the parameters used.
void poison_past_the_pages(otp_image::Image& buffer, bool poisoned) {
#ifdef FUZZ_INPUT_POISONS
    std::uint8_t* past = buffer.data() + otp_image::kPagesBytes;
    const std::size_t size = buffer.size() - otp_image::kPagesBytes;
    if (poisoned)
        __asan_poison_memory_region(past, size);
    else
        __asan_unpoison_memory_region(past, size);
#else
    (void)buffer;
    (void)poisoned;
#endif
}

void play(EEPROMFormatWbDataFn format, const std::uint8_t* input, std::size_t size,
          const otp_image::PageSelection& start) {
    // liblog's hook is process-wide; the capture lives as long as the process.
    static host_harness::LogCapture* capture = new host_harness::LogCapture();
    // Byte 0 is read below, so an empty input has to stop here.
    if (size == 0) return;
    // One model serves all the calls of an input, as one loaded library does; a new one for each
    // call would forget the page choice.
    otp_image::PageSelection model = start;
    otp_image::Image buffer = otp_image::blank_image(0x00);

    // A first byte of 7 gives 1 + 3 = 4 calls. It is an upper bound: the loop also ends when the
    // bytes run out.
    const int calls = 1 + input[0] % 4;
    std::size_t pos = 1;
    for (int call = 0; call < calls && pos < size; ++call) {
        const std::uint8_t mode = input[pos++];
        // A short tail overwrites only the start of the pages. With 130 bytes of input, the first
        // call takes 126 and ends at position 128; the second takes its mode byte and a single
        // page byte. When the mode byte is the last one, `take` is 0 and the buffer stays as it
        // was.
        const std::size_t take = std::min(otp_image::kPagesBytes, size - pos);
        std::memcpy(buffer.data(), input + pos, take);
        pos += take;

        std::uint32_t callSize = otp_image::kImageSize;
        bool nullData = false, nullRecord = false;
        // Mode 6 has low bits 2 and 6 >> 2 = 1, which picks 849.
        if ((mode & 3) == 2) callSize = kWrongSizes[(mode >> 2) % 6];
        if ((mode & 3) == 3) {
            // Mode 7 passes a null buffer, 11 a null record, 15 both.
            nullData = (mode & 4) != 0;
            nullRecord = (mode & 8) != 0;
        }

        host_harness::GuardedRecord guarded;
        poison_past_the_pages(buffer, true);
        format(nullData ? nullptr : buffer.data(), callSize,
               nullRecord ? nullptr : guarded.record());
        // Lifted before the model gets the buffer, so that only the library's reads are held to
        // the page area.
        poison_past_the_pages(buffer, false);

        const otp_image::CallOutcome want = otp_image::expected_call(
                model, nullData ? nullptr : buffer.data(), callSize, !nullRecord);
        // Taking the lines empties the list, so the next call is compared with its own lines
        // alone.
        const auto got = capture->take();
        // Checked before the loop, which indexes both lists with one counter.
        if (got.size() != want.lines.size()) finding("number of log lines differs", call);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The number after the routine's name is masked, so edits that move the library's
            // source lines are no finding.
            if (got[i].priority != want.lines[i].priority || got[i].tag != "EEPROM_CAL" ||
                host_harness::without_line_number(got[i].message) != want.lines[i].message) {
                std::fprintf(stderr, "got  \"%s\"\nwant \"%s\"\n", got[i].message.c_str(),
                             want.lines[i].message.c_str());
                finding("log line differs", call);
            }
        }
        if (!guarded.guards_untouched()) finding("wrote beside the record", call);
        // When the model expects no record, even a partly written one is a finding.
        if (!want.record) {
            if (!guarded.record_untouched()) finding("record written on a failed call", call);
            continue;
        }
        // Filled by position, so the order must follow the fields of WbCalibration.
        const WbCalibration expected{want.record->filled, want.record->kindCode,
                                     want.record->rOverG, want.record->bOverG,
                                     want.record->grOverGb};
        const WbCalibration written = guarded.value();
        // Compared bit for bit, with no tolerance for rounding in the ratios.
        if (std::memcmp(&written, &expected, sizeof expected) != 0)
            finding("record differs from the active page's unit ratios", call);
    }
}

}  // namespace fuzz_input
