// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Archives of a lot read in place, through libarchive (a maintained reader of every format),
// loaded when the first archive is met: its ten libraries (ICU and libxml2 among them) are not
// mapped into a run that has none, so the workers forked from it load and unload the library
// under test in a smaller process, a module at a time.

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
#include "input/text.h"
#include "loaded_library.h"
#include "lot/lot_walk.h"

namespace s5k4h7_otp {
namespace {

#ifdef OTP_WITH_ARCHIVES
// The entry points this reader uses, typed by the header the tool was built against.
struct Libarchive {
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_filter_all) read_support_filter_all = nullptr;
    decltype(&::archive_read_support_format_zip) read_support_format_zip = nullptr;
    decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
    decltype(&::archive_read_support_format_gnutar) read_support_format_gnutar = nullptr;
    decltype(&::archive_read_support_format_7zip) read_support_format_7zip = nullptr;
    decltype(&::archive_read_open_filename) read_open_filename = nullptr;
    decltype(&::archive_read_next_header) read_next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_is_encrypted) entry_is_encrypted = nullptr;
    std::string error;  // why it could not be loaded; empty once it is
};

// Loaded once and never unloaded, on the first archive of a run.
const Libarchive& libarchive() {
    static const Libarchive loaded = [] {
        Libarchive l;
        void* handle = load_library(OTP_LIBARCHIVE_SONAME, l.error);
        if (handle == nullptr) return l;
#define OTP_RESOLVE(name) resolve(handle, OTP_LIBARCHIVE_SONAME, "archive_" #name, l.name, l.error)
        OTP_RESOLVE(read_new);
        OTP_RESOLVE(read_free);
        OTP_RESOLVE(read_support_filter_all);
        OTP_RESOLVE(read_support_format_zip);
        OTP_RESOLVE(read_support_format_tar);
        OTP_RESOLVE(read_support_format_gnutar);
        OTP_RESOLVE(read_support_format_7zip);
        OTP_RESOLVE(read_open_filename);
        OTP_RESOLVE(read_next_header);
        OTP_RESOLVE(read_data);
        OTP_RESOLVE(error_string);
        OTP_RESOLVE(entry_pathname);
        OTP_RESOLVE(entry_filetype);
        OTP_RESOLVE(entry_hardlink);
        OTP_RESOLVE(entry_is_encrypted);
#undef OTP_RESOLVE
        return l;
    }();
    return loaded;
}

using Reader = std::unique_ptr<archive, int (*)(archive*)>;

// A reader of the formats a lot may come in, opened on `path`; null with `error` set.
Reader open_reader(const Libarchive& la, const std::string& path, std::string& error) {
    Reader a(la.read_new(), la.read_free);
    if (a == nullptr) {
        error = "cannot read archives (no memory)";
        return a;
    }
    (void)la.read_support_filter_all(a.get());
    (void)la.read_support_format_zip(a.get());
    (void)la.read_support_format_tar(a.get());
    (void)la.read_support_format_gnutar(a.get());
    (void)la.read_support_format_7zip(a.get());
    if (la.read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
        error = la.error_string(a.get()) != nullptr ? la.error_string(a.get()) : "cannot be read";
        a.reset();
    }
    return a;
}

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

bool is_archive(const std::string& path) {
    // Whatever the case: a shipment packed on another system may say .ZIP or .TAR.XZ.
    const std::initializer_list<const char*> suffixes = {
            ".zip",  ".jar", ".tar",     ".tar.gz", ".tgz",    ".tar.xz",   ".txz", ".tar.bz2",
            ".tbz2", ".tbz", ".tar.zst", ".tzst",   ".tar.lz", ".tar.lzma", ".7z"};
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [&path](const char* suffix) { return ends_with_any_case(path, suffix); });
}

#ifndef OTP_WITH_ARCHIVES
bool holds_archive(const std::string&) {
    return false;
}
#else
bool holds_archive(const std::string& path) {
    const Libarchive& la = libarchive();
    std::string error;
    return la.error.empty() && open_reader(la, path, error) != nullptr;
}
#endif

#ifndef OTP_WITH_ARCHIVES
bool read_archive(const std::string& path, const std::function<bool(std::string, std::string)>&,
                  const std::function<bool(std::string, const std::string&)>&,
                  const std::function<void(const char*)>&, std::string& error) {
    error = printable(path, 200) + ": this build of the tool reads no archives (it was built " +
            "without libarchive)";
    return false;
}
#else
bool read_archive(const std::string& path,
                  const std::function<bool(std::string name, std::string bytes)>& module,
                  const std::function<bool(std::string name, const std::string& why)>& refused,
                  const std::function<void(const char* kind)>& leftOut, std::string& error) {
    const Libarchive& la = libarchive();
    if (!la.error.empty()) {
        error = printable(path, 200) + ": cannot read archives: " + la.error;
        return false;
    }
    const Reader a = open_reader(la, path, error);
    if (a == nullptr) {
        error = printable(path, 200) + ": " + error;
        return false;
    }
    archive_entry* entry = nullptr;
    while (true) {
        const int r = la.read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return true;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            error = printable(path, 200) + ": " + la.error_string(a.get());
            return false;
        }
        const char* raw = la.entry_pathname(entry);
        const std::string inside = raw != nullptr ? raw : "";
        const std::string name = path + ":" + inside;
        const mode_t type = la.entry_filetype(entry);
        if (type == AE_IFDIR) continue;
        if (const char* kind = left_out_kind(inside)) {
            leftOut(kind);
            continue;
        }
        const char* why = leaves(inside)                        ? "a path that leaves the archive"
                          : la.entry_hardlink(entry) != nullptr ? "a hard link in the archive"
                          : type == AE_IFLNK                    ? "a symbolic link in the archive"
                          : type != AE_IFREG   ? "not a regular file in the archive"
                          : is_archive(inside) ? "an archive inside the archive, not opened"
                          : la.entry_is_encrypted(entry) > 0
                                  ? "an encrypted member: its bytes cannot be read without its key"
                                  : nullptr;
        if (why != nullptr) {
            if (!refused(name, why)) return false;
            continue;
        }
        // At most the input limit and one byte more: enough to refuse a larger member as a
        // larger file is refused, with memory bounded whatever the archive holds. Read into one
        // buffer and copied out at its own size: a member waits for a worker at what it holds.
        static std::string buffer(kMaxInputBytes + 1, '\0');
        std::size_t got = 0;
        la_ssize_t n = 0;
        while (got < buffer.size()) {
            n = la.read_data(a.get(), &buffer[got], buffer.size() - got);
            if (n == ARCHIVE_FATAL) {
                error = printable(name, 200) + ": " + la.error_string(a.get());
                return false;
            }
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (n < 0) {  // this member alone cannot be read: its row, and on to the next
            if (!refused(name, la.error_string(a.get()) != nullptr ? la.error_string(a.get())
                                                                   : "cannot be read"))
                return false;
            continue;
        }
        std::string bytes(buffer, 0, got);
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
