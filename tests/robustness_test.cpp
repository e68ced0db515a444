// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// What the hardware and the loader prove: the library stays inside the bytes it may touch, and
// every load starts with a fresh page choice and leaves nothing behind when it is unloaded.

#include <sys/mman.h>
#include <unistd.h>
#include "gtest_quiet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_harness.h"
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

    host_harness::LogCapture log_;
    host_harness::LoadedLibrary library_{OTP_LIBRARY_PATH};
    GuardedRegion region_;
    EEPROMFormatWbDataFn format_ = nullptr;
};

TEST(GuardPage, OnlyThePageBytesOfAnOtpBufferAreRead) {
    // The host claims 850 bytes, but byte 126 onwards is unmapped: a read there would fault. Only
    // a choice that examines page 2 comes near the guard, so both images make it look there.
    const otp_image::Image lastPageOnly = otp_image::image_with_valid_page(2);
    // A later read whose flag byte did not survive: the chosen page is checked again by its
    // checksum alone, which still holds (the flag is not summed), right up to the guard.
    otp_image::Image flagGone = lastPageOnly;
    flagGone[2 * otp_image::kPageSize + otp_image::field::kFlag] = 0x00;
    struct Case {
        const char* name;
        otp_image::Image image;
        otp_image::Image later;
        bool fills;
    };
    const Case cases[] = {
            {"only page 2 valid", lastPageOnly, lastPageOnly, true},
            {"page 2 chosen, then its flag gone", lastPageOnly, flagGone, true},
            {"no valid page", otp_image::blank_image(0x00), otp_image::blank_image(0x00), false}};
    host_harness::LogCapture log;
    GuardedRegion region;
    ASSERT_TRUE(region.ok());
    std::uint8_t* data = region.before_guard(otp_image::kPagesBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);  // a choice of its own
        ASSERT_TRUE(library.ok()) << library.error();
        const EEPROMFormatWbDataFn format = library.apis().formatWbData;
        std::memcpy(data, c.image.data(), otp_image::kPagesBytes);
        WbCalibration record{};
        format(data, 850, &record);  // makes the choice
        std::memcpy(data, c.later.data(), otp_image::kPagesBytes);
        format(data, 850, &record);  // uses the remembered choice
        EXPECT_EQ(log.take().size(), c.fills ? 14u : 5u) << "the choice examined every page";
        EXPECT_EQ(record.filled, c.fills ? 1u : 0u);
        if (c.fills) {
            EXPECT_EQ(record.rOverG, otp_image::decode_ratio(otp_image::typical_page().unit[0]));
        }
    }
}

TEST_F(GuardPages, TheRecordIsWrittenWithinItsTwentyBytes) {
    std::uint8_t* recordBytes = region_.before_guard(sizeof(WbCalibration));
    const otp_image::Image image = otp_image::image_with_valid_page(1);
    format_(image.data(), 850, as_record(recordBytes));
    WbCalibration record;
    std::memcpy(&record, recordBytes, sizeof record);
    EXPECT_EQ(record.filled, 1u);
    EXPECT_EQ(record.kindCode, 3u);
    EXPECT_EQ(record.grOverGb, otp_image::decode_ratio(otp_image::typical_page().unit[2]));
}

// The library's file name, as the loader's map of the process shows it.
const std::string kLibraryFile = [] {
    const std::string path = OTP_LIBRARY_PATH;
    return path.substr(path.rfind('/') + 1);
}();

bool library_is_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(kLibraryFile) != std::string::npos) return true;
    return false;
}

