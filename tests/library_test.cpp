// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The plug-in driven as the camera host drives it: dlopen, the entry point, the routine.

#include "gtest_quiet.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_harness.h"
#include "otp_image.h"

namespace {

constexpr int kInfo = 4;
constexpr int kError = 6;
constexpr std::uint8_t kPattern = host_harness::kUntouchedByte;

using Line = otp_image::ExpectedLine;  // the line number written as N
using otp_image::float_bits;
using otp_image::image_with_valid_page;

// A fresh load of the library for every test: the page choice lives as long as the load.
class Plugin : public ::testing::Test {
  protected:
    void SetUp() override { reload(); }

    // Unloads the library before loading it again: loading first would only raise the count of
    // the load that is already there, and keep its page choice.
    void reload() {
        library_.reset();
        library_ = std::make_unique<host_harness::LoadedLibrary>(OTP_LIBRARY_PATH);
        ASSERT_TRUE(library_->ok()) << library_->error();
        format_ = library_->apis().formatWbData;
        ASSERT_NE(format_, nullptr);
        guarded_.reset();
        model_ = {};
    }

    // Calls the routine with `data` and the size the host claims for it, and returns the
    // log lines it wrote. Every line must carry the library's tag; the line number is dropped.
    std::vector<Line> call(const std::uint8_t* data, std::uint32_t size) {
        format_(data, size, guarded_.record());
        return lines();
    }
    std::vector<Line> call(const otp_image::Image& image) {
        return call(image.data(), static_cast<std::uint32_t>(image.size()));
    }
    std::vector<Line> lines() {
        std::vector<Line> out;
        for (const auto& entry : log_.take()) {
            EXPECT_EQ(entry.tag, "EEPROM_CAL") << entry.message;
            out.push_back({entry.priority, host_harness::without_line_number(entry.message)});
        }
        return out;
    }

    bool record_untouched() const {
        return guarded_.record_untouched() && guarded_.guards_untouched();
    }
    WbCalibration record() const { return guarded_.value(); }
    // Checks the record holds exactly what the model says, and the guard bytes after it were
    // not written.
    void expect_record(const otp_image::ExpectedRecord& want) const {
        const WbCalibration got = record();
        EXPECT_EQ(got.filled, want.filled);
        EXPECT_EQ(got.kindCode, want.kindCode);
        EXPECT_EQ(float_bits(got.rOverG), float_bits(want.rOverG));
        EXPECT_EQ(float_bits(got.bOverG), float_bits(want.bOverG));
        EXPECT_EQ(float_bits(got.grOverGb), float_bits(want.grOverGb));
        EXPECT_TRUE(guarded_.guards_untouched()) << "bytes beside the record were written";
    }

    // What the model expects of this call (its lines and its record) on the library's current
    // state; the model's state moves on as the library's does.
    otp_image::CallOutcome expected(const otp_image::Image& image) {
        return otp_image::expected_call(model_, image.data(), otp_image::kImageSize);
    }

