// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Decodes the white-balance pages of the Kolvar S5K4H7 module's OTP for the camera host.

#include "kolvar_s5k4h7_otp.h"

// Since Android 15, bionic's availability macros, which android/log.h puts on its declarations,
// are variadic and called with no variadic argument: C++20 allows that, and -Wpedantic reports
// it in C++17 against the platform's own header (a tree passes liblog's headers with -I, not as
// system headers). Kept off for that one header, so our own code stays under every warning.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-zero-variadic-macro-arguments"
#pragma clang diagnostic ignored "-Wc++20-extensions"
#endif
#include <android/log.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include <stddef.h>
#include <stdint.h>

// The host was built against these layouts on the 32-bit device; a change here would make it
// read ratios from the wrong offsets without any error, so the build refuses it instead.
// WbCalibration is the same on every target; EEPROMLibraryAPIs has the same members at the same
// offsets everywhere, only its routine's address (and so its size) follows the pointer width.
static_assert(sizeof(WbCalibration) == 20, "WbCalibration is 20 bytes on every target");
static_assert(offsetof(WbCalibration, filled) == 0, "WbCalibration layout");
static_assert(offsetof(WbCalibration, kindCode) == 4, "WbCalibration layout");
static_assert(offsetof(WbCalibration, rOverG) == 8, "WbCalibration layout");
static_assert(offsetof(WbCalibration, bOverG) == 12, "WbCalibration layout");
static_assert(offsetof(WbCalibration, grOverGb) == 16, "WbCalibration layout");
static_assert(offsetof(EEPROMLibraryAPIs, leadWord) == 0, "EEPROMLibraryAPIs layout");
static_assert(offsetof(EEPROMLibraryAPIs, apiValueA) == 4, "EEPROMLibraryAPIs layout");
static_assert(offsetof(EEPROMLibraryAPIs, apiValueB) == 8, "EEPROMLibraryAPIs layout");
static_assert(offsetof(EEPROMLibraryAPIs, midWord) == 12, "EEPROMLibraryAPIs layout");
static_assert(offsetof(EEPROMLibraryAPIs, formatWbData) == 16, "EEPROMLibraryAPIs layout");
#if UINTPTR_MAX == 0xFFFFFFFFu
// The device: the routine's address is 4 bytes, the record 20.
static_assert(sizeof(void*) == 4, "32-bit target");
static_assert(sizeof(EEPROMLibraryAPIs::formatWbData) == 4, "routine address is 32 bits");
static_assert(sizeof(EEPROMLibraryAPIs) == 20, "EEPROMLibraryAPIs is 20 bytes on the device");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// A 64-bit host (AArch64): the routine's address is 8 bytes wide, so the record is 24 bytes.
static_assert(sizeof(void*) == 8, "64-bit target");
static_assert(sizeof(EEPROMLibraryAPIs::formatWbData) == 8, "routine address is 64 bits");
static_assert(sizeof(EEPROMLibraryAPIs) == 24, "EEPROMLibraryAPIs is 24 bytes on a 64-bit host");
#else
// No other width has a host that loads this library: its layouts there are not known.
#error "pointers neither 32 nor 64 bits wide"
#endif
// The log lines below carry their line numbers: this block keeps its count of lines.
static_assert(sizeof(float) == 4, "ratios are IEEE 754 single precision");

