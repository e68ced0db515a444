// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// An independent model of the module's OTP image: builds white-balance pages and analyses them.
//
// The tests build their fixtures with it and check the library against it; the s5k4h7-otp tool
// uses it to create and explain images. It is written from the page format, not from the
// library's code, so that the two can disagree when one of them is wrong.

#ifndef OTP_IMAGE_H
#define OTP_IMAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The library's messages as it formats them, after "routine:LINE ": the model's expected lines
// are made from them, and the tool's log reader, `pages` and the log-floor benchmark read and
// write the same, so each wording is written here once. Macros, so that a prefix can be joined
// to a format at compile time ("%s:%d " OTP_MESSAGE_CHECKSUM).
#define OTP_MESSAGE_CHECKSUM "REF_CRC 0x%x CALC_CRC 0x%x CRC_MATCH %d\n"
#define OTP_MESSAGE_PAGE_VALID "Page 0x%x is valid.\n"
#define OTP_MESSAGE_IDENTITY                                                           \
    "MID 0x%x PN 0x%x SenserID 0x%x LensID 0x%x VCMID 0x%x Date 0x%x/0x%x Phase 0x%x " \
    "M/f_Status 0x%x IRf_ID 0x%x"
#define OTP_MESSAGE_RATIO_VALUES " R/G %f, B/G %f, Gr/Gb %f"  // after one of the labels below
#define OTP_MESSAGE_RATIOS "%s" OTP_MESSAGE_RATIO_VALUES
#define OTP_LABEL_UNIT "Unit  "
#define OTP_LABEL_GOLDEN "Golden"
#define OTP_LABEL_FACTOR "Factor"
#define OTP_MESSAGE_BUFFER_SIZE "Invalid buffer size %u. Expected %zu."
#define OTP_MESSAGE_INVALID_CRC "Invalid CRC"
#define OTP_MESSAGE_NO_VALID_PAGE "All otp pages are invalid"

