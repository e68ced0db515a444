// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Output files that cannot destroy anything, and the one interrupt trap of the tool.

#ifndef S5K4H7_OTP_OUTPUT_H
#define S5K4H7_OTP_OUTPUT_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace s5k4h7_otp {

// A path's folder ("." for a bare name, "/" at the top) and its last name: the one way every
// part of the tool splits a path.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);
// What keeps a file from being made at `path` in its folder, or "" (also for no path).
std::string folder_fault(const std::string& path);

// Why `path`, given to `option`, cannot name a picture ("" where it can): it must end in .png
// or .svg, the two forms the pictures are drawn in.
std::string picture_fault(const std::string& option, const std::string& path);

// Writes all of `data`, going on after a signal but an interrupt; false with errno set (ENOSPC
// where the file takes no more bytes without saying why, EINTR once interrupted).
bool write_all(int fd, const void* data, std::size_t size);

// Set by SIGINT and SIGTERM once install_interrupt_trap() has run, and read by every thread of a
// lot: an atomic, which a signal handler may set where it is lock-free, not a volatile, which
// only the thread the handler interrupts is sure to see.
// The trap also removes the temporary files named to it, so that an interrupt leaves none.
extern std::atomic<int> g_interrupted;
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
void install_interrupt_trap();
bool trap_removes(const std::string& path);  // false: the path is too long, or too many
void trap_forgets(const std::string& path);

// An unnamed scratch file in TMPDIR (or /tmp), close-on-exec, gone when it is closed or the
// process ends however it ends; -1 with errno set.
int scratch_file();

// Kills the process group `leader` leads, and `leader` itself should it have left it, and reaps
// `leader`: nothing a child of the tool started outlives it.
void kill_and_reap(pid_t leader);

// Where a path leads, to tell two paths that name one file apart from two files.
struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    // For a path that does not exist yet: its folder's real path + name, after following the
    // links that lead to it (a dangling link names the file it would create).
    std::string resolved;
    bool same_as(const FileIdentity& other) const;
};
FileIdentity identify(const std::string& path);

// An output written as a run goes and put in place only when it is complete. A regular file or
// a new path is replaced atomically: the rows go to an unnamed file in the target's folder
// (O_TMPFILE), linked into place by commit(), so that kill -9 or a crash leaves nothing behind
// (where the file system has no O_TMPFILE, a hidden temporary file that discard() and the
// interrupt trap remove). A symbolic link is followed and its target replaced. A character
// device, FIFO or socket (--csv /dev/stdout, --csv >(gzip > lot.csv.gz)) is written straight
// through, never replaced. "-" is standard output.
class OutputFile {
  public:
    OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // `replace` false: the commit refuses a file that is there by then (link(), so that no
    // check-then-write race can overwrite one), as create without --force does.
    bool open(const std::string& path, std::string& error, bool replace = true);
    FILE* get() const { return file_; }
    int fd() const { return fd_; }  // for a writer in another process (the picture)
    // A write error so far, as one line (ENOSPC, EPIPE): the run stops when one shows.
    bool check(std::string& error) const;
    // Starts the disk writing what was written so far, without waiting for it.
    void start_writeback();
    bool commit(std::string& error);
    void discard();  // both give up the output's lock

  private:
    // Whether the output is a file of its own (not standard output, nor a stream written
    // through) and all written so far has been handed to it.
    bool flushed_to_its_file();

    bool lock(std::string& error);
    // The parts of open(): the target behind a link, and a file written through or beside it.
    bool resolve_target(const std::string& path, std::string& error);
    bool open_through(bool fifo, std::string& error);
    bool open_beside(const struct stat* existing, std::string& error);
    void unlock();

    std::string path_, target_, temp_, lockPath_;
    int fd_ = -1, lock_ = -1;
    bool unnamed_ = false, through_ = false, replace_ = true;
    mode_t mode_ = 0;
    FILE* file_ = nullptr;
};

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_OUTPUT_H
