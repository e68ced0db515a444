// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A stage of a lot on a thread of its own, fed batches by the main process: the history's
// lookups and its writes go on while the workers judge, instead of after them.

#ifndef S5K4H7_OTP_LOT_LOT_STAGE_H
#define S5K4H7_OTP_LOT_LOT_STAGE_H

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "output.h"

namespace s5k4h7_otp {

// `B` is a batch. A batch taken goes on to the next stage, or back to the main process to be
// filled again: its strings keep their room, so that a row costs no allocation on one thread
// and no free on another.
template <class B>
class Stage {
  public:
    // `take` is called on the stage's thread with each batch, in order; false stops the stage.
    // `last`, where given, once every batch is taken, on the same thread.
    explicit Stage(std::function<bool(B&)> take, Stage* next = nullptr,
                   std::function<bool()> last = nullptr)
        : take_(std::move(take)), last_(std::move(last)), next_(next) {
        // Signals stay the main process's: its waits are the ones an interrupt must end.
        sigset_t all, old;
        (void)sigfillset(&all);
        (void)pthread_sigmask(SIG_BLOCK, &all, &old);
        thread_ = std::thread([this] { work(); });
        (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~Stage() { (void)finish(); }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Waits while kDepth batches wait already, so that a slow history holds the lot back
    // instead of its memory growing. False once the stage stopped or the run was interrupted.
    bool push(B&& batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (queue_.size() >= kDepth && !stopped_ && !g_interrupted) moved_.wait_for(lock, kTick);
        if (stopped_ || g_interrupted) return false;
        queue_.push_back(std::move(batch));
        moved_.notify_all();
        return true;
    }
    // A batch the last stage is done with, or a new one.
    B spare() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spares_.empty()) return B();
        B batch = std::move(spares_.back());
        spares_.pop_back();
        return batch;
    }
    // Every batch pushed taken, and the thread ended; false where one failed or an interrupt
    // ended it.
    bool finish() {
        close();
        if (thread_.joinable()) thread_.join();
        return !failed_ && !g_interrupted;
    }

    // No more batches: the stage ends once it has taken those it has.
    void close() {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        moved_.notify_all();
    }

  private:
    static constexpr std::size_t kDepth = 16;
    static constexpr std::chrono::milliseconds kTick{50};  // how soon an interrupt is seen

    void work() {
        bool ok = true, drained = false;
        while (ok) {
            B batch;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                while (queue_.empty() && !closed_ && !g_interrupted) moved_.wait_for(lock, kTick);
                if (queue_.empty() || g_interrupted) {
                    drained = !g_interrupted;
                    break;
                }
                batch = std::move(queue_.front());
                queue_.pop_front();
                moved_.notify_all();
            }
            ok = take_(batch);
            if (ok && next_ != nullptr) {
                ok = next_->push(std::move(batch));
            } else if (ok) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (spares_.size() < kDepth) spares_.push_back(std::move(batch));
            }
        }
        if (ok && drained && last_) ok = last_();
        const std::lock_guard<std::mutex> lock(mutex_);
        failed_ = !ok;
        stopped_ = true;
        moved_.notify_all();
    }

    std::function<bool(B&)> take_;
    std::function<bool()> last_;
    Stage* next_;
    std::mutex mutex_;
    std::condition_variable moved_;
    std::deque<B> queue_, spares_;
    bool closed_ = false, stopped_ = false, failed_ = false;
    std::thread thread_;
};

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_STAGE_H
