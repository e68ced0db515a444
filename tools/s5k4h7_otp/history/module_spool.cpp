// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The spool of a lot's modules: every module's hash and file as it was judged, in a scratch
// file until the lot is recorded.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "history/history.h"
#include "output.h"

namespace s5k4h7_otp {

ModuleSpool::ModuleSpool() : fd_(scratch_file()), failed_(fd_ < 0) {}

ModuleSpool::~ModuleSpool() {
    if (fd_ >= 0) (void)close(fd_);
}

void ModuleSpool::add(const std::string& sha256, const std::string& file) {
    if (failed_ || sha256.size() != 64) return;
    const auto length = static_cast<std::uint32_t>(file.size());
    buffer_ += sha256;
    buffer_.append(reinterpret_cast<const char*>(&length), sizeof length);
    buffer_ += file;
    if (buffer_.size() >= (1u << 16)) {
        failed_ = !write_all(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
    }
}

bool ModuleSpool::each(
        const std::function<bool(const std::string& sha256, const std::string& file)>& f) {
    if (!buffer_.empty()) {
        failed_ = failed_ || !write_all(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    if (failed_ || lseek(fd_, 0, SEEK_SET) != 0) return false;
    std::string data, sha256, file;
    char chunk[1 << 16];
    ssize_t n;
    std::size_t at = 0;
    for (;;) {
        // A record whole in what was read so far, or more read.
        if (data.size() - at >= 64 + 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, data.data() + at + 64, sizeof length);
            if (data.size() - at >= 64 + 4 + length) {
                sha256.assign(data, at, 64);
                file.assign(data, at + 68, length);
                at += 68 + length;
                if (!f(sha256, file)) return false;
                continue;
            }
        }
        data.erase(0, at);
        at = 0;
        if ((n = read(fd_, chunk, sizeof chunk)) <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    return n == 0 && data.empty();
}

}  // namespace s5k4h7_otp
