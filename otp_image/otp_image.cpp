// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The OTP image model: page building, analysis and the expected outcome of a call.

#include "otp_image.h"

#include <cstring>

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace otp_image {
namespace {

// Turns page fields into the bytes of an OTP image and back, and works out from those bytes which
// page is chosen, what is logged and what the record holds. Building runs from the field values
// through the page writer, which adds the checksum; judging runs the other way, from raw bytes
// through the same offsets and checksum rule. The image analysis is stateless and describes all
// three pages, while the modelled call carries its page choice from one call to the next in the
// selection its caller passes in. Use one selection per modelled library load, since a finished
// choice is never made again.
constexpr int kInfo = 4;
// These are the numbers liblog gives INFO and ERROR, written out so that the model needs no
// Android header.
constexpr int kError = 6;

void put_be16(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 8);
    bytes[1] = static_cast<std::uint8_t>(value);
}

// The narrowing loses nothing, as two bytes never give more than 0xFFFF.
std::uint16_t ratio_field(const std::uint8_t* page, std::size_t offset) {
    return static_cast<std::uint16_t>(read_be16(page + offset));
}

// The order is that of the unit and golden arrays in PageFields: R/G, B/G, Gr/Gb. Writing and
// reading share these tables, so a swapped entry would still survive a round trip and show only in
// the bytes.
constexpr std::array<std::size_t, 3> kUnitOffsets{field::kUnitRg, field::kUnitBg, field::kUnitGrGb};
constexpr std::array<std::size_t, 3> kGoldenOffsets{field::kGoldenRg, field::kGoldenBg,
                                                    field::kGoldenGrGb};

// printf-style on purpose: the format attribute lets the compiler check every expected log line's
// format against its arguments, exactly as it checks the library's own.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    // Text beyond 511 characters is cut by vsnprintf, not written past the end; a longer message
    // format needs a larger buffer to compare in full.
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    // The analyser loses track of va_start through the attribute; args is initialised above.
    (void)std::vsnprintf(buffer, sizeof buffer, fmt,
                         args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    return buffer;
}

// The priority is INFO even on a mismatch; only the last number, 1 or 0, tells the two apart.
ExpectedLine checksum_line(const std::uint8_t* page) {
    const unsigned stored = page[field::kChecksum];
    const unsigned calculated = calculated_checksum(page);
    return {kInfo, format("checksum_otp:N " OTP_MESSAGE_CHECKSUM, stored, calculated,
                          stored == calculated ? 1 : 0)};
}

std::string ratios_text(const char* label, const std::array<float, 3>& r) {
    return format("s5k4h7_otp_format_wbdata:N " OTP_MESSAGE_RATIOS, label,
                  static_cast<double>(r[0]), static_cast<double>(r[1]), static_cast<double>(r[2]));
}

}  // namespace

// The tail stays zero. With these values bytes 1 to 40 add up to 976, and 976 mod 255 is 211, so
// the page is written with checksum 212 (0xD4).
PageFields typical_page() {
    PageFields p;
    p.flag = kPageValidFlag;
    p.mid = 0x07;
    p.pn = 0x4B4837;
    p.sensorId = 0x11;
    p.lensId = 0x22;
    p.vcmId = 0x33;
    p.date = {0x24, 0x0B};
    p.phase = 0x02;
    p.mfStatus = 0x01;
    p.irfId = 0x05;
    p.unit = {0x0262, 0x0251, 0x03FF};    // about 0.596, 0.579, 1.0
    p.golden = {0x0259, 0x0248, 0x0400};  // about 0.587, 0.571, 1.001
    return p;
}

Image image_with_valid_page(std::size_t page, const PageFields& fields, std::uint8_t fill) {
    Image image = blank_image(fill);
    PageFields blank;
    // PageFields defaults to the valid flag, and write_page gives blank pages a matching checksum,
    // so without this line every blank page would count as valid.
    blank.flag = 0x00;
    for (std::size_t i = 0; i < kPageCount; ++i) set_page(image, i, i == page ? fields : blank);
    return image;
}

std::uint32_t float_bits(float value) {
    std::uint32_t bits;
    // Copying the bytes is the defined way to see them; comparing the results tells 0.0 from -0.0
    // and lets identical NaNs match, which float comparison does not.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void PrintTo(const ExpectedLine& line, std::ostream* os) {
    *os << line.priority << " \"" << line.message << "\"";
}

// Byte 0, the flag, is not covered, so changing it leaves the checksum valid. The result runs from
// 1 to 255 and is never 0: forty zero bytes give 1, and so do forty 0xFF bytes (10200 is 40 x
// 255). A page of zeros throughout therefore fails its check.
std::uint8_t calculated_checksum(const std::uint8_t* page) {
    unsigned sum = 0;
    for (std::size_t i = 1; i <= 40; ++i) sum += page[i];
    return static_cast<std::uint8_t>(sum % 255 + 1);
}

