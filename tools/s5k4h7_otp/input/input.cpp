// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Input: an image is read as a dump when it is text (printable ASCII and white space, in UTF-8
// with or without a byte-order mark, or UTF-16 with one), whatever its line ends. An OTP image
// is never text (every unburned cell is 0x00), so text that then fails to parse is a dump with a
// typo, and is refused at its first bad line rather than decoded as a raw image of garbage.

#include "input/input.h"

#include <fcntl.h>
#include <poll.h>
#ifdef OTP_WITH_ZLIB
#include <zlib.h>
#endif
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "input/dump.h"

namespace s5k4h7_otp {

// How long a FIFO or a device may stay silent before a read of it gives up.
constexpr int kQuietSeconds = 10;

// The quiet period of a FIFO or device: 10 s, or what OTP_TOOL_QUIET_SECONDS says (1 to 3600),
// so that a test of it waits a second rather than ten.
int quiet_seconds() {
    static const int seconds = [] {
        const char* set = std::getenv("OTP_TOOL_QUIET_SECONDS");
        const long v = set != nullptr ? std::strtol(set, nullptr, 10) : 0;
        return v >= 1 && v <= 3600 ? static_cast<int>(v) : kQuietSeconds;
    }();
    return seconds;
}

const char* file_kind(unsigned mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

namespace {

enum class TextKind { kNotText, kText, kBadUtf16 };

// The ASCII a run of UTF-16 code units holds, or false where a unit is not ASCII (a dump is
// ASCII, its text column included): a unit is read whole, never cut to its low byte.
bool utf16_ascii(const std::vector<std::uint8_t>& bytes, std::size_t start, bool little,
                 std::string& text) {
    if ((bytes.size() - start) % 2 != 0) return false;
    for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
        const unsigned low = little ? bytes[i] : bytes[i + 1];
        const unsigned high = little ? bytes[i + 1] : bytes[i];
        const unsigned unit = (high << 8) | low;
        if (unit >= 0x80 || unit == 0) return false;
        text += static_cast<char>(unit);
    }
    return true;
}

// A function object, not a function: std::all_of inlines it instead of calling it per byte.
// STX and ETX open and close ASCII-Hex; an image, with its unburned zero cells, stays binary.
constexpr auto text_byte = [](unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == 0x02 || c == 0x03 ||
           is_blank(static_cast<char>(c));
};

// UTF-16 with a byte-order mark (what Windows tools write), or without one where every other
// byte is zero, becomes the ASCII it holds. Bytes that start like a mark but are no such text
// are not text: a raw image may begin FF FE.
TextKind as_text(const std::vector<std::uint8_t>& bytes, std::string& text) {
    text.clear();
    const bool marked = bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) ||
                                              (bytes[0] == 0xFE && bytes[1] == 0xFF));
    const auto zeroEvery = [&bytes](std::size_t from) {
        for (std::size_t i = from; i < bytes.size(); i += 2)
            if (bytes[i] != 0) return false;
        return true;
    };
    if (marked) {
        if (!utf16_ascii(bytes, 2, bytes[0] == 0xFF, text)) return TextKind::kBadUtf16;
    } else if (bytes.size() >= 4 && bytes.size() % 2 == 0 && (zeroEvery(1) || zeroEvery(0))) {
        if (!utf16_ascii(bytes, 0, zeroEvery(1), text)) return TextKind::kNotText;
    } else {
        std::size_t start = 0;
        if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
            start = 3;
        // Checked before it is copied: most of a lot's files are images, refused at a few bytes.
        if (!std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(),
                         text_byte))
            return TextKind::kNotText;
        text.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
        return TextKind::kText;
    }
    if (!std::all_of(text.begin(), text.end(), text_byte))
        return marked ? TextKind::kBadUtf16 : TextKind::kNotText;
    return TextKind::kText;
}

// Where a text that a form recognises holds a byte no text does (a NUL pasted in, a stray
// control byte): the first such byte's line and column, or 0 when the bytes are no damaged
// dump (binary, or the bytes of some other kind of file).
std::pair<std::size_t, std::size_t> damaged_dump(const std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t kFewOddBytes = 4;
    std::size_t odd = 0, first = bytes.size();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t c = bytes[i];
        if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t' || c == '\v' ||
            c == '\f')
            continue;
        if (first == bytes.size()) first = i;
        if (++odd > kFewOddBytes) return {0, 0};  // a binary image: no need to count them all
    }
    // A few odd bytes in a text whose first line a form recognises: a damaged dump. Binary
    // images hold hundreds (the unused area, the ratios' high bytes).
    if (odd == 0 || bytes.size() < 16) return {0, 0};
    const std::string text(bytes.begin(), bytes.end());
    if (!recognised_by_a_form(text)) return {0, 0};
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < first; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

