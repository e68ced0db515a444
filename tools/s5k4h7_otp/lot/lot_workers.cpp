// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The worker processes that judge a lot's modules, each module in isolation.
//
// A request is a 4-byte length, the sequence number of its first module and the modules: each a
// path ending in a zero byte (no path holds one), or, for a member of an archive, the name and
// then a 4-byte length and the member's bytes, which the main process read. A reply is one per
// module (lot_wire.h); a worker writes a request's replies together, so that the main process wakes
// once per batch, and says in memory it shares with the main which module it is working on: a
// worker that ends, or is past its deadline, is the row of that module, and the modules it had not
// answered are handed out again. Replies that do not parse cannot say whose call garbled them:
// their modules are judged again, each in a request of its own, so that the next garbled reply
// names its module.

#include "lot/lot_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "lot/lot_judge.h"
#include "lot/lot_wire.h"
#include "lot/lot_worker.h"
#include "output.h"

namespace s5k4h7_otp {
namespace {

// Modules per request; a worker holds at most kBatchesInFlight requests' worth, so that it never
// waits for the main process and a crash re-queues little. A request is also bounded in bytes,
// and so is what a worker holds: long paths or archive members make smaller batches, and the
// run's memory is the jobs times kBytesInFlight, whatever the inputs.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kBatchesInFlight = 4;
constexpr std::size_t kLastBatch = 4;  // the smallest, at the end of a lot
constexpr std::size_t kRequestBytes = std::size_t{64} << 10;
constexpr std::size_t kBytesInFlight = kBatchesInFlight * kRequestBytes;
constexpr std::size_t kStateStride = 16;  // words between two workers' states: no shared line

double now_seconds() {
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

WorkerPool::WorkerPool(unsigned jobs, std::string library, InputFormat format,
                       double timeoutSeconds, RowTexts texts, std::optional<double> tolerance)
    : jobs_(jobs),
      library_(std::move(library)),
      format_(std::move(format)),
      texts_(texts),
      tolerance_(tolerance),
      timeout_(timeoutSeconds) {}

WorkerPool::~WorkerPool() {
    stop();
    if (states_ != nullptr) (void)munmap(states_, jobs_ * kStateStride * sizeof(std::uint32_t));
}

bool WorkerPool::spawn(Worker& w) {
    int down[2], up[2];
    const auto failure = [this](const char* what) {
        error_ = std::string("cannot start a worker: ") + what + ": " + std::strerror(errno);
        return false;
    };
    if (pipe2(down, O_CLOEXEC) != 0) return failure("pipe");
    if (pipe2(up, O_CLOEXEC) != 0) {
        (void)close(down[0]);
        (void)close(down[1]);
        return failure("pipe");
    }
    w.state[0] = 0;
    w.state[1] = 0;
    w.watched = 0;
    const pid_t parent = getpid();
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {down[0], down[1], up[0], up[1]}) (void)close(fd);
        return failure("fork");
    }
    if (pid == 0) {
        (void)setpgid(0, 0);
        // Dies with the main process; re-checked, as the main may have died before the call.
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        run_worker(down[0], up[1], library_, texts_, format_, tolerance_, w.state);
    }
    (void)setpgid(pid, pid);  // both sides: whichever runs first, the group exists
    (void)close(down[0]);
    (void)close(up[1]);
    (void)fcntl(up[0], F_SETFL, O_NONBLOCK);
    (void)fcntl(down[1], F_SETFL, O_NONBLOCK);
    w.pid = pid;
    w.requests = down[1];
    w.results = up[0];
    w.inbox.clear();
    w.outbox.clear();
    w.outSent = 0;
    w.held = 0;
    return true;
}

// The deadline runs from when the worker started the module it is working on now.
void WorkerPool::refresh_deadline(Worker& w, double now) {
    const std::uint32_t sequence = w.state[1];
    if (sequence != w.watched) {
        w.watched = sequence;
        w.deadline = now + timeout_;
    }
}

void WorkerPool::file(std::uint64_t index, Finished&& finished) {
    const auto slot = static_cast<std::size_t>(index - next_);  // within the modules in flight
    if (window_.size() <= slot) window_.resize(slot + 1);
    window_[slot] = std::move(finished);
}

bool WorkerPool::finished(const char* reply, std::size_t size, Finished& f) {
    f.reply.reset(new char[size]);  // not zeroed first: every byte is copied in
    std::memcpy(f.reply.get(), reply, size);
    return read_reply(f.reply.get(), size, f.view);
}

// A row the main process made itself goes the way of a worker's reply.
void WorkerPool::file_row(std::uint64_t index, const Row& row) {
    std::string reply;
    append_reply(reply, 0, row, row_text(row, texts_));
    Finished f;
    (void)finished(reply.data() + sizeof(ReplyHeader), reply.size() - sizeof(ReplyHeader), f);
    f.file = row.file;
    file(index, std::move(f));
}

bool WorkerPool::take_ready(const Done& done) {
    while (!window_.empty() && window_.front()) {
        Finished f = std::move(*window_.front());
        window_.pop_front();
        ++next_;
        reply_row(f.view, row_, text_);
        row_.file.swap(f.file);
        if (!done(row_, text_)) return false;
    }
    return true;
}

// Reads what the worker has written and files every whole reply; false when the worker is
// gone (its replies so far filed).
bool WorkerPool::read_replies(Worker& w) {
    char buffer[1 << 16];
    bool open = true;
    while (true) {
        const ssize_t n = read(w.results, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            open = false;
            break;
        }
        w.inbox.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buffer) break;
    }
    std::size_t at = 0;
    while (w.inbox.size() - at >= sizeof(ReplyHeader)) {
        ReplyHeader header{};
        std::memcpy(&header, w.inbox.data() + at, sizeof header);
        if (w.queue.empty() || header.mark != kReplyMark ||
            header.sequence != static_cast<std::uint32_t>(w.queue.front().index) ||
            header.length > kMaxReply) {
            garbled(w);
            return true;
        }
        if (w.inbox.size() - at - sizeof header < header.length) break;
        Finished f;
        if (!finished(w.inbox.data() + at + sizeof header, header.length, f)) {
            garbled(w);
            return true;
        }
        at += sizeof header + header.length;
        Pending head = std::move(w.queue.front());
        w.queue.pop_front();
        w.held -= std::min(w.held, head.wire());
        f.file = std::move(head.path);
        const bool retire = f.view.retire;
        file(head.index, std::move(f));
        if (retire) {
            replace(w);  // its memory cannot be trusted after that
            return true;
        }
    }
    w.inbox.erase(0, at);
    return open;
}