void write_page(std::uint8_t* page, const PageFields& f, std::optional<std::uint8_t> checksum) {
    page[field::kFlag] = f.flag;
    page[field::kMid] = f.mid;
    // Only the low 24 bits of pn are stored; higher bits are dropped silently and do not come back
    // from read_page.
    page[field::kPn] = static_cast<std::uint8_t>(f.pn >> 16);
    page[field::kPn + 1] = static_cast<std::uint8_t>(f.pn >> 8);
    page[field::kPn + 2] = static_cast<std::uint8_t>(f.pn);
    page[field::kSensorId] = f.sensorId;
    page[field::kLensId] = f.lensId;
    page[field::kVcmId] = f.vcmId;
    page[field::kDate] = f.date[0];
    page[field::kDate + 1] = f.date[1];
    page[field::kPhase] = f.phase;
    page[field::kMfStatus] = f.mfStatus;
    page[field::kIrfId] = f.irfId;
    for (std::size_t i = 0; i < 3; ++i) {
        put_be16(page + kUnitOffsets[i], f.unit[i]);
        put_be16(page + kGoldenOffsets[i], f.golden[i]);
    }
    for (std::size_t i = 0; i < field::kTailSize; ++i) page[field::kTail + i] = f.tail[i];
    // Must stay last, because the calculation reads the bytes written above. A given checksum of 0
    // is still used, since the test is whether one was given.
    page[field::kChecksum] = checksum ? *checksum : calculated_checksum(page);
}

// Judges nothing and leaves out the stored checksum, so writing the result back with write_page
// gives the page a fresh, matching one.
PageFields read_page(const std::uint8_t* page) {
    PageFields f;
    f.flag = page[field::kFlag];
    f.mid = page[field::kMid];
    f.pn = read_be24(page + field::kPn);
    f.sensorId = page[field::kSensorId];
    f.lensId = page[field::kLensId];
    f.vcmId = page[field::kVcmId];
    f.date = {page[field::kDate], page[field::kDate + 1]};
    f.phase = page[field::kPhase];
    f.mfStatus = page[field::kMfStatus];
    f.irfId = page[field::kIrfId];
    for (std::size_t i = 0; i < 3; ++i) {
        f.unit[i] = ratio_field(page, kUnitOffsets[i]);
        f.golden[i] = ratio_field(page, kGoldenOffsets[i]);
    }
    for (std::size_t i = 0; i < field::kTailSize; ++i) f.tail[i] = page[field::kTail + i];
    return f;
}

std::string message_head(const char* format) {
    const std::string text(format);
    // Without a '%' find returns npos and the whole text comes back, as for "Invalid CRC". A
    // format that starts with a conversion, such as OTP_MESSAGE_RATIOS, gives an empty head.
    return text.substr(0, text.find('%'));
}

Image blank_image(std::uint8_t fill) {
    Image image;
    image.fill(fill);
    return image;
}

void set_page(Image& image, std::size_t index, const PageFields& fields,
              std::optional<std::uint8_t> checksum) {
    // The index is not checked and must be below kPageCount; page 2 covers bytes 84 to 125.
    write_page(image.data() + index * kPageSize, fields, checksum);
}

std::uint32_t read_be16(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 8) | bytes[1];
}

std::uint32_t read_be24(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
}

float decode_ratio(std::uint32_t raw) {
    // The scale is a double, so this is no integer division: raw 610 gives about 0.596. The only
    // narrowing to float comes after the division.
    return static_cast<float>(raw / kRatioScale);
}