#ifdef OTP_WITH_ZLIB
// What a gzip file holds, all its members one after another, with the limit of any input: more
// than kMaxInputBytes out is refused before more is inflated.
bool gunzip(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out,
            std::string& problem) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        problem = "zlib could not start";
        return false;
    }
    z.next_in = const_cast<Bytef*>(in.data());  // zlib's interface; it never writes there
    z.avail_in = static_cast<uInt>(in.size());
    std::uint8_t buffer[4096];
    while (true) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        int status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (out.size() > kMaxInputBytes) {
            problem = "more than " + std::to_string(kMaxInputBytes / 1024) +
                      " KiB once uncompressed: not an OTP image nor a dump of one; nothing more "
                      "was read";
            break;
        }
        if (status == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            if (inflateReset(&z) == Z_OK) continue;  // the next member
            status = Z_STREAM_ERROR;
        }
        if (status == Z_BUF_ERROR && z.avail_in == 0) {
            problem = "gzip-compressed, and cut short";
            break;
        }
        if (status != Z_OK) {
            problem = std::string("gzip-compressed, and damaged (") +
                      (z.msg != nullptr ? z.msg : "zlib error " + std::to_string(status)) + ")";
            break;
        }
    }
    (void)inflateEnd(&z);
    return problem.empty();
}
#endif

// A gzip file is read as what it holds, in any form but another gzip file.
bool read_gzip(const std::string& name, const std::vector<std::uint8_t>& bytes,
               const InputFormat& format, InputImage& image, std::string& error) {
#ifdef OTP_WITH_ZLIB
    std::vector<std::uint8_t> inner;
    std::string problem;
    if (!gunzip(bytes, inner, problem)) {
        error = name + ": " + problem;
        return false;
    }
    if (inner.size() >= 2 && inner[0] == 0x1F && inner[1] == 0x8B) {
        error = name + ": gzip-compressed twice: gunzip it once first";
        return false;
    }
    if (!image_from_bytes(name, std::move(inner), format, image, error)) return false;
    image.form += " (gzip-compressed)";
    return true;
#else
    (void)bytes, (void)format, (void)image;
    error = name + ": gzip-compressed, which this build does not read: gunzip it first";
    return false;
#endif
}

}  // namespace

bool image_from_bytes(const std::string& name, std::vector<std::uint8_t> bytes,
                      const InputFormat& format, InputImage& image, std::string& error) {
    image.bytes.clear();
    image.fromDump = false;
    if (format.form == "raw") {
        image.bytes = std::move(bytes);
        image.form = "raw";
        return true;
    }
    if (bytes.empty()) {
        error = name + ": an empty file";
        return false;
    }
    const auto starts = [&bytes](std::initializer_list<std::uint8_t> head) {
        return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
    };
    if ((bytes.size() == 2 && (starts({0xFF, 0xFE}) || starts({0xFE, 0xFF}))) ||
        (bytes.size() == 3 && starts({0xEF, 0xBB, 0xBF}))) {
        error = name + ": a byte-order mark alone: an empty text";
        return false;
    }
    if (starts({0x1F, 0x8B})) return read_gzip(name, bytes, format, image, error);
    std::string text;
    const TextKind kind = as_text(bytes, text);
    if (kind == TextKind::kBadUtf16 && format.form != "auto") {
        error = name +
                ": UTF-16 text (it starts with a byte-order mark) that is not a dump: an "
                "odd length or characters no dump holds";
        return false;
    }
    if (kind != TextKind::kText && format.form == "auto") {
        const auto [line, column] = damaged_dump(bytes);
        if (line != 0) {
            char where[64];
            (void)std::snprintf(where, sizeof where, ":%zu:%zu", line, column);
            error = name + where +
                    ": a dump with a byte no text holds (a NUL or a control byte): the dump was "
                    "damaged; --format raw reads the file as an image";
            return false;
        }
        image.bytes = std::move(bytes);
        image.form = "raw";
        return true;
    }
    if (kind != TextKind::kText) text.assign(bytes.begin(), bytes.end());
    // Base64 is never guessed: text that no form recognises is refused, and where it is base64,
    // the line says how to read it.
    if (format.form == "auto" && !recognised_by_a_form(text)) {
        const std::vector<Line> lines = split_lines(text);
        if (lines.empty()) {
            error = name + ": an empty dump";
            return false;
        }
        error = in_no_form(name, lines.front()) +
                (is_base64(text) ? " (it is base64: read it with --format base64)"
                                 : " (forms: " + dump_forms_text() +
                                           "; --format raw reads it as an image)");
        return false;
    }
    image.fromDump = true;
    return read_dump(name, text, format.form, format.endian, image.bytes, image.form, error);
}

