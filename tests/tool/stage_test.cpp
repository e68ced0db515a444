// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A stage of a lot on its own thread: every batch taken once and in order, handed on and back to
// be filled again, its last work done after the last batch; a slow stage holds the main process
// back, a failed one stops it, and an interrupt ends every wait. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lot/lot_stage.h"

namespace {

using s5k4h7_otp::Stage;

struct Batch {
    std::vector<int> values;
};

// Two stages in a row, as the history's lookups hand on to its writes.
TEST(Stage, EveryBatchIsTakenOnceInOrderHandedOnAndBackWithItsRoom) {
    std::vector<int> first, second;  // each touched by its stage's thread alone
    bool lastAfterEvery = false;
    std::size_t recycled = 0;
    {
        Stage<Batch> writes(
                [&second](Batch& b) {
                    second.insert(second.end(), b.values.begin(), b.values.end());
                    return true;
                },
                nullptr,
                [&] {
                    lastAfterEvery = second.size() == 3000;
                    return true;
                });
        Stage<Batch> lookups(
                [&first](Batch& b) {
                    first.insert(first.end(), b.values.begin(), b.values.end());
                    return true;
                },
                &writes);
        for (int n = 0; n < 3000; n += 10) {
            Batch b = writes.spare();
            recycled += b.values.capacity() >= 10;
            b.values.clear();
            for (int i = n; i < n + 10; ++i) b.values.push_back(i);
            ASSERT_TRUE(lookups.push(std::move(b)));
        }
        EXPECT_TRUE(lookups.finish());
        EXPECT_TRUE(writes.finish());
    }
    std::vector<int> expected(3000);
    for (int i = 0; i < 3000; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_TRUE(lastAfterEvery) << "the last work after every batch";
    EXPECT_GT(recycled, 0u) << "batches come back to be filled again";
}

// A stage that fails stops the one before it and every push after; its last work is not done.
TEST(Stage, AFailedStageStopsTheRun) {
    std::atomic<int> taken{0};
    bool lastDone = false;
    Stage<Batch> writes([&taken](Batch&) { return ++taken < 3; }, nullptr,
                        [&lastDone] {
                            lastDone = true;
                            return true;
                        });
    Stage<Batch> lookups([](Batch&) { return true; }, &writes);
    bool pushed = true;
    for (int i = 0; i < 1000 && pushed; ++i) pushed = lookups.push(Batch{{i}});
    EXPECT_FALSE(pushed) << "the main process learns of it at a later push";
    EXPECT_FALSE(lookups.finish());
    EXPECT_FALSE(writes.finish());
    EXPECT_EQ(taken.load(), 3);
    EXPECT_FALSE(lastDone);
}

// A stage that cannot keep up holds the pushes back (no more batches wait than its depth), and an
// interrupt ends that wait: the push says so, and the stage ends without its last work.
TEST(Stage, ASlowStageHoldsThePushesBackUntilAnInterrupt) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool lastDone = false;
    Stage<Batch> slow(
            [&](Batch&) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&release] { return release; });
                return true;
            },
            nullptr, [&lastDone] { return lastDone = true; });
    std::atomic<int> pushed{0};
    std::atomic<bool> refused{false};
    std::thread main([&] {
        for (int i = 0; i < 100; ++i) {
            if (!slow.push(Batch{{i}})) {
                refused = true;
                return;
            }
            ++pushed;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(pushed.load(), 17) << "one taken and the stage's depth waiting, no more";
    s5k4h7_otp::g_interrupted = 1;
    main.join();
    EXPECT_TRUE(refused.load()) << "the interrupt ended the push's wait";
    {
        const std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_FALSE(slow.finish());
    s5k4h7_otp::g_interrupted = 0;
    EXPECT_FALSE(lastDone);
}

}  // namespace