TEST(LoadCycles, EveryLoadChoosesAfreshAndUnloadsCompletely) {
    host_harness::LogCapture log;
    const otp_image::Image good = otp_image::image_with_valid_page(1);
    const otp_image::Image blank = otp_image::blank_image(0x00);
    constexpr int kCycles = 1000;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        {
            host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
            ASSERT_TRUE(library.ok()) << library.error();
            WbCalibration record{};
            // A blank module leaves the load in "no valid page" for good; were that to survive
            // into the next load, the good module after it would be refused.
            const otp_image::Image& image = cycle % 2 == 0 ? blank : good;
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

// Two camera sessions making their first calls at once. Every page of both images is consistent
// and carries its own index in its unit R/G ratio, so a record names the page it was decoded
// from; the images differ only in which flag is written (page 0 in one, page 2 in the other), and
// page 1 is written in neither.
TEST(OverlappingFirstCalls, EveryCallOfALoadDecodesTheOnePublishedPage) {
    if (std::getenv("OTP_USER_MODE_EMULATION") != nullptr)
        GTEST_SKIP() << "qemu-arm's user-mode emulation crashes in pthread_create of a dynamically "
                        "linked program; this test runs on the host and on a device";
    host_harness::LogCapture log;
    // Enough threads and loads that a choice published in two steps (a check, the examination,
    // then a store) loses the race in some load on every run, not only under a lucky schedule.
    constexpr int kThreads = 16;
    constexpr int kLoads = 2000;
    auto image_with_valid_page = [](std::size_t valid) {
        otp_image::Image image = otp_image::blank_image(0x00);
        for (std::size_t p = 0; p < otp_image::kPageCount; ++p) {
            otp_image::PageFields fields = otp_image::typical_page();
            fields.flag = p == valid ? otp_image::kPageValidFlag : 0x00;
            fields.unit[0] = static_cast<std::uint16_t>(0x100 * (p + 1));
            otp_image::set_page(image, p, fields);
        }
        return image;
    };
    const otp_image::Image images[2] = {image_with_valid_page(0), image_with_valid_page(2)};
    auto page_of = [](const WbCalibration& record) {
        for (int p = 0; p < 3; ++p)
            if (record.rOverG == otp_image::decode_ratio(0x100u * static_cast<unsigned>(p + 1)))
                return p;
        return -1;
    };

    // The threads live across loads and wait on one barrier, spinning, so that all first calls
    // of a load start within the same few hundred nanoseconds.
    std::atomic<EEPROMFormatWbDataFn> format{nullptr};
    std::atomic<int> generation{0};
    std::atomic<int> finished{0};
    WbCalibration records[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int seen = 0;;) {
                int now;
                // Spin, and give the processor up now and then: with fewer cores than threads
                // the ones not running must get their turn.
                for (int spins = 0; (now = generation.load(std::memory_order_acquire)) == seen;)
                    if (++spins % 1024 == 0) std::this_thread::yield();
                if (now < 0) return;
                seen = now;
                format.load()(images[t % 2].data(), 850, &records[t]);
                finished.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    }
    // However the test ends (a failed ASSERT returns early), the threads are told to stop and
    // joined: a joinable thread left behind would end the process.
    struct Stop {
        std::atomic<int>& generation;
        std::vector<std::thread>& threads;
        ~Stop() {
            generation.store(-1, std::memory_order_release);
            for (std::thread& thread : threads)
                if (thread.joinable()) thread.join();
        }
    } stop{generation, threads};
    std::set<int> publishedPages;
    int lost = -1;  // the first load whose calls decoded from different pages
    for (int load = 0; load < kLoads && lost < 0; ++load) {
        host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
        ASSERT_TRUE(library.ok()) << library.error();
        format = library.apis().formatWbData;
        std::memset(records, 0, sizeof records);
        finished = 0;
        generation.fetch_add(1, std::memory_order_acq_rel);
        // A call that never returns ends the test at once with a line, not at its limit: its
        // thread cannot be joined, so the process goes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (finished.load(std::memory_order_acquire) < kThreads) {
            if (std::chrono::steady_clock::now() > deadline) {
                (void)std::fprintf(stderr, "load %d: a call did not return within 60 s\n", load);
                std::_Exit(1);
            }
            std::this_thread::yield();
        }
        (void)log.take();

        std::set<int> pages;
        for (const WbCalibration& record : records) {
            EXPECT_EQ(record.filled, 1u) << "every page's checksum holds in both images";
            pages.insert(page_of(record));
        }
        if (pages.size() != 1) {
            lost = load;
            break;
        }
        const int page = *pages.begin();
        EXPECT_TRUE(page == 0 || page == 2) << "decoded page " << page << ", never accepted";
        publishedPages.insert(page);

        // A call after the race keeps to the page the race published, whichever image it gets.
        WbCalibration later{};
        library.apis().formatWbData(images[(load + 1) % 2].data(), 850, &later);
        if (page_of(later) != page) lost = load;
        (void)log.take();
    }
    EXPECT_EQ(lost, -1) << "in load " << lost << ", calls decoded from different pages";
    EXPECT_FALSE(publishedPages.empty());
}

}  // namespace