namespace {

// A regular file straight into `bytes`, asking a byte more than fstat said: when the read
// brings exactly what it said, that is the end (true), and a lot's module costs one read, not a
// staging copy and a second read for the end. A file that is shorter or grew meanwhile is read
// on, as any other. First only from the page cache, which says whether the read will wait on
// the disk (`fromDisk`): a lot asks for its coming files at once when its reads do.
bool read_at_once(int fd, const struct stat& st, std::vector<std::uint8_t>& bytes, bool& fromDisk,
                  int& readErrno) {
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    bytes.resize(std::min(size, kMaxInputBytes) + 1);
    iovec whole{bytes.data(), bytes.size()};
    ssize_t n = preadv2(fd, &whole, 1, -1, RWF_NOWAIT);
    if (n < 0 && errno == EAGAIN) fromDisk = true;
    if (n < 0)
        while ((n = read(fd, bytes.data(), bytes.size())) < 0 && errno == EINTR) {
        }
    if (n < 0) readErrno = errno;
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n == 0 || bytes.size() == size;
}

// The rest of an input up to a byte past the limit. A FIFO, a device or a socket (`stream`) is
// read as its bytes come, with a bounded wait for each: no writer within the quiet period ends
// the read (`quiet`) instead of a hang.
void read_on(int fd, bool stream, std::vector<std::uint8_t>& bytes, int& readErrno, bool& quiet) {
    std::uint8_t buffer[4096];
    while (bytes.size() <= kMaxInputBytes) {
        if (stream) {
            pollfd p{fd, POLLIN, 0};
            const int ready = poll(&p, 1, quiet_seconds() * 1000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                quiet = true;
                return;
            }
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) readErrno = errno;
        if (n <= 0) return;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

}  // namespace

bool read_input(const std::string& path, const InputFormat& format, InputImage& image,
                std::string& error, Opening opening) {
    image = {};
    image.name = path;
    const std::string shown = printable(path, 200);
    const bool regularOnly = opening != Opening::kAnything;
    struct stat st;
    if (opening == Opening::kRegularOnly && path != "-" && stat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode)) {
        error = shown + ": " + file_kind(st.st_mode) + ", not a regular file";
        return false;
    }
    // Never blocking in open: a FIFO without a writer would hold it for ever.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (regularOnly ? O_NOCTTY : 0);
    const int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), flags);
    if (fd < 0) {
        error = shown + ": " + std::strerror(errno);
        return false;
    }
    // Checked again on what was opened: the path may have changed in between.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regularOnly && !regular) {
        if (fd != STDIN_FILENO) (void)close(fd);
        error = shown + ": not a regular file";
        return false;
    }
    // A FIFO, a device or a socket is read as its bytes come, with a bounded wait for each:
    // no writer within the quiet period ends the read with one line instead of a hang.
    // O_NONBLOCK changes nothing for a regular file, so it is left set.
    const bool stream = path != "-" && !regular;
    // Read one byte past the limit, no more: that is enough to refuse an endless input.
    std::vector<std::uint8_t> bytes;
    int readErrno = 0;
    bool quiet = false;
    const bool atEnd =
            regular && path != "-" && read_at_once(fd, st, bytes, image.fromDisk, readErrno);
    if (!atEnd && readErrno == 0) read_on(fd, stream, bytes, readErrno, quiet);
    if (quiet) {
        if (fd != STDIN_FILENO) (void)close(fd);
        error = shown + ": " + file_kind(st.st_mode) + " that gave nothing for " +
                std::to_string(quiet_seconds()) + " s (no process writes it?); nothing was read";
        return false;
    }
    if (fd != STDIN_FILENO) (void)close(fd);  // read only: nothing to lose on close
    if (readErrno != 0) {
        error = shown + ": " + std::strerror(readErrno);
        return false;
    }
    if (bytes.size() > kMaxInputBytes) {
        error = shown + ": more than " + std::to_string(kMaxInputBytes / 1024) +
                " KiB: not an OTP image (850 bytes) nor a dump of one; nothing more was read";
        return false;
    }
    return image_from_bytes(shown, std::move(bytes), format, image, error);
}

}  // namespace s5k4h7_otp