std::optional<std::uint16_t> encode_ratio(double ratio) {
    if (!std::isfinite(ratio)) return std::nullopt;
    // Rounding follows the current mode, to nearest by default: 0.596 x 1023 is 609.7 and becomes
    // 610. The range is tested after rounding, so a tiny negative ratio that rounds to zero is
    // accepted as 0.
    const double raw = std::nearbyint(ratio * kRatioScale);
    if (raw < 0 || raw > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(raw);
}

ImageReport analyse(const std::uint8_t* data) {
    ImageReport report;
    bool accepted = false;
    for (std::size_t i = 0; i < kPageCount; ++i) {
        const std::uint8_t* page = data + i * kPageSize;
        PageReport& r = report.pages[i];
        r.index = i;
        r.offset = i * kPageSize;
        r.fields = read_page(page);
        r.storedChecksum = page[field::kChecksum];
        r.calculatedChecksum = calculated_checksum(page);
        r.flagValid = r.fields.flag == kPageValidFlag;
        r.checksumMatches = r.storedChecksum == r.calculatedChecksum;
        // Taken before this page can set `accepted`, so the chosen page itself still counts as
        // examined.
        r.examined = !accepted;
        // Tested first, so a later page that is also valid neither replaces the choice nor is
        // called chosen. Its fields and checksums are reported all the same.
        if (accepted) {
            report.verdicts[i] =
                    format("not examined: page %d was accepted first", report.chosenPage);
        } else if (r.flagValid && r.checksumMatches) {
            accepted = true;
            report.chosenPage = static_cast<int>(i);
            report.verdicts[i] = "chosen: flag 0x40 and checksum match";
        } else if (!r.flagValid && !r.checksumMatches) {
            report.verdicts[i] =
                    format("passed over: flag 0x%02x is not 0x40 and checksum "
                           "0x%02x does not match 0x%02x",
                           r.fields.flag, r.storedChecksum, r.calculatedChecksum);
        } else if (!r.flagValid) {
            report.verdicts[i] = format("passed over: flag 0x%02x is not 0x40 (checksum matches)",
                                        r.fields.flag);
        } else {
            report.verdicts[i] = format("passed over: stored checksum 0x%02x, calculated 0x%02x",
                                        r.storedChecksum, r.calculatedChecksum);
        }
    }
    return report;
}

CallOutcome expected_call(PageSelection& selection, const std::uint8_t* data, std::uint32_t size,
                          bool recordGiven) {
    CallOutcome outcome;
    // A null buffer and a null record together give two error lines, buffer first. Like the size
    // check below, this returns before `selection` is touched, so a refused call does not use up
    // the page choice.
    if (data == nullptr || !recordGiven) {
        if (data == nullptr)
            outcome.lines.push_back({kError, "s5k4h7_otp_format_wbdata:N Null OTP buffer"});
        if (!recordGiven)
            outcome.lines.push_back({kError, "s5k4h7_otp_format_wbdata:N Null calibration record"});
        return outcome;
    }
    if (size != kImageSize) {
        outcome.lines.push_back(
                {kError, format("is_buf_size_valid:N " OTP_MESSAGE_BUFFER_SIZE, size, kImageSize)});
        return outcome;
    }
    if (!selection.done) {
        // The loop counts in the selection itself: a break leaves the accepted page's index there,
        // and running out leaves 3, which is kNoValidPage.
        for (selection.activePage = 0; selection.activePage < static_cast<int>(kPageCount);
             ++selection.activePage) {
            const std::uint8_t* page =
                    data + static_cast<std::size_t>(selection.activePage) * kPageSize;
            // Logged before the page is judged, so a page with a wrong flag gets its checksum line
            // too.
            outcome.lines.push_back(checksum_line(page));
            if (page[field::kFlag] == kPageValidFlag &&
                page[field::kChecksum] == calculated_checksum(page)) {
                outcome.lines.push_back(
                        {kInfo, format("s5k4h7_select_wb_page:N " OTP_MESSAGE_PAGE_VALID,
                                       static_cast<unsigned>(selection.activePage))});
                break;
            }
        }
        // Set even when no page was valid: with the same selection, a good image passed later
        // still ends in the no-valid-page error.
        selection.done = true;
    }
    if (selection.activePage >= static_cast<int>(kPageCount)) {
        outcome.lines.push_back({kError, "s5k4h7_otp_format_wbdata:N " OTP_MESSAGE_NO_VALID_PAGE});
        return outcome;
    }
    const std::uint8_t* page = data + static_cast<std::size_t>(selection.activePage) * kPageSize;
    // A first call logs the chosen page's checksum a second time here. With page 1 valid it gives
    // eight lines: two checksums, the page choice, this checksum, the identity and three ratio
    // lines. A later good call gives only the last five.
    outcome.lines.push_back(checksum_line(page));
    // Only the checksum is checked again, not the flag, so a later buffer whose active page has
    // lost its flag is still decoded. A mismatch does not move the choice to another page.
    if (page[field::kChecksum] != calculated_checksum(page)) {
        outcome.lines.push_back({kError, "s5k4h7_otp_format_wbdata:N " OTP_MESSAGE_INVALID_CRC});
        return outcome;
    }
    const PageFields f = read_page(page);
    outcome.lines.push_back({kInfo, format("s5k4h7_otp_format_wbdata:N " OTP_MESSAGE_IDENTITY,
                                           f.mid, f.pn, f.sensorId, f.lensId, f.vcmId, f.date[0],
                                           f.date[1], f.phase, f.mfStatus, f.irfId)});
    const std::array<float, 3> unit{decode_ratio(f.unit[0]), decode_ratio(f.unit[1]),
                                    decode_ratio(f.unit[2])};
    const std::array<float, 3> golden{decode_ratio(f.golden[0]), decode_ratio(f.golden[1]),
                                      decode_ratio(f.golden[2])};
    outcome.lines.push_back({kInfo, ratios_text(OTP_LABEL_UNIT, unit)});
    outcome.lines.push_back({kInfo, ratios_text(OTP_LABEL_GOLDEN, golden)});
    // The factor line repeats the unit ratios; the golden ones are logged but enter neither this
    // line nor the record.
    outcome.lines.push_back({kInfo, ratios_text(OTP_LABEL_FACTOR, unit)});
    // The one place the record is set, so every earlier return leaves it empty, meaning the host's
    // record stays unwritten.
    outcome.record = ExpectedRecord{1, 3, unit[0], unit[1], unit[2]};
    return outcome;
}

}  // namespace otp_image