namespace {

constexpr const char* kLogTag = "EEPROM_CAL";

// One white-balance page (OtpWbPage): 42 bytes, big-endian fields, no alignment. The pages sit at
// offsets 0, 42 and 84, so fields are read byte by byte at these offsets, never through a cast.
constexpr int kPageCount = 3;
constexpr size_t kPageSize = 42;
constexpr uint8_t kPageValidFlag = 0x40;
constexpr int32_t kNoValidPage = kPageCount;

constexpr size_t kFlagOffset = 0;
constexpr size_t kMidOffset = 1;
constexpr size_t kPnOffset = 2;  // 3 bytes
constexpr size_t kSensorIdOffset = 5;
constexpr size_t kLensIdOffset = 6;
constexpr size_t kVcmIdOffset = 7;
constexpr size_t kDateOffset = 8;  // 2 single bytes
constexpr size_t kPhaseOffset = 10;
constexpr size_t kMfStatusOffset = 11;
constexpr size_t kIrfIdOffset = 12;
constexpr size_t kUnitRgOffset = 13;
constexpr size_t kUnitBgOffset = 15;
constexpr size_t kUnitGrGbOffset = 17;
constexpr size_t kGoldenRgOffset = 19;
constexpr size_t kGoldenBgOffset = 21;
constexpr size_t kGoldenGrGbOffset = 23;
constexpr size_t kSumFirstOffset = 1;  // the checksum covers bytes 1 to 40
constexpr size_t kSumLastOffset = 40;
constexpr size_t kChecksumOffset = 41;

static_assert(kChecksumOffset == kPageSize - 1, "the checksum is the page's last byte");
static_assert(kPageCount * kPageSize == 126, "the pages fill the first 126 bytes");

constexpr size_t kExpectedBufferSize = 850;
constexpr double kRatioScale = 1023.0;

constexpr uint32_t kFilled = 1;
constexpr uint32_t kKindCode = 3;
constexpr uint32_t kApiValueA = 1;
constexpr uint32_t kApiValueB = 0;

uint32_t read_be16(const uint8_t* page, size_t offset) {
    return (uint32_t{page[offset]} << 8) | page[offset + 1];
}

uint32_t read_be24(const uint8_t* page, size_t offset) {
    return (uint32_t{page[offset]} << 16) | (uint32_t{page[offset + 1]} << 8) | page[offset + 2];
}

float decode_ratio(const uint8_t* page, size_t offset) {
    return static_cast<float>(read_be16(page, offset) / kRatioScale);
}

bool checksum_otp(const uint8_t* page) {
    uint16_t sum = 0;  // at most 40 * 255, so it never wraps
    for (size_t i = kSumFirstOffset; i <= kSumLastOffset; ++i) sum += page[i];
    const unsigned calculated = sum % 255u + 1u;
    const unsigned reference = page[kChecksumOffset];
    const bool match = calculated == reference;
    __android_log_print(ANDROID_LOG_INFO, kLogTag,
                        "%s:%d REF_CRC 0x%x CALC_CRC 0x%x CRC_MATCH %d\n", __func__, __LINE__,
                        reference, calculated, match ? 1 : 0);
    return match;
}

bool is_buf_size_valid(uint32_t size, size_t expected) {
    if (size == expected) return true;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s:%d Invalid buffer size %u. Expected %zu.",
                        __func__, __LINE__, size, expected);
    return false;
}

// The active page is chosen once per load and then trusted: the module's OTP is written once and
// does not change while the library is loaded, so the first buffer's verdict stands, and a later
// read that came back damaged cannot move the module onto another page's calibration.
//
// The choice is published as one word, once, so that a host whose two camera sessions make their
// first calls at the same time cannot tear it: a call sees either no choice yet or a finished one,
// never a page that is still being examined. The loader zeroes it, which reads as "not chosen".
struct PageSelection {
    uint32_t choice;  // 0 until the choice is made, then kSelectionDone | the page or kNoValidPage
};

constexpr uint32_t kSelectionDone = 0x100;
constexpr uint32_t kChosenPageMask = 0xFF;

PageSelection g_pageSelection;  // zero at load: no page chosen yet