    host_harness::LogCapture log_;
    std::unique_ptr<host_harness::LoadedLibrary> library_;
    EEPROMFormatWbDataFn format_ = nullptr;
    host_harness::GuardedRecord guarded_;
    otp_image::PageSelection model_;
};

// ---------------------------------------------------------------------------------------------
// The entry point and the API record

TEST(EntryPoint, FillsItsThreeMembersAndLeavesTheHostsBytes) {
    host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
    ASSERT_TRUE(library.ok()) << library.error();

    // The host's record may be larger than the five members the library knows.
    alignas(EEPROMLibraryAPIs) std::uint8_t first[sizeof(EEPROMLibraryAPIs) + 16];
    alignas(EEPROMLibraryAPIs) std::uint8_t second[sizeof(EEPROMLibraryAPIs) + 16];
    std::memset(first, kPattern, sizeof first);
    std::memset(second, 0x5A, sizeof second);
    library.entry()(static_cast<EEPROMLibraryAPIs*>(static_cast<void*>(first)));
    library.entry()(static_cast<EEPROMLibraryAPIs*>(static_cast<void*>(second)));

    for (const std::uint8_t* bytes : {first, second}) {
        EEPROMLibraryAPIs api;
        std::memcpy(&api, bytes, sizeof api);
        EXPECT_EQ(api.apiValueA, 1u);
        EXPECT_EQ(api.apiValueB, 0u);
        EXPECT_NE(api.formatWbData, nullptr);
        const std::uint8_t fill = bytes == first ? kPattern : 0x5A;
        for (std::size_t i = 0; i < sizeof first; ++i) {
            const bool written =
                    (i >= offsetof(EEPROMLibraryAPIs, apiValueA) &&
                     i < offsetof(EEPROMLibraryAPIs, midWord)) ||
                    (i >= offsetof(EEPROMLibraryAPIs, formatWbData) &&
                     i < offsetof(EEPROMLibraryAPIs, formatWbData) + sizeof(EEPROMFormatWbDataFn));
            if (!written) {
                EXPECT_EQ(bytes[i], fill) << "host byte " << i << " was changed";
            }
        }
    }
    // Both records lead to the same routine.
    EXPECT_EQ(std::memcmp(first + offsetof(EEPROMLibraryAPIs, formatWbData),
                          second + offsetof(EEPROMLibraryAPIs, formatWbData),
                          sizeof(EEPROMFormatWbDataFn)),
              0);
}

TEST(EntryPoint, NullRecordIsLoggedAndIgnored) {
    host_harness::LogCapture log;
    host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
    ASSERT_TRUE(library.ok()) << library.error();
    library.entry()(nullptr);
    const auto entries = log.take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, kError);
    EXPECT_EQ(entries[0].tag, "EEPROM_CAL");
    EXPECT_EQ(host_harness::without_line_number(entries[0].message),
              "GetEEPROMLibraryAPIs:N Null API record");
}

// 20 bytes with a 32-bit routine address on the 32-bit device, 24 with a 64-bit one on a 64-bit
// host; the members before it keep their offsets, and WbCalibration is the same everywhere.
TEST(EntryPoint, RecordLayoutIsTheHostsOnEveryTarget) {
    EXPECT_EQ(sizeof(WbCalibration), 20u);
    EXPECT_EQ(offsetof(WbCalibration, grOverGb), 16u);
    EXPECT_EQ(offsetof(EEPROMLibraryAPIs, midWord), 12u);
    EXPECT_EQ(offsetof(EEPROMLibraryAPIs, formatWbData), 16u);
    EXPECT_EQ(sizeof(EEPROMFormatWbDataFn), sizeof(void*));
    EXPECT_EQ(sizeof(EEPROMLibraryAPIs), sizeof(void*) == 4 ? 20u : 24u);
}

// ---------------------------------------------------------------------------------------------
// A whole decode, line by line

TEST_F(Plugin, FirstCallChoosesThePageThenDecodesIt) {
    const otp_image::Image image = image_with_valid_page(0);
    // Bytes 1..40 of the typical page sum to 0x3D0 = 3 * 255 + 211, so the checksum is 0xd4.
    const std::vector<Line> want = {
            {kInfo, "checksum_otp:N REF_CRC 0xd4 CALC_CRC 0xd4 CRC_MATCH 1\n"},
            {kInfo, "s5k4h7_select_wb_page:N Page 0x0 is valid.\n"},
            {kInfo, "checksum_otp:N REF_CRC 0xd4 CALC_CRC 0xd4 CRC_MATCH 1\n"},
            {kInfo,
             "s5k4h7_otp_format_wbdata:N MID 0x7 PN 0x4b4837 SenserID 0x11 LensID 0x22 "
             "VCMID 0x33 Date 0x24/0xb Phase 0x2 M/f_Status 0x1 IRf_ID 0x5"},
            {kInfo, "s5k4h7_otp_format_wbdata:N Unit   R/G 0.596285, B/G 0.579668, Gr/Gb 1.000000"},
            {kInfo,
             "s5k4h7_otp_format_wbdata:N Golden R/G 0.587488, B/G 0.570870, Gr/Gb "
             "1.000978"},
            {kInfo,
             "s5k4h7_otp_format_wbdata:N Factor R/G 0.596285, B/G 0.579668, Gr/Gb "
             "1.000000"},
    };
    EXPECT_EQ(call(image), want);
    expect_record({1, 3, 610 / 1023.0f, 593 / 1023.0f, 1.0f});
    EXPECT_EQ(want, expected(image).lines)
            << "the image model disagrees with the hand-written lines";

    // The second call trusts the choice: no selection lines, the same record.
    guarded_.reset();
    EXPECT_EQ(call(image), std::vector<Line>(want.begin() + 2, want.end()));
    expect_record({1, 3, 610 / 1023.0f, 593 / 1023.0f, 1.0f});
}

