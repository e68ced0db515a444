// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Archives of a lot read in place, through libarchive (a maintained reader of every format).

#include "lot/lot_archive.h"

#ifdef OTP_WITH_ARCHIVES
#include <archive.h>
#include <archive_entry.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "input/input.h"

namespace s5k4h7_otp {
namespace {

#ifdef OTP_WITH_ARCHIVES
// A member's path that would leave the archive if it were unpacked: absolute, or through "..".
bool leaves(const std::string& name) {
    // An empty name counts as leaving, so a member whose path could not be read is refused too.
    if (name.empty() || name[0] == '/') return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        // The last component has no slash after it, so npos is brought down to the size; start
        // then passes the size and ends the loop. "a/.." is caught at its second component, while
        // "a..b" is one component and passes.
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}
#endif

}  // namespace

// Goes by the name alone and minds case: "lot.ZIP" is not taken for an archive. read_archive asks
// the same of member names.
bool is_archive(const std::string& path) {
    const std::initializer_list<const char*> suffixes = {
            ".zip", ".tar", ".tar.gz", ".tgz", ".tar.xz", ".txz", ".tar.bz2", ".tbz2", ".7z"};
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [&path](const char* suffix) { return ends_with(path, suffix); });
}

#ifndef OTP_WITH_ARCHIVES
bool read_archive(const std::string& path, const std::function<bool(std::string, std::string)>&,
                  const std::function<bool(std::string, const std::string&)>&, std::string& error) {
    // Neither callback is called; the caller gets its one row from this error.
    error = printable(path, 200) + ": this build of the tool reads no archives (it was built " +
            "without libarchive)";
    return false;
}
#else
// Returns true once the end of the archive is reached. False with `error` empty means that a
// callback asked to stop; false with `error` set means that the archive failed, and members handed
// over before that stand. `error` is not cleared here, so the caller must pass it in empty.
bool read_archive(const std::string& path,
                  const std::function<bool(std::string name, std::string bytes)>& module,
                  const std::function<bool(std::string name, const std::string& why)>& refused,
                  std::string& error) {
    // Frees the reader on every return. The entry read below belongs to the reader and must not be
    // freed apart from it.
    const std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    if (a == nullptr) {
        error = printable(path, 200) + ": cannot read archives (no memory)";
        return false;
    }
    (void)archive_read_support_filter_all(a.get());
    (void)archive_read_support_format_zip(a.get());
    (void)archive_read_support_format_tar(a.get());
    (void)archive_read_support_format_gnutar(a.get());
    (void)archive_read_support_format_7zip(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
        error = printable(path, 200) + ": " + archive_error_string(a.get());
        return false;
    }
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return true;
        // A warning still leaves a usable header, so the member is read; any other status ends the
        // archive.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            error = printable(path, 200) + ": " + archive_error_string(a.get());
            return false;
        }
        const char* raw = archive_entry_pathname(entry);
        const std::string inside = raw != nullptr ? raw : "";
        // The member's name in the rows, such as "lot.zip:tray/a.bin".
        const std::string name = path + ":" + inside;
        const mode_t type = archive_entry_filetype(entry);
        // Folders are passed over before the checks, so they make no row, whatever their path.
        if (type == AE_IFDIR) continue;
        // The first reason that fits is the one given. Hard links are asked about before the file
        // type, because such an entry can also be marked as a regular file.
        const char* why = leaves(inside) ? "a path that leaves the archive"
                          : archive_entry_hardlink(entry) != nullptr ? "a hard link in the archive"
                          : type == AE_IFLNK   ? "a symbolic link in the archive"
                          : type != AE_IFREG   ? "not a regular file in the archive"
                          : is_archive(inside) ? "an archive inside the archive, not opened"
                                               : nullptr;
        if (why != nullptr) {
            // A refused member costs only itself: its data is left unread, and the next header
            // call skips past it.
            if (!refused(name, why)) return false;
            continue;
        }
        // At most the input limit and one byte more: enough to refuse a larger member as a
        // larger file is refused, with memory bounded whatever the archive holds.
        std::string bytes(kMaxInputBytes + 1, '\0');
        std::size_t got = 0;
        // One call may give less than was asked for, so reading goes on until 0 marks the member's
        // end or the buffer is full.
        while (got < bytes.size()) {
            const la_ssize_t n = archive_read_data(a.get(), &bytes[got], bytes.size() - got);
            if (n < 0) {
                // A failure inside a member ends the whole archive, with the member named in the
                // error, and does not go through `refused`.
                error = printable(name, 200) + ": " + archive_error_string(a.get());
                return false;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Cuts off the zero filling, so that `module` gets just the bytes read. A member of
        // exactly kMaxInputBytes passes; one byte more fills the buffer and is refused.
        bytes.resize(got);
        if (got > kMaxInputBytes) {
            if (!refused(name, "more than " + std::to_string(kMaxInputBytes / 1024) +
                                       " KiB: not an OTP image (850 bytes) nor a dump of one"))
                return false;
            continue;
        }
        if (!module(name, std::move(bytes))) return false;
    }
}
#endif

}  // namespace s5k4h7_otp