namespace otp_image {

constexpr std::size_t kImageSize = 850;
constexpr std::size_t kPageSize = 42;
constexpr std::size_t kPageCount = 3;
constexpr std::size_t kPagesBytes = kPageSize * kPageCount;  // 126
constexpr std::uint8_t kPageValidFlag = 0x40;
constexpr double kRatioScale = 1023.0;
constexpr int kNoValidPage = static_cast<int>(kPageCount);  // the selection result for "none"

// Byte offsets inside one page.
namespace field {
constexpr std::size_t kFlag = 0;
constexpr std::size_t kMid = 1;
constexpr std::size_t kPn = 2;  // 3 bytes, big-endian
constexpr std::size_t kSensorId = 5;
constexpr std::size_t kLensId = 6;
constexpr std::size_t kVcmId = 7;
constexpr std::size_t kDate = 8;  // 2 bytes, logged separately
constexpr std::size_t kPhase = 10;
constexpr std::size_t kMfStatus = 11;
constexpr std::size_t kIrfId = 12;
constexpr std::size_t kUnitRg = 13;  // the six ratios: 2 bytes each, big-endian
constexpr std::size_t kUnitBg = 15;
constexpr std::size_t kUnitGrGb = 17;
constexpr std::size_t kGoldenRg = 19;
constexpr std::size_t kGoldenBg = 21;
constexpr std::size_t kGoldenGrGb = 23;
constexpr std::size_t kTail = 25;  // 16 bytes, covered by the checksum only
constexpr std::size_t kTailSize = 16;
constexpr std::size_t kChecksum = 41;
}  // namespace field

using Image = std::array<std::uint8_t, kImageSize>;

// The contents of one page, as a person would write them down.
struct PageFields {
    std::uint8_t flag = kPageValidFlag;
    std::uint8_t mid = 0;
    std::uint32_t pn = 0;  // 24 bits
    std::uint8_t sensorId = 0;
    std::uint8_t lensId = 0;
    std::uint8_t vcmId = 0;
    std::array<std::uint8_t, 2> date{};
    std::uint8_t phase = 0;
    std::uint8_t mfStatus = 0;
    std::uint8_t irfId = 0;
    std::array<std::uint16_t, 3> unit{};    // R/G, B/G, Gr/Gb, raw (ratio x 1023)
    std::array<std::uint16_t, 3> golden{};  // R/G, B/G, Gr/Gb, raw
    std::array<std::uint8_t, field::kTailSize> tail{};
};

// A plausible module, for fixtures that only need "a good page".
PageFields typical_page();

// The checksum a page's bytes 1 to 40 call for: (sum mod 255) + 1.
std::uint8_t calculated_checksum(const std::uint8_t* page);

// Writes the fields into the 42 bytes at `page` with the checksum they call for, or with
// `checksum` when one is given (to make a page whose checksum is wrong on purpose).
void write_page(std::uint8_t* page, const PageFields& fields,
                std::optional<std::uint8_t> checksum = std::nullopt);
PageFields read_page(const std::uint8_t* page);

// A message's text up to its first conversion ("REF_CRC 0x" of OTP_MESSAGE_CHECKSUM): what a
// reader of the log knows a line by.
std::string message_head(const char* format);

// An image whose every byte is `fill`.
Image blank_image(std::uint8_t fill = 0x00);
// An image with one valid page: page `page` holds `fields` with the checksum they call for, the
// other pages are blank (flag 0x00, their checksum consistent) and bytes 126 to 849 are `fill`.
Image image_with_valid_page(std::size_t page, const PageFields& fields = typical_page(),
                            std::uint8_t fill = 0x00);
void set_page(Image& image, std::size_t index, const PageFields& fields,
              std::optional<std::uint8_t> checksum = std::nullopt);

// The bits of a float, for comparisons that must be exact.
std::uint32_t float_bits(float value);

std::uint32_t read_be16(const std::uint8_t* bytes);
std::uint32_t read_be24(const std::uint8_t* bytes);
// What the library makes of a raw ratio: raw / 1023 in double, rounded to float.
float decode_ratio(std::uint32_t raw);
// The raw value nearest to `ratio`, or nothing when it does not fit 16 bits.
std::optional<std::uint16_t> encode_ratio(double ratio);

// One page judged as a freshly loaded library judges it.
struct PageReport {
    std::size_t index = 0;
    std::size_t offset = 0;
    PageFields fields;
    std::uint8_t storedChecksum = 0;
    std::uint8_t calculatedChecksum = 0;
    bool flagValid = false;
    bool checksumMatches = false;
    bool examined = false;  // a fresh library looks at pages only up to the one it accepts
};

struct ImageReport {
    std::array<PageReport, kPageCount> pages;
    int chosenPage = kNoValidPage;  // 0 to 2, or kNoValidPage
    // Why each page other than the chosen one was passed over, in plain words.
    std::array<std::string, kPageCount> verdicts;
};

// Needs the first 126 bytes; the image size is judged by the caller.
ImageReport analyse(const std::uint8_t* data);

// One call of the formatting routine on a freshly loaded library, in the model: the log lines a
// caller should see (without the "name:line " prefix's line number, which is written "N") and
// the record, if the call fills it.
struct ExpectedRecord {
    std::uint32_t filled = 1;
    std::uint32_t kindCode = 3;
    float rOverG = 0;
    float bOverG = 0;
    float grOverGb = 0;
};
struct ExpectedLine {
    int priority;
    std::string message;  // "routine:N text", the line number written as N
    bool operator==(const ExpectedLine& other) const {
        return priority == other.priority && message == other.message;
    }
};
// How a test framework prints one (GoogleTest finds it by its name).
void PrintTo(const ExpectedLine& line, std::ostream* os);

// The library's state across calls, as the model keeps it: the page choice made by the first
// accepted buffer.
struct PageSelection {
    bool done = false;
    int activePage = 0;
};

struct CallOutcome {
    std::vector<ExpectedLine> lines;
    std::optional<ExpectedRecord> record;
};

// `data` may be null, and `recordGiven` false for a call with a null record: both are refused
// before anything else, as the library refuses them.
CallOutcome expected_call(PageSelection& selection, const std::uint8_t* data, std::uint32_t size,
                          bool recordGiven = true);

}  // namespace otp_image

#endif  // OTP_IMAGE_H
