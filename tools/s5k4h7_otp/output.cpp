// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Output files that cannot destroy anything, and the one interrupt trap of the tool.

#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/input.h"

namespace s5k4h7_otp {

std::atomic<int> g_interrupted{0};

namespace {

// Temporary files the trap removes: a handful at most are open at once (a lot's two outputs).
constexpr int kMaxTemps = 8;
char g_temps[kMaxTemps][PATH_MAX];
volatile sig_atomic_t g_tempUsed[kMaxTemps];

extern "C" void on_interrupt(int) {
    for (int i = 0; i < kMaxTemps; ++i)
        if (g_tempUsed[i]) (void)unlink(g_temps[i]);  // async-signal-safe
    g_interrupted = 1;
}

}  // namespace

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What keeps a file from being made at `path` in its folder, or "" (also for no path).
std::string folder_fault(const std::string& path) {
    struct stat st {};
    if (path.empty()) return "";
    if (stat(folder_of(path).c_str(), &st) != 0)
        return errno == ENOENT ? "its folder does not exist" : std::strerror(errno);
    return S_ISDIR(st.st_mode) ? "" : "its folder is not a folder";
}

std::string picture_fault(const std::string& option, const std::string& path) {
    if (path.empty() || ends_with(path, ".png") || ends_with(path, ".svg")) return "";
    return option + ": '" + printable(path) + "' must end in .png or .svg";
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR && !g_interrupted) continue;
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void install_interrupt_trap() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
    // A closed pipe is a write error with its own line, not a silent death by SIGPIPE.
    (void)signal(SIGPIPE, SIG_IGN);
}

bool trap_removes(const std::string& path) {
    if (path.size() >= PATH_MAX) return false;
    for (int i = 0; i < kMaxTemps; ++i) {
        if (!g_tempUsed[i]) {
            std::memcpy(g_temps[i], path.c_str(), path.size() + 1);
            g_tempUsed[i] = 1;
            return true;
        }
    }
    return false;
}

void trap_forgets(const std::string& path) {
    for (int i = 0; i < kMaxTemps; ++i)
        if (g_tempUsed[i] && path == g_temps[i]) g_tempUsed[i] = 0;
}

bool FileIdentity::same_as(const FileIdentity& other) const {
    if (exists && other.exists) return dev == other.dev && ino == other.ino;
    return !exists && !other.exists && resolved == other.resolved;
}

void kill_and_reap(pid_t leader) {
    (void)kill(-leader, SIGKILL);
    (void)kill(leader, SIGKILL);
    while (waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int scratch_file() {
    const char* dir = std::getenv("TMPDIR");
    const std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/.s5k4h7-otp.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) (void)unlink(name.c_str());
    return fd;
}

FileIdentity identify(const std::string& path) {
    FileIdentity id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    // A dangling link: the file it would create, through every link on the way (as many as
    // the kernel follows).
    std::string at = path;
    for (int hops = 0; hops < 40 && lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
        char link[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) break;
        link[n] = '\0';
        at = link[0] == '/' ? std::string(link) : folder_of(at) + "/" + link;
    }
    char* folder = realpath(folder_of(at).c_str(), nullptr);
    id.resolved = (folder != nullptr ? std::string(folder) : folder_of(at)) + "/" + name_of(at);
    std::free(folder);
    return id;
}

// A link is followed: its target is the file the user means.
bool OutputFile::resolve_target(const std::string& path, std::string& error) {
    target_ = path;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char* real = realpath(path.c_str(), nullptr);
    if (real != nullptr) {
        target_ = real;
        std::free(real);
        return true;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) {
        error = printable(path, 200) + ": " + std::strerror(errno);
        return false;
    }
    link[n] = '\0';
    target_ = link[0] == '/' ? std::string(link) : folder_of(path) + "/" + link;
    return true;
}

// A device, FIFO or socket is written through. Without blocking first: a FIFO with no reader
// yet holds the run, and says so, rather than wait without a word (an interrupt ends the wait).
bool OutputFile::open_through(bool fifo, std::string& error) {
    const std::string shown = printable(path_, 200);
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0 && errno == ENXIO && fifo) {
        (void)std::fprintf(stderr, "s5k4h7-otp: %s: waiting for a process to read the FIFO\n",
                           shown.c_str());
        do {
            fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd_ < 0 && errno == EINTR && !g_interrupted);
    }
    if (fd_ < 0) {
        error = shown + ": " +
                (g_interrupted ? std::string("interrupted while waiting for a reader")
                               : std::string(std::strerror(errno)));
        return false;
    }
    (void)fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    through_ = true;
    return true;
}

// A file is written unnamed (O_TMPFILE) or under a hidden name beside its target, and takes
// the target's place when it is committed. A replaced file keeps its mode; a new one gets what
// the umask leaves of 0666.
bool OutputFile::open_beside(const struct stat* existing, std::string& error) {
    const std::string shown = printable(path_, 200);
    if (!lock(error)) return false;
    const mode_t mask = umask(0);
    (void)umask(mask);
    mode_ = existing != nullptr ? (existing->st_mode & 07777) : (0666 & ~mask);
    const std::string folder = folder_of(target_);
    // The test of the other path sets OTP_TOOL_NO_O_TMPFILE, as a file system without
    // O_TMPFILE would.
    fd_ = std::getenv("OTP_TOOL_NO_O_TMPFILE") != nullptr
                  ? -1
                  : ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_);
    if (fd_ >= 0) {
        unnamed_ = true;
        return true;
    }
    temp_ = folder + "/." + name_of(target_) + ".XXXXXX";
    if (!trap_removes(temp_)) {
        error = shown + ": the path is too long";
        return false;
    }
    // The trap knows the name before the file exists: an interrupt in between finds nothing to
    // remove, never a file left behind.
    std::string made = temp_;
    fd_ = mkostemp(made.data(), O_CLOEXEC);
    trap_forgets(temp_);
    temp_ = made;
    if (fd_ < 0) {
        error = shown + ": cannot create a file beside it: " + std::strerror(errno);
        temp_.clear();
        return false;
    }
    (void)trap_removes(temp_);
    (void)fchmod(fd_, mode_);
    return true;
}

