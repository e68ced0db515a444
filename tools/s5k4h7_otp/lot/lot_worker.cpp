// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A worker process of a lot: its descriptors, its private copy of the library, and the loop that
// judges each request's modules and writes their replies.

#include "lot/lot_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "lot/lot_judge.h"
#include "lot/lot_row.h"
#include "lot/lot_wire.h"
#include "output.h"

namespace s5k4h7_otp {
namespace {

constexpr std::size_t kFlushAt = 1u << 15;  // a worker's replies written at the latest here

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

// A private copy of the library's file for this worker, as a file of its own (memfd): the
// loader maps each worker's copy, and no two workers contend for one file's mappings.
std::string private_copy(const std::string& library) {
    const int in = open(library.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return library;
    const int copy = memfd_create("s5k4h7-otp-plugin", MFD_CLOEXEC);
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

// Closes every descriptor but the worker's two pipes: the outputs, the names spool and
// whatever the tool was started with stay out of the library's reach.
void close_all_but(int a, int b) {
    if (a > b) std::swap(a, b);
    const auto range = [](int first, int last) {
        if (first > last) return;
        if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last),
                    0u) != 0)
            for (int fd = first; fd <= last && fd < 65536; ++fd)
                if (fd != 0) (void)close(fd);
    };
    range(3, a - 1);
    range(a + 1, b - 1);
    range(b + 1, ~0u >> 1);
}

// One entry of a request: 'P' a path, 'R' a regular file the walk saw, 'B' a name and its
// bytes (a member of an archive).
struct Entry {
    char kind = 0;
    std::string_view name;
    std::string_view bytes;  // 'B' only
    std::size_t next = 0;    // where the entry after it starts
};

// The entry at `start`; a request that does not parse ends the worker (only the main sends one).
Entry entry_at(const std::string& request, std::size_t start) {
    Entry e;
    const std::size_t end = request.find('\0', start + 1);
    if (end == std::string::npos) _exit(1);
    e.kind = request[start];
    e.name = std::string_view(request).substr(start + 1, end - start - 1);
    e.next = end + 1;
    if (e.kind == 'B') {
        std::uint32_t n = 0;
        if (request.size() - e.next < sizeof n) _exit(1);
        std::memcpy(&n, request.data() + e.next, sizeof n);
        const std::size_t from = e.next + sizeof n;
        if (request.size() - from < n) _exit(1);
        e.bytes = std::string_view(request).substr(from, n);
        e.next = from + n;
    }
    return e;
}

// Files that are not in the page cache cost a worker the disk's latency each, one after
// another: a lot just copied, or one the kernel has paged out, ran at half its speed. Once a
// read waits on the disk, the request's files still to come are asked for at once, and the
// disk reads them side by side while the worker judges the ones before. No descriptor is held
// while the library runs.
void ask_ahead(const std::string& request, std::size_t from) {
    for (std::size_t at = from; at < request.size();) {
        const Entry e = entry_at(request, at);
        at = e.next;
        if (e.kind == 'B') continue;
        const std::string path(e.name);
        struct stat st;
        // Only what is a regular file is opened: opening a device may do something.
        if (e.kind != 'R' && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
        (void)close(fd);
    }
}

[[noreturn]] void worker_main(int requests, int results, const std::string& library, RowTexts texts,
                              const InputFormat& format, std::optional<double> tolerance,
                              volatile std::uint32_t* state) {
    (void)signal(SIGINT, SIG_IGN);  // the main process decides when a worker stops
    (void)signal(SIGTERM, SIG_DFL);
    (void)signal(SIGPIPE, SIG_DFL);
    // The library's own output goes nowhere: it must never reach --csv - or the terminal.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        (void)dup2(null, STDOUT_FILENO);
        (void)dup2(null, STDERR_FILENO);
        (void)dup2(null, STDIN_FILENO);
        (void)close(null);
    }
    host_harness::LogCapture capture;
    const Judge how{private_copy(library), format, &capture, &state[0], getpid()};
    prepare_judging();
    std::string request, replies;
    RowText text;
    bool diskBefore = false;  // the last request's reads waited on the disk
    while (true) {
        state[0] = 0;
        std::uint32_t size = 0, sequence = 0;
        if (!read_all(requests, &size, sizeof size) || size > (1u << 26) ||
            !read_all(requests, &sequence, sizeof sequence))
            break;
        request.resize(size);
        if (!read_all(requests, request.data(), size)) break;
        bool asked = false, disk = false;
        for (std::size_t start = 0; start < request.size(); ++sequence) {
            state[1] = sequence;
            state[0] = kPhaseTool;
            if (diskBefore && !asked) {
                ask_ahead(request, start);
                asked = true;
            }
            const Entry e = entry_at(request, start);
            start = e.next;
            std::optional<std::vector<std::uint8_t>> bytes;
            if (e.kind == 'B') bytes.emplace(e.bytes.begin(), e.bytes.end());
            Row row = judge(std::string(e.name), bytes, how, e.kind == 'R');
            row.tolerance = tolerance;
            if (row.readFromDisk) {
                disk = true;
                if (!asked) ask_ahead(request, start);
                asked = true;
            }
            row_text(row, texts, text);
            append_reply(replies, sequence, row, text);
            if (start >= request.size() || replies.size() >= kFlushAt || row.retireWorker) {
                if (!write_all(results, replies.data(), replies.size())) _exit(0);
                replies.clear();
            }
            if (row.retireWorker) _exit(0);  // the main process replaces it
        }
        diskBefore = disk;
    }
    _exit(0);
}

}  // namespace

[[noreturn]] void run_worker(int requests, int results, const std::string& library, RowTexts texts,
                             const InputFormat& format, std::optional<double> tolerance,
                             volatile std::uint32_t* state) {
    close_all_but(requests, results);
    worker_main(requests, results, library, texts, format, tolerance, state);
}

}  // namespace s5k4h7_otp
