// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The worker processes that judge a lot's modules, each module in isolation.
//
// The wire carries any bytes: a request is a 4-byte length and the path, a reply a 4-byte length
// and the row's wire form (lot_row.h). A worker that ends without its reply (a crash, an abort,
// the library calling exit) or that is past its deadline is the row of the module it was given.

#include "lot_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "output.h"

namespace otp_tool {
namespace {

double now_seconds() {
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_message(int fd, const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    return write_all(fd, &size, sizeof size) && write_all(fd, text.data(), text.size());
}

bool receive_message(int fd, std::string& text) {
    std::uint32_t size = 0;
    if (!read_all(fd, &size, sizeof size) || size > (1u << 24)) return false;
    text.resize(size);
    return read_all(fd, text.data(), size);
}

// A private copy of the library's file for this worker, as a file of its own (memfd): the
// loader maps each worker's copy, and no two workers contend for one file's mappings.
std::string private_copy(const std::string& library) {
    const int in = open(library.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return library;
    const int copy = memfd_create("s5k4h7-otp-plugin", 0);
    bool ok = copy >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_all(copy, buffer, static_cast<std::size_t>(n));
    }
    (void)close(in);
    if (!ok) {
        if (copy >= 0) (void)close(copy);
        return library;
    }
    return "/proc/self/fd/" + std::to_string(copy);
}

[[noreturn]] void worker_main(int requests, int results, const std::string& library,
                              const InputFormat& format) {
    (void)signal(SIGINT, SIG_IGN);  // the main process decides when a worker stops
    (void)signal(SIGTERM, SIG_DFL);
    (void)signal(SIGPIPE, SIG_DFL);
    // The library's own output goes nowhere: it must never reach --csv - or the terminal.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        (void)dup2(null, STDOUT_FILENO);
        (void)dup2(null, STDERR_FILENO);
        (void)dup2(null, STDIN_FILENO);
    }
    const std::string mine = private_copy(library);
    host_harness::LogCapture capture;
    std::string path;
    while (receive_message(requests, path)) {
        const Row row = judge(path, mine, format, capture);
        if (!send_message(results, row_to_wire(row))) break;
    }
    _exit(0);
}

// Kills and reaps one worker. Only ever a worker's own pid: kill(-1) or kill(0) would reach
// every process of the user or the whole process group.
void end_process(pid_t& pid) {
    if (pid <= 0) return;
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

Row failed_row(const std::string& path, const std::string& reason, const std::string& detail) {
    Row row;
    row.file = path;
    row.verdict = Verdict::kFailed;
    row.reason = reason;
    row.detail = detail;
    return row;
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
                       double timeoutSeconds)
    : jobs_(jobs),
      library_(std::move(library)),
      format_(std::move(format)),
      timeout_(timeoutSeconds) {}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::spawn(Worker& w) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) {
        error_ = std::string("cannot start a worker: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(up, O_CLOEXEC) != 0) {
        error_ = std::string("cannot start a worker: ") + std::strerror(errno);
        (void)close(down[0]);
        (void)close(down[1]);
        return false;
    }
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("cannot start a worker: ") + std::strerror(errno);
        for (int fd : {down[0], down[1], up[0], up[1]}) (void)close(fd);
        return false;
    }
    if (pid == 0) {
        for (const Worker& other : workers_) {
            if (other.requests >= 0) (void)close(other.requests);
            if (other.results >= 0) (void)close(other.results);
        }
        (void)close(down[1]);
        (void)close(up[0]);
        worker_main(down[0], up[1], library_, format_);
    }
    (void)close(down[0]);
    (void)close(up[1]);
    w = Worker{};
    w.pid = pid;
    w.requests = down[1];
    w.results = up[0];
    return true;
}

bool WorkerPool::start(std::string& error) {
    workers_.resize(jobs_);
    for (Worker& w : workers_) {
        if (!spawn(w)) {
            error = error_;
            return false;
        }
    }
    return true;
}

// Ends a worker (already dead, or killed here) and files `row` for the module it held.
void WorkerPool::retire(Worker& w, Row row) {
    end_process(w.pid);
    (void)close(w.requests);
    (void)close(w.results);
    ready_[w.index] = std::move(row);
    if (!spawn(w)) w = Worker{};  // no replacement: the pool has one worker fewer
}

bool WorkerPool::emit_ready(const Done& done) {
    for (auto it = ready_.find(next_); it != ready_.end(); it = ready_.find(next_)) {
        Row row = std::move(it->second);
        ready_.erase(it);
        ++next_;
        if (!done(std::move(row))) return false;
    }
    return true;
}

// Waits for at least one worker to finish (or all, with waitForAll), files what finished.
bool WorkerPool::pump(const Done& done, bool waitForAll) {
    while (true) {
        if (g_interrupted) return false;
        std::vector<pollfd> fds;
        std::vector<Worker*> owners;
        double deadline = INFINITY;
        for (Worker& w : workers_) {
            if (!w.busy) continue;
            fds.push_back({w.results, POLLIN, 0});
            owners.push_back(&w);
            deadline = std::min(deadline, w.deadline);
        }
        if (fds.empty()) return emit_ready(done);
        const double left = deadline - now_seconds();
        const int wait = left <= 0 ? 0 : left > 1e6 ? -1 : static_cast<int>(std::ceil(left * 1000));
        const int n = poll(fds.data(), fds.size(), wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        bool progressed = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Worker& w = *owners[i];
            if (fds[i].revents != 0) {
                std::string wire;
                Row row;
                row.file = w.path;
                w.busy = false;
                progressed = true;
                if (receive_message(w.results, wire) && row_from_wire(wire, row)) {
                    const bool outside = row.reason == "wrote outside the record";
                    if (outside) {
                        // Its memory cannot be trusted after that: a fresh worker takes over.
                        retire(w, std::move(row));
                    } else {
                        ready_[w.index] = std::move(row);
                    }
                    continue;
                }
                int status = 0;
                (void)waitpid(w.pid, &status, 0);
                w.pid = -1;
                const std::string reason =
                        WIFSIGNALED(status) ? "crashed (" + signal_name(WTERMSIG(status)) + ")"
                        : WIFEXITED(status)
                                ? "exited (status " + std::to_string(WEXITSTATUS(status)) + ")"
                                : "stopped";
                retire(w,
                       failed_row(w.path, reason, "the library ended its process on this module"));
            } else if (now_seconds() >= w.deadline) {
                w.busy = false;
                progressed = true;
                char seconds[32];
                (void)std::snprintf(seconds, sizeof seconds, "%g", timeout_);
                retire(w, failed_row(w.path, std::string("timed out after ") + seconds + " s",
                                     "the library did not return within --timeout"));
            }
        }
        if (!emit_ready(done)) return false;
        const bool anyBusy = std::any_of(workers_.begin(), workers_.end(),
                                         [](const Worker& w) { return w.busy; });
        if (progressed && (!waitForAll || !anyBusy)) return true;
    }
}

bool WorkerPool::submit(std::size_t index, const std::string& path, const Done& done) {
    while (true) {
        for (Worker& w : workers_) {
            if (w.busy || w.pid < 0) continue;
            w.busy = true;
            w.index = index;
            w.path = path;
            w.deadline = now_seconds() + timeout_;
            if (send_message(w.requests, path)) return true;
            // It died while idle (killed from outside): its module goes to a fresh worker.
            w.busy = false;
            end_process(w.pid);
            (void)close(w.requests);
            (void)close(w.results);
            if (!spawn(w)) w = Worker{};
        }
        if (std::none_of(workers_.begin(), workers_.end(),
                         [](const Worker& w) { return w.pid >= 0; })) {
            if (error_.empty()) error_ = "no worker could be started";
            return false;
        }
        if (!pump(done, false)) return false;
    }
}

bool WorkerPool::finish(const Done& done) {
    return pump(done, true);
}

void WorkerPool::stop() {
    for (Worker& w : workers_) {
        if (w.pid < 0) continue;
        (void)close(w.requests);  // an idle worker ends at the end of its requests
        if (w.busy || g_interrupted) end_process(w.pid);
    }
    for (Worker& w : workers_) {
        if (w.results < 0) continue;
        if (w.pid > 0) (void)waitpid(w.pid, nullptr, 0);
        (void)close(w.results);
        w.pid = -1;
    }
    workers_.clear();
}

}  // namespace otp_tool