TEST_F(Plugin, RatiosDecodeToTheNearestFloat) {
    struct Case {
        std::uint16_t raw;
        std::uint32_t bits;
        const char* printed;
    };
    const Case cases[] = {
            {0x03FF, 0x3F800000, "1.000000"},
            {0x0000, 0x00000000, "0.000000"},
            {0x0200, 0x3F002008, "0.500489"},
            {0x8000, 0x42002008, "32.031281"},
            {0xFFFF, 0x42801F88, "64.061584"},
            // Where a float reciprocal (raw * (1.0f / 1023)) rounds one bit lower: 0x3c882208.
            {0x0011, 0x3C882209, "0.016618"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        otp_image::PageFields fields = otp_image::typical_page();
        fields.unit = {c.raw, c.raw, c.raw};
        fields.golden = {c.raw, 0, 0};
        reload();
        const auto got = call(image_with_valid_page(1, fields));
        ASSERT_EQ(got.size(), 8u);  // page 0 is blank: one more checksum line
        const std::string p = c.printed;
        EXPECT_EQ(got[5].message,
                  "s5k4h7_otp_format_wbdata:N Unit   R/G " + p + ", B/G " + p + ", Gr/Gb " + p);
        EXPECT_EQ(got[6].message,
                  "s5k4h7_otp_format_wbdata:N Golden R/G " + p + ", B/G 0.000000, Gr/Gb 0.000000");
        const WbCalibration r = record();
        EXPECT_EQ(float_bits(r.rOverG), c.bits);
        EXPECT_EQ(float_bits(r.bOverG), c.bits);
        EXPECT_EQ(float_bits(r.grOverGb), c.bits);
        EXPECT_EQ(float_bits(otp_image::decode_ratio(c.raw)), c.bits)
                << "the image model decodes it";
    }
}

TEST_F(Plugin, GoldenRatiosAndTailDoNotReachTheRecord) {
    otp_image::PageFields a = otp_image::typical_page();
    otp_image::PageFields b = a;
    b.golden = {0xFFFF, 0x0000, 0x1234};
    b.tail.fill(0x77);
    call(image_with_valid_page(0, a));
    const WbCalibration first = record();
    guarded_.reset();
    call(image_with_valid_page(0, b));  // its own checksum, so it passes the re-check
    const WbCalibration second = record();
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
}

// ---------------------------------------------------------------------------------------------
// The one-time page choice

TEST_F(Plugin, PageChoiceOnAFreshLoad) {
    struct Case {
        const char* name;
        std::vector<std::pair<otp_image::PageFields, std::optional<std::uint8_t>>> pages;
        int chosen;
        std::size_t checksumLines;  // lines written by the choice itself
    };
    otp_image::PageFields good = otp_image::typical_page();
    otp_image::PageFields blank;
    blank.flag = 0x00;
    otp_image::PageFields burned = good;
    burned.flag = 0xC0;
    otp_image::PageFields flag41 = good;
    flag41.flag = 0x41;
    const Case cases[] = {
            {"first valid page wins", {{good, {}}, {good, {}}, {good, {}}}, 0, 1},
            {"all blank with consistent checksums", {{blank, {}}, {blank, {}}, {blank, {}}}, 3, 3},
            {"bad checksum, blank, then valid", {{good, 0x00}, {blank, {}}, {good, {}}}, 2, 3},
            {"flags 0xC0 and 0x41 are not written pages",
             {{burned, {}}, {flag41, {}}, {blank, {}}},
             3,
             3},
            {"second page", {{blank, {}}, {good, {}}, {burned, {}}}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reload();
        otp_image::Image image = otp_image::blank_image(0xFF);
        for (std::size_t i = 0; i < 3; ++i)
            otp_image::set_page(image, i, c.pages[i].first, c.pages[i].second);

        const std::vector<Line> got = call(image);
        const otp_image::CallOutcome want = expected(image);
        EXPECT_EQ(got, want.lines);
        EXPECT_EQ(otp_image::analyse(image.data()).chosenPage, c.chosen);
        std::size_t checksumLines = 0;
        for (std::size_t i = 0; i < got.size() && got[i].message.rfind("checksum_otp", 0) == 0; ++i)
            ++checksumLines;
        EXPECT_EQ(checksumLines, c.checksumLines);
        if (c.chosen == 3) {
            EXPECT_EQ(got.back(),
                      (Line{kError, "s5k4h7_otp_format_wbdata:N All otp pages are invalid"}));
            EXPECT_TRUE(record_untouched());
        } else {
            EXPECT_EQ(
                    got[checksumLines].message,
                    "s5k4h7_select_wb_page:N Page 0x" + std::to_string(c.chosen) + " is valid.\n");
            ASSERT_TRUE(want.record.has_value());
            expect_record(*want.record);
        }
    }
}

TEST_F(Plugin, NoValidPageIsRememberedForTheWholeLoad) {
    otp_image::Image blank = otp_image::blank_image(0x00);
    call(blank);
    EXPECT_TRUE(record_untouched());
    // A perfect image later is still judged by the first choice, without reading it.
    const std::vector<Line> want = {
            {kError, "s5k4h7_otp_format_wbdata:N All otp pages are invalid"}};
    EXPECT_EQ(call(image_with_valid_page(0)), want);
    EXPECT_TRUE(record_untouched());

    // Until the library is loaded afresh.
    reload();
    EXPECT_EQ(call(image_with_valid_page(0)).size(), 7u);
    EXPECT_EQ(record().filled, 1u);
}

TEST_F(Plugin, LaterBuffersAreRecheckedOnTheChosenPageOnly) {
    const otp_image::Image first = image_with_valid_page(1);
    call(first);
    (void)expected(first);  // the model makes the same choice
    ASSERT_EQ(record().filled, 1u);

    // Page 1's checksum is now wrong; a valid page 0 does not rescue the call.
    otp_image::Image corrupted = image_with_valid_page(0);
    otp_image::set_page(corrupted, 1, otp_image::typical_page(), 0x00);
    guarded_.reset();
    const std::vector<Line> got = call(corrupted);
    EXPECT_EQ(got, expected(corrupted).lines);
    EXPECT_EQ(got.back(), (Line{kError, "s5k4h7_otp_format_wbdata:N Invalid CRC"}));
    EXPECT_TRUE(record_untouched());

    // Page 1 with its flag gone but its checksum consistent is accepted: the flag is not re-tested.
    otp_image::Image unflagged = image_with_valid_page(0);
    otp_image::PageFields fields = otp_image::typical_page();
    fields.flag = 0x00;
    fields.unit = {0x0400, 0x0401, 0x0402};
    otp_image::set_page(unflagged, 1, fields);
    EXPECT_EQ(call(unflagged), expected(unflagged).lines);
    expect_record({1, 3, otp_image::decode_ratio(0x0400), otp_image::decode_ratio(0x0401),
                   otp_image::decode_ratio(0x0402)});
}

// ---------------------------------------------------------------------------------------------
// The checksum

TEST_F(Plugin, ChecksumEdges) {
    struct Case {
        const char* name;
        std::uint8_t fillSummed;                                  // bytes 1..40
        std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // then these, in bytes 1..40
        std::uint8_t stored;
        unsigned calculated;
    };
    const Case cases[] = {
            // Each value below moves the sum modulo 255 (0xFF would not), so a row sees the byte
            // it names: leave byte 1 or 40 out of the sum, or put the flag or the checksum
            // byte in, and its CALC_CRC changes.
            {"all zero needs 0x01", 0x00, {}, 0x01, 0x01},
            {"a stored 0x00 never matches", 0x00, {}, 0x00, 0x01},
            {"a sum of exactly 255", 0x00, {{1, 0x80}, {2, 0x7F}}, 0x01, 0x01},
            {"a sum of exactly 510", 0x00, {{1, 0xFF}, {39, 0x80}, {40, 0x7F}}, 0x01, 0x01},
            {"the largest sum, 40 * 255", 0xFF, {}, 0x01, 0x01},
            {"a sum of 254 gives 255", 0x00, {{20, 0xFE}}, 0xFF, 0xFF},
            {"byte 1 is summed", 0x00, {{1, 0x10}}, 0x11, 0x11},
            {"byte 40 is summed", 0x00, {{40, 0x10}}, 0x11, 0x11},
            {"the flag is not summed", 0x00, {{2, 0x10}}, 0x11, 0x11},
            {"the checksum byte is not summed", 0x00, {{3, 0x20}}, 0x21, 0x21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reload();
        otp_image::Image image = otp_image::blank_image(0x00);
        image[0] = otp_image::kPageValidFlag;  // a flag the sum leaves out, whatever it is
        for (std::size_t i = 1; i <= 40; ++i) image[i] = c.fillSummed;
        for (const auto& [offset, value] : c.bytes) image[offset] = value;
        image[41] = c.stored;
        const std::vector<Line> got = call(image);
        ASSERT_FALSE(got.empty());
        char want[96];
        std::snprintf(want, sizeof want, "checksum_otp:N REF_CRC 0x%x CALC_CRC 0x%x CRC_MATCH %d\n",
                      c.stored, c.calculated, c.stored == c.calculated ? 1 : 0);
        EXPECT_EQ(got[0], (Line{kInfo, want}));
        EXPECT_EQ(otp_image::calculated_checksum(image.data()), c.calculated);
    }
}

// ---------------------------------------------------------------------------------------------
// Rejected calls leave the record and the choice alone

TEST_F(Plugin, WrongSizesAreRejectedBeforeTheChoice) {
    const otp_image::Image image = image_with_valid_page(2);
    for (std::uint32_t size : {0u, 849u, 851u, 126u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        const std::vector<Line> want = {{kError, "is_buf_size_valid:N Invalid buffer size " +
                                                         std::to_string(size) + ". Expected 850."}};
        EXPECT_EQ(call(image.data(), size), want);
        EXPECT_TRUE(record_untouched());
    }
    // The choice was never made, so a call with the right size makes it now.
    const std::vector<Line> got = call(image);
    EXPECT_EQ(got, expected(image).lines);
    EXPECT_EQ(got[3].message, "s5k4h7_select_wb_page:N Page 0x2 is valid.\n");
}

TEST_F(Plugin, EveryFailureLogsAtErrorAndLeavesTheRecordUntouched) {
    otp_image::Image laterCorrupted = image_with_valid_page(0);
    otp_image::set_page(laterCorrupted, 0, otp_image::typical_page(), 0x00);
    struct Case {
        const char* name;
        std::optional<otp_image::Image>
                first;  // a call that makes the choice before the one judged
        otp_image::Image image;
        std::uint32_t size;
        const char* message;
    };
    const Case cases[] = {
            {"wrong size",
             {},
             image_with_valid_page(0),
             849,
             "is_buf_size_valid:N Invalid buffer size 849. "
             "Expected 850."},
            {"no valid page, found now",
             {},
             otp_image::blank_image(0x00),
             850,
             "s5k4h7_otp_format_wbdata:N All otp pages are invalid"},
            {"no valid page, remembered", otp_image::blank_image(0x00), image_with_valid_page(0),
             850, "s5k4h7_otp_format_wbdata:N All otp pages are invalid"},
            {"bad checksum on a later buffer", image_with_valid_page(0), laterCorrupted, 850,
             "s5k4h7_otp_format_wbdata:N Invalid CRC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reload();
        if (c.first) call(*c.first);
        guarded_.reset();
        const std::vector<Line> got = call(c.image.data(), c.size);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), (Line{kError, c.message}));
        for (std::size_t i = 0; i + 1 < got.size(); ++i)
            EXPECT_EQ(got[i].message.rfind("checksum_otp:N ", 0), 0u) << got[i].message;
        EXPECT_TRUE(record_untouched());
    }
}

TEST_F(Plugin, NullPointersAreRejectedBeforeTheChoice) {
    const otp_image::Image image = image_with_valid_page(0);
    const std::vector<Line> nullData = {{kError, "s5k4h7_otp_format_wbdata:N Null OTP buffer"}};
    const std::vector<Line> nullRecord = {
            {kError, "s5k4h7_otp_format_wbdata:N Null calibration record"}};

    EXPECT_EQ(call(nullptr, 850), nullData);
    EXPECT_TRUE(record_untouched());
    format_(image.data(), 850, nullptr);
    EXPECT_EQ(lines(), nullRecord);
    format_(nullptr, 850, nullptr);
    std::vector<Line> both = nullData;
    both.insert(both.end(), nullRecord.begin(), nullRecord.end());
    EXPECT_EQ(lines(), both);
    format_(nullptr, 849, nullptr);
    EXPECT_EQ(lines(), both) << "the pointers are checked before the size";

    EXPECT_EQ(call(image), expected(image).lines) << "the choice was still to be made";
}

}  // namespace