// Writes what the pipe takes now; false when the worker is gone.
bool WorkerPool::flush_requests(Worker& w) {
    while (w.outSent < w.outbox.size()) {
        const ssize_t n =
                write(w.requests, w.outbox.data() + w.outSent, w.outbox.size() - w.outSent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        w.outSent += static_cast<std::size_t>(n);
    }
    w.outbox.clear();
    w.outSent = 0;
    return true;
}

bool WorkerPool::send(Worker& w, std::size_t count) {
    std::string& request = w.outbox;
    const std::size_t at = request.size();
    request.append(2 * sizeof(std::uint32_t), '\0');
    const auto sequence = static_cast<std::uint32_t>(unsent_.front().index);
    for (std::size_t i = 0; i < count; ++i) {
        const Pending& p = unsent_[i];
        request += p.inMemory ? 'B' : p.seenRegular ? 'R' : 'P';
        request += p.path;
        request += '\0';
        if (p.inMemory) {
            const auto n = static_cast<std::uint32_t>(p.bytes.size());
            request.append(reinterpret_cast<const char*>(&n), sizeof n);
            request += p.bytes;
        }
    }
    const auto size = static_cast<std::uint32_t>(request.size() - at - 2 * sizeof(std::uint32_t));
    std::memcpy(request.data() + at, &size, sizeof size);
    std::memcpy(request.data() + at + sizeof size, &sequence, sizeof sequence);
    if (w.queue.empty()) {
        w.deadline = now_seconds() + timeout_;
        w.watched = sequence;
    }
    for (std::size_t i = 0; i < count; ++i) {
        Pending& p = unsent_.front();
        const std::size_t wire = p.wire();
        unsentBytes_ -= std::min(unsentBytes_, wire);
        w.held += wire;
        w.queue.push_back(std::move(p));
        unsent_.pop_front();
    }
    sent_ += count;
    return flush_requests(w);
}

// Whole batches until the workers' share of what is left is a few of them; then smaller ones:
// what each worker holds when the walk ends is what it may still do while the others have
// nothing, up to kBatchesInFlight batches of 64 (a fifth of a lot of 20,000 at 15 jobs).
std::size_t WorkerPool::batch() const {
    if (expected_ == 0 || sent_ >= expected_) return kBatch;  // where the end is, is not known
    const std::size_t share = (expected_ - sent_) / (workers_.size() * kBatchesInFlight);
    return std::clamp(share, kLastBatch, kBatch);
}

// Hands out queued modules: a worker with nothing to do gets what there is at once, the others
// whole batches, up to kBatchesInFlight each. `all`: the walk is over, partial batches go too.
bool WorkerPool::dispatch(bool all) {
    while (!unsent_.empty()) {
        Worker* best = nullptr;
        bool any = false;
        for (Worker& w : workers_) {
            if (w.pid <= 0) continue;
            any = true;
            if (w.held < kBytesInFlight && (best == nullptr || w.queue.size() < best->queue.size()))
                best = &w;
        }
        if (!any) {
            if (error_.empty()) error_ = "no worker could be started";
            return false;
        }
        if (best == nullptr) break;  // every worker holds its share of bytes
        const std::size_t size = batch();
        if (best->queue.size() >= kBatchesInFlight * size) break;
        if (!all && !best->queue.empty() && unsent_.size() < size && unsentBytes_ < kRequestBytes)
            break;
        // A request names its first module's number alone, and the worker numbers the others
        // after it: a batch is one run of the lot's order. Rows the main process made itself,
        // and modules handed out again, leave gaps in what waits.
        std::size_t count = 1, bytes = unsent_.front().wire();
        if (!unsent_.front().suspect)
            while (count < size && count < unsent_.size() && !unsent_[count].suspect &&
                   unsent_[count].index == unsent_[count - 1].index + 1 &&
                   bytes + unsent_[count].wire() <= kRequestBytes)
                bytes += unsent_[count++].wire();
        // It died (killed from outside, or by its last module): its own queue says which.
        if (!send(*best, count)) ended(*best, false, 0);
    }
    return true;
}

// Waits until some worker has replied, taken a request, ended or passed its deadline, and files
// what happened. Both directions of every pipe are in the one poll: the main process never
// blocks on a worker.
bool WorkerPool::await_workers(const Done& done) {
    while (true) {
        if (g_interrupted) return false;
        std::vector<pollfd> fds;
        std::vector<Worker*> owners;
        std::vector<pid_t> pids;  // a worker replaced in this round has new descriptors
        double deadline = INFINITY;
        for (Worker& w : workers_) {
            if (w.pid <= 0 || w.queue.empty()) continue;
            fds.push_back({w.results, POLLIN, 0});
            if (!w.outbox.empty()) fds.push_back({w.requests, POLLOUT, 0});
            owners.resize(fds.size(), &w);
            pids.resize(fds.size(), w.pid);
            refresh_deadline(w, now_seconds());
            deadline = std::min(deadline, w.deadline);
        }
        if (fds.empty()) return take_ready(done);
        const double left = deadline - now_seconds();
        // Woken a few times a second at most to see which module each worker has reached (its
        // replies come a batch at a time), so that a deadline runs from the module's start.
        const int wait = left <= 0 ? 0 : static_cast<int>(std::ceil(std::min(left, 0.1) * 1000));
        const int n = poll(fds.data(), fds.size(), wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        bool progressed = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Worker& w = *owners[i];
            if (fds[i].revents == 0 || w.pid != pids[i]) continue;
            progressed = true;
            if (fds[i].events == POLLOUT) {
                if (!flush_requests(w)) ended(w, false, 0);
                continue;
            }
            if (!read_replies(w) && w.pid == pids[i]) ended(w, false, 0);
        }
        const double now = now_seconds();
        // Asked a tenth of a second apart, not at every reply: a call a worker a wake-up would
        // cost the main process more than the rows it merges.
        const bool sweep = now - swept_ >= 0.1;
        if (sweep) swept_ = now;
        for (Worker& w : workers_) {
            // Ended while a child it left holds the pipe open (no end of file comes): seen here,
            // at the latest a tenth of a second later.
            int status = 0;
            if (sweep && w.pid > 0 && !w.queue.empty() &&
                waitpid(w.pid, &status, WNOHANG) == w.pid) {
                ended(w, true, status);
                progressed = true;
            }
            if (w.pid > 0 && !w.queue.empty()) refresh_deadline(w, now);
            if (w.pid > 0 && !w.queue.empty() && now >= w.deadline && w.state[0] != 0) {
                (void)read_replies(w);
                if (w.pid > 0 && !w.queue.empty() && now >= w.deadline) timed_out(w);
                progressed = true;
            }
        }
        if (!take_ready(done)) return false;
        if (progressed) return true;
    }
}

bool WorkerPool::start(std::string& error) {
    const std::size_t bytes = jobs_ * kStateStride * sizeof(std::uint32_t);
    states_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (states_ == MAP_FAILED) {
        states_ = nullptr;
        error = std::string("cannot start the workers: ") + std::strerror(errno);
        return false;
    }
    workers_.resize(jobs_);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        workers_[i].state = static_cast<volatile std::uint32_t*>(states_) + i * kStateStride;
        if (!spawn(workers_[i])) {
            error = error_;
            return false;
        }
    }
    return true;
}

