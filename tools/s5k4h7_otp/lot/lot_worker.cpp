// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A worker process of a lot: its descriptors, its private copy of the library, and the loop that
// judges each request's modules and writes their replies.

#include "lot/lot_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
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

[[noreturn]] void worker_main(int requests, int results, const std::string& library, RowTexts texts,
                              const InputFormat& format, volatile std::uint32_t* state) {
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
    std::string request, replies;
    while (true) {
        state[0] = 0;
        std::uint32_t size = 0, sequence = 0;
        if (!read_all(requests, &size, sizeof size) || size > (1u << 26) ||
            !read_all(requests, &sequence, sizeof sequence))
            break;
        request.resize(size);
        if (!read_all(requests, request.data(), size)) break;
        for (std::size_t start = 0; start < request.size(); ++sequence) {
            const std::size_t end = request.find('\0', start + 1);
            if (end == std::string::npos) _exit(1);
            state[1] = sequence;
            state[0] = kPhaseTool;
            const char kind = request[start];  // 'P' a path, 'R' a regular file, 'B' bytes
            const std::string name = request.substr(start + 1, end - start - 1);
            std::optional<std::vector<std::uint8_t>> bytes;
            if (kind == 'B') {
                std::uint32_t n = 0;
                if (request.size() - end - 1 < sizeof n) _exit(1);
                std::memcpy(&n, request.data() + end + 1, sizeof n);
                const std::size_t from = end + 1 + sizeof n;
                if (request.size() - from < n) _exit(1);
                bytes.emplace(request.begin() + static_cast<std::ptrdiff_t>(from),
                              request.begin() + static_cast<std::ptrdiff_t>(from + n));
                start = from + n;
            } else {
                start = end + 1;
            }
            const Row row = judge(name, bytes, how, kind == 'R');
            append_reply(replies, sequence, row, row_text(row, texts));
            if (start >= request.size() || replies.size() >= kFlushAt || row.retireWorker) {
                if (!write_all(results, replies.data(), replies.size())) _exit(0);
                replies.clear();
            }
            if (row.retireWorker) _exit(0);  // the main process replaces it
        }
    }
    _exit(0);
}

}  // namespace

[[noreturn]] void run_worker(int requests, int results, const std::string& library, RowTexts texts,
                             const InputFormat& format, volatile std::uint32_t* state) {
    close_all_but(requests, results);
    worker_main(requests, results, library, texts, format, state);
}

}  // namespace s5k4h7_otp
