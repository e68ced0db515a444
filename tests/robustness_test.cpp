// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// What the hardware and the loader prove: the library stays inside the bytes it may touch, and
// every load starts with a fresh page choice and leaves nothing behind when it is unloaded.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "otp_host.h"
#include "otp_image.h"

namespace {

// Two pages of memory, the second made inaccessible: a byte placed just before the boundary is
// the last one the library may touch; one more and the process faults.
class GuardedRegion {
  public:
    GuardedRegion() {
        pageSize_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t*>(map);
        if (mprotect(base_ + pageSize_, pageSize_, PROT_NONE) != 0) {
            munmap(base_, 2 * pageSize_);
            base_ = nullptr;
        }
    }
    ~GuardedRegion() {
        if (base_ != nullptr) munmap(base_, 2 * pageSize_);
    }
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;

    bool ok() const { return base_ != nullptr; }
    // The address `bytes` before the inaccessible page.
    std::uint8_t* before_guard(std::size_t bytes) const { return base_ + pageSize_ - bytes; }

  private:
    std::size_t pageSize_ = 0;
    std::uint8_t* base_ = nullptr;
};

otp::Image good_image() {
    otp::Image image = otp::blank_image(0x00);
    otp::set_page(image, 1, otp::typical_page());
    return image;
}

WbCalibration* as_record(std::uint8_t* bytes) {
    return static_cast<WbCalibration*>(static_cast<void*>(bytes));
}

// A fresh load and a guarded region for each test.
class GuardPages : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(library_.ok()) << library_.error();
        ASSERT_TRUE(region_.ok());
        format_ = library_.apis().formatWbData;
    }

    otp_host::LogCapture log_;
    otp_host::LoadedLibrary library_{OTP_LIBRARY_PATH};
    GuardedRegion region_;
    EEPROMFormatWbDataFn format_ = nullptr;
};

TEST_F(GuardPages, OnlyThePageBytesOfAnOtpBufferAreRead) {
    // The host claims 850 bytes, but byte 126 onwards is unmapped: a read there would fault.
    std::uint8_t* data = region_.before_guard(otp::kPagesBytes);
    const otp::Image image = good_image();
    std::memcpy(data, image.data(), otp::kPagesBytes);
    WbCalibration record{};
    format_(data, 850, &record);  // makes the choice
    format_(data, 850, &record);  // uses the remembered choice
    EXPECT_EQ(record.filled, 1u);
    EXPECT_EQ(record.rOverG, otp::decode_ratio(otp::typical_page().unit[0]));
}

TEST_F(GuardPages, TheRecordIsWrittenWithinItsTwentyBytes) {
    std::uint8_t* recordBytes = region_.before_guard(sizeof(WbCalibration));
    const otp::Image image = good_image();
    format_(image.data(), 850, as_record(recordBytes));
    WbCalibration record;
    std::memcpy(&record, recordBytes, sizeof record);
    EXPECT_EQ(record.filled, 1u);
    EXPECT_EQ(record.kindCode, 3u);
    EXPECT_EQ(record.grOverGb, otp::decode_ratio(otp::typical_page().unit[2]));
}

bool library_is_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("com.zanthe.eeprom.kolvar_s5k4h7_otp.so") != std::string::npos) return true;
    return false;
}

TEST(LoadCycles, EveryLoadChoosesAfreshAndUnloadsCompletely) {
    otp_host::LogCapture log;
    const otp::Image good = good_image();
    const otp::Image blank = otp::blank_image(0x00);
    constexpr int kCycles = 1000;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        {
            otp_host::LoadedLibrary library(OTP_LIBRARY_PATH);
            ASSERT_TRUE(library.ok()) << library.error();
            WbCalibration record{};
            // A blank module leaves the load in "no valid page" for good; were that to survive
            // into the next load, the good module after it would be refused.
            const otp::Image& image = cycle % 2 == 0 ? blank : good;
            library.apis().formatWbData(image.data(), 850, &record);
            const auto lines = log.take();
            if (cycle % 2 == 0) {
                ASSERT_EQ(lines.size(), 4u);
                ASSERT_EQ(record.filled, 0u);
            } else {
                ASSERT_EQ(lines.size(), 8u) << "the choice was not made afresh";
                ASSERT_EQ(record.filled, 1u);
            }
        }
        ASSERT_FALSE(library_is_mapped()) << "the library stayed mapped after unloading";
    }
}

}  // namespace