bool WorkerPool::submit(std::string path, bool seenRegular, const Done& done) {
    unsent_.push_back({submitted_++, std::move(path), false, false, {}, seenRegular});
    unsentBytes_ += unsent_.back().wire();
    return after_submit(done);
}

bool WorkerPool::submit_bytes(std::string name, std::string bytes, const Done& done) {
    unsent_.push_back({submitted_++, std::move(name), false, true, std::move(bytes)});
    unsentBytes_ += unsent_.back().wire();
    return after_submit(done);
}

// What waits to be handed out is bounded like what is in flight: the listing and an archive's
// reading wait for the workers.
bool WorkerPool::after_submit(const Done& done) {
    if (!dispatch(false)) return false;
    while (unsent_.size() >= kBatch || unsentBytes_ >= kRequestBytes) {
        if (!await_workers(done) || !dispatch(false)) return false;
    }
    return take_ready(done);
}

bool WorkerPool::submit_row(const Row& row, const Done& done) {
    if (!dispatch(true)) return false;  // what came before goes first
    file_row(submitted_++, row);
    return take_ready(done);
}

bool WorkerPool::finish(const Done& done) {
    while (true) {
        if (!dispatch(true)) return false;
        const bool busy = std::any_of(workers_.begin(), workers_.end(),
                                      [](const Worker& w) { return !w.queue.empty(); });
        if (!busy && unsent_.empty()) return take_ready(done) && window_.empty();
        if (!await_workers(done)) return false;
    }
}

void WorkerPool::kill_all() {
    for (const Worker& w : workers_)
        if (w.pid > 0) (void)kill(-w.pid, SIGKILL);
}

void WorkerPool::stop() {
    kill_all();  // every group before any is reaped: the workers tear down side by side
    for (Worker& w : workers_) {
        if (w.pid > 0) end(w);
        w.queue.clear();
    }
    workers_.clear();
}

}  // namespace s5k4h7_otp
