// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A worker's end: its process group killed and reaped, and what its end, its hang or a reply
// that does not parse means for the rows of the modules it held: the one it was working on gets
// the row (the library's fault, or the tool's own when the library was not running), the others
// are handed out again.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lot/lot_judge.h"
#include "lot/lot_workers.h"
#include "output.h"

namespace s5k4h7_otp {
namespace {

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

// The tool's own code failed on the file (reading or parsing it, before the library saw it):
// the row must not blame the library.
Row own_fault_row(const std::string& path, const std::string& what) {
    Row row = unreadable_row(path, "the tool itself " + what +
                                           " while reading this file, before the library saw it "
                                           "(a fault of s5k4h7-otp: please report it with the "
                                           "file)");
    return row;
}

}  // namespace

// Kills the worker's whole process group and reaps the worker.
void WorkerPool::end(Worker& w) {
    if (w.pid > 0) kill_and_reap(w.pid);
    for (int* fd : {&w.requests, &w.results}) {
        if (*fd >= 0) (void)close(*fd);
        *fd = -1;
    }
    w.pid = -1;
}

// A fresh worker in the place of `w`; the modules it still held are handed out again first.
void WorkerPool::replace(Worker& w) {
    end(w);
    while (!w.queue.empty()) {
        unsentBytes_ += w.queue.back().wire();
        unsent_.push_front(std::move(w.queue.back()));
        w.queue.pop_back();
    }
    w.held = 0;
    if (!spawn(w)) w.pid = -1;  // no replacement: the pool has one worker fewer
}

// The worker ended (its pipe closed, or it was found gone): what it wrote before is filed, and
// the module it held is the row.
void WorkerPool::ended(Worker& w, bool reaped, int status) {
    (void)kill(-w.pid, SIGKILL);
    if (!reaped)
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
    w.pid = -1;
    (void)read_replies(w);
    if (w.pid == -1) lost(w, status);
}

// Files `row` for the module the worker was working on and replaces the worker; the modules it
// had not answered are handed out again. A loss that names no module (the worker was between
// requests, or its state was overwritten) hands out everything again, a few times at most.
void WorkerPool::blame_current(Worker& w, Row row) {
    const std::uint32_t sequence = w.state[1];
    auto culprit = w.queue.end();
    if (w.state[0] != 0)
        culprit = std::find_if(w.queue.begin(), w.queue.end(), [sequence](const Pending& p) {
            return static_cast<std::uint32_t>(p.index) == sequence;
        });
    if (culprit == w.queue.end() && ++w.unattributed > 2) culprit = w.queue.begin();
    if (culprit != w.queue.end()) {
        w.unattributed = 0;
        row.file = std::move(culprit->path);
        if (row.verdict == Verdict::kUnreadable)
            row.detail = printable(row.file, 200) + ": " + row.detail;
        const std::uint64_t index = culprit->index;
        w.queue.erase(culprit);
        file_row(index, row);
    }
    replace(w);
}

void WorkerPool::lost(Worker& w, int status) {
    if (w.queue.empty()) {
        replace(w);  // killed while idle, from outside: nothing of the lot was lost
        return;
    }
    const std::string how = WIFSIGNALED(status) ? "crashed (" + signal_name(WTERMSIG(status)) + ")"
                            : WIFEXITED(status)
                                    ? "exited (status " + std::to_string(WEXITSTATUS(status)) + ")"
                                    : "stopped";
    if (w.state[0] != kPhaseLibrary) {
        if (w.state[0] != 0) ++ownFaults_;
        blame_current(w, own_fault_row("", how));
        return;
    }
    blame_current(w, failed_row("", how, "the library ended its process on this module"));
}

void WorkerPool::garbled(Worker& w) {
    if (w.queue.front().suspect) {
        // Judged alone, after every earlier reply was read: the garbling is its call's.
        Row row = failed_row("", "garbled reply",
                             "the worker's reply on this module did not parse: the library wrote "
                             "into the tool's pipe");
        Pending head = std::move(w.queue.front());
        w.queue.pop_front();
        row.file = std::move(head.path);
        file_row(head.index, row);
    } else {
        for (Pending& p : w.queue) p.suspect = true;
    }
    replace(w);
}

void WorkerPool::timed_out(Worker& w) {
    if (w.state[0] != kPhaseLibrary) {
        ++ownFaults_;
        blame_current(w, own_fault_row("", "did not finish within --timeout"));
        return;
    }
    char seconds[32];
    (void)std::snprintf(seconds, sizeof seconds, "%g", timeout_);
    blame_current(w, failed_row("", std::string("timed out after ") + seconds + " s",
                                "the library did not return within --timeout"));
}

}  // namespace s5k4h7_otp