bool OutputFile::open(const std::string& path, std::string& error, bool replace) {
    path_ = path;
    replace_ = replace;
    if (path == "-") {
        file_ = stdout;
        return true;
    }
    if (!resolve_target(path, error)) return false;
    struct stat st;
    const bool exists = stat(target_.c_str(), &st) == 0;
    if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        if (!open_through(S_ISFIFO(st.st_mode), error)) return false;
    } else if (exists && !S_ISREG(st.st_mode)) {
        error = printable(path, 200) + ": " + file_kind(st.st_mode) + "; not written";
        return false;
    } else if (!open_beside(exists ? &st : nullptr, error)) {
        return false;
    }
    file_ = fdopen(fd_, "w");
    if (file_ == nullptr) {
        error = printable(path, 200) + ": " + std::strerror(errno);
        discard();
        return false;
    }
    return true;
}

bool OutputFile::check(std::string& error) const {
    if (file_ == nullptr || !std::ferror(file_)) return true;
    error = (path_ == "-" ? std::string("standard output") : printable(path_, 200)) + ": " +
            std::strerror(errno != 0 ? errno : EIO);
    return false;
}

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::flushed_to_its_file() {
    if (file_ == nullptr || file_ == stdout || through_ || fd_ < 0) return false;
    return std::fflush(file_) == 0;  // a failed flush stays in the stream's error, for check()
}

void OutputFile::start_writeback() {
    if (flushed_to_its_file()) (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool OutputFile::commit(std::string& error) {
    if (file_ == nullptr) return true;
    const std::string shown = path_ == "-" ? "standard output" : printable(path_, 200);
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    int why = errno;
    if (file_ == stdout) {
        file_ = nullptr;
        if (!flushed) error = shown + ": " + std::strerror(why);
        return flushed;
    }
    bool ok = flushed && (through_ || fsync(fd_) == 0);
    if (!ok && flushed) why = errno;
    if (ok && unnamed_) {
        // Linked under a hidden name first, then renamed over the target: linkat cannot
        // replace a file, rename can, and does so atomically.
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            temp_ = folder_of(target_) + "/." + name_of(target_) + "." + std::to_string(getpid()) +
                    "." + std::to_string(attempt);
            if (!trap_removes(temp_)) break;
            if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0)
                break;
            why = errno;
            trap_forgets(temp_);
            temp_.clear();
            if (why != EEXIST) break;
        }
        ok = !temp_.empty();
    }
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    fd_ = -1;
    if (ok && !closed) why = errno;
    ok = ok && closed;
    if (ok && !through_ && replace_) {
        ok = rename(temp_.c_str(), target_.c_str()) == 0;
        if (!ok) why = errno;
    } else if (ok && !through_) {
        ok = link(temp_.c_str(), target_.c_str()) == 0;
        if (!ok) why = errno;
        if (ok) (void)unlink(temp_.c_str());
    }
    if (!ok) {
        error = shown + ": " +
                (why == EEXIST && !replace_ ? "already exists (use --force to overwrite it)"
                                            : std::strerror(why));
        discard();
        return false;
    }
    trap_forgets(temp_);
    temp_.clear();
    unlock();
    return true;
}

// A hidden lock file beside the output, held for the run (flock): a second run on the same
// output is refused while the first holds it, so that a lot's outputs all come from one run. It
// is removed at the end; a run that found it removed before its lock took hold tries again.
bool OutputFile::lock(std::string& error) {
    lockPath_ = folder_of(target_) + "/." + name_of(target_) + ".lock";
    const std::string shown = printable(path_, 200);
    if (!trap_removes(lockPath_)) {
        error = shown + ": the path is too long";
        lockPath_.clear();
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        lock_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                       0600);
        if (lock_ < 0) {
            error = shown + ": cannot create a file beside it: " + std::strerror(errno);
            break;
        }
        if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
            error = shown + (errno == EWOULDBLOCK
                                     ? ": another run is writing it; not written"
                                     : ": cannot lock it: " + std::string(std::strerror(errno)));
            break;
        }
        struct stat held, named;
        if (fstat(lock_, &held) == 0 && stat(lockPath_.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return true;
        (void)close(lock_);
        lock_ = -1;
    }
    if (lock_ >= 0) (void)close(lock_);
    lock_ = -1;
    trap_forgets(lockPath_);
    lockPath_.clear();
    if (error.empty()) error = shown + ": its lock file keeps changing; not written";
    return false;
}

void OutputFile::unlock() {
    if (lock_ < 0) return;
    (void)unlink(lockPath_.c_str());  // while it is held: no other run holds this one
    trap_forgets(lockPath_);
    (void)close(lock_);
    lock_ = -1;
    lockPath_.clear();
}

void OutputFile::discard() {
    unlock();
    if (file_ != nullptr && file_ != stdout) (void)std::fclose(file_);
    file_ = nullptr;
    fd_ = -1;
    if (!temp_.empty()) {
        (void)unlink(temp_.c_str());
        trap_forgets(temp_);
    }
    temp_.clear();
}

}  // namespace s5k4h7_otp