int32_t s5k4h7_select_wb_page(const uint8_t* data) {
    // The compiler's own atomics, not <atomic>: the platform build has no C++ library, and on
    // 32-bit ARM a word's atomics are plain instructions, with no lock and no libatomic.
    const uint32_t published = __atomic_load_n(&g_pageSelection.choice, __ATOMIC_ACQUIRE);
    if (published & kSelectionDone) return static_cast<int32_t>(published & kChosenPageMask);

    int32_t activePage = 0;
    for (; activePage < kPageCount; ++activePage) {
        const uint8_t* page = data + kPageSize * static_cast<size_t>(activePage);
        // The checksum runs before the flag test so that every examined page leaves its line.
        const bool checksumMatches = checksum_otp(page);
        if (page[kFlagOffset] == kPageValidFlag && checksumMatches) {
            __android_log_print(ANDROID_LOG_INFO, kLogTag, "%s:%d Page 0x%x is valid.\n", __func__,
                                __LINE__, static_cast<unsigned>(activePage));
            break;
        }
    }
    static_assert(kNoValidPage == kPageCount, "a loop that accepts nothing ends at kNoValidPage");

    // Only the first call to finish publishes; one that overlapped it and lost takes the published
    // choice instead of its own, so every call of this load decodes from the same page.
    uint32_t expected = 0;
    const uint32_t mine = kSelectionDone | static_cast<uint32_t>(activePage);
    if (!__atomic_compare_exchange_n(&g_pageSelection.choice, &expected, mine, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return static_cast<int32_t>(expected & kChosenPageMask);
    return activePage;
}

void s5k4h7_otp_format_wbdata(const uint8_t* data, uint32_t size, WbCalibration* out) {
    // Not the host's contract, but a null from it would take the camera service down here; the
    // log is the one way the library can tell the host's engineers what it was handed.
    if (data == nullptr || out == nullptr) {
        if (data == nullptr)
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s:%d Null OTP buffer", __func__,
                                __LINE__);
        if (out == nullptr)
            __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s:%d Null calibration record",
                                __func__, __LINE__);
        return;
    }
    if (!is_buf_size_valid(size, kExpectedBufferSize)) return;

    const int32_t activePage = s5k4h7_select_wb_page(data);
    if (activePage >= kPageCount) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s:%d All otp pages are invalid", __func__,
                            __LINE__);
        return;
    }

    // Only the checksum is verified again: the page was judged by its flag when it was chosen,
    // and the host may hand in later reads whose flag byte did not survive.
    const uint8_t* page = data + kPageSize * static_cast<size_t>(activePage);
    if (!checksum_otp(page)) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s:%d Invalid CRC", __func__, __LINE__);
        return;
    }

    __android_log_print(
            ANDROID_LOG_INFO, kLogTag,
            "%s:%d MID 0x%x PN 0x%x SenserID 0x%x LensID 0x%x VCMID 0x%x Date 0x%x/0x%x "
            "Phase 0x%x M/f_Status 0x%x IRf_ID 0x%x",
            __func__, __LINE__, unsigned{page[kMidOffset]}, read_be24(page, kPnOffset),
            unsigned{page[kSensorIdOffset]}, unsigned{page[kLensIdOffset]},
            unsigned{page[kVcmIdOffset]}, unsigned{page[kDateOffset]},
            unsigned{page[kDateOffset + 1]}, unsigned{page[kPhaseOffset]},
            unsigned{page[kMfStatusOffset]}, unsigned{page[kIrfIdOffset]});

    const float unitRg = decode_ratio(page, kUnitRgOffset);
    const float unitBg = decode_ratio(page, kUnitBgOffset);
    const float unitGrGb = decode_ratio(page, kUnitGrGbOffset);
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "%s:%d Unit   R/G %f, B/G %f, Gr/Gb %f",
                        __func__, __LINE__, static_cast<double>(unitRg),
                        static_cast<double>(unitBg), static_cast<double>(unitGrGb));

    __android_log_print(ANDROID_LOG_INFO, kLogTag, "%s:%d Golden R/G %f, B/G %f, Gr/Gb %f",
                        __func__, __LINE__,
                        static_cast<double>(decode_ratio(page, kGoldenRgOffset)),
                        static_cast<double>(decode_ratio(page, kGoldenBgOffset)),
                        static_cast<double>(decode_ratio(page, kGoldenGrGbOffset)));

    // The record is written only here, whole, after every check has passed, so the host never
    // sees a half-filled record or one filled from a page that failed. It is never read back: the
    // host owns it and may be looking at it.
    out->filled = kFilled;
    out->kindCode = kKindCode;
    out->rOverG = unitRg;
    out->bOverG = unitBg;
    out->grOverGb = unitGrGb;

    __android_log_print(ANDROID_LOG_INFO, kLogTag, "%s:%d Factor R/G %f, B/G %f, Gr/Gb %f",
                        __func__, __LINE__, static_cast<double>(unitRg),
                        static_cast<double>(unitBg), static_cast<double>(unitGrGb));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GetEEPROMLibraryAPIs(
        EEPROMLibraryAPIs* api) {
    // As in the routine: a crash would take the camera service down, and the log is the library's
    // one channel to report the host's mistake.
    if (api == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag, "%s:%d Null API record", __func__,
                            __LINE__);
        return;
    }
    api->formatWbData = s5k4h7_otp_format_wbdata;
    api->apiValueA = kApiValueA;
    api->apiValueB = kApiValueB;
}
