// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The worker processes that judge a lot's modules, each module in isolation.

#ifndef S5K4H7_OTP_LOT_LOT_WORKERS_H
#define S5K4H7_OTP_LOT_LOT_WORKERS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/input.h"
#include "lot/lot_row.h"
#include "lot/lot_wire.h"

namespace s5k4h7_otp {

// Worker processes that do a module's whole work: read the file, load the worker's private
// copy of the library afresh, call it, hash the bytes, read the log back and write the row's
// text. The main process only hands out paths in batches, several modules in flight per worker,
// and merges the replies in the lot's order. Whatever the library does on a module (crash,
// abort, exit, fork, write into any descriptor, never return, leave a thread or a child behind)
// ends that module's row as `failed`, never the lot: the worker and everything it started are
// killed and replaced, and the modules it still held go to the fresh one. A worker inherits
// nothing of the main process but its two pipes, dies with it, and runs in a process group of
// its own, which is killed whole.
class WorkerPool {
  public:
    // `texts`: the row texts the lot writes, which the workers alone make.
    WorkerPool(unsigned jobs, std::string library, InputFormat format, double timeoutSeconds,
               RowTexts texts, std::optional<double> tolerance);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    bool start(std::string& error);
    // Finished modules come back through `done`, in the order they were submitted, whatever
    // order the workers finish in: the row's summary facts (with the file) and its text.
    using Done = std::function<bool(Row& row, const RowText& text)>;  // false: stop the run
    // Queues a module; returns false when interrupted, when `done` stopped the run or when no
    // worker can be started.
    // `seenRegular`: the walk saw a regular file there (not a link), which the worker then
    // checks only once it has opened it.
    bool submit(std::string path, bool seenRegular, const Done& done);
    // A module whose bytes the main process read (a member of an archive), named `name`.
    bool submit_bytes(std::string name, std::string bytes, const Done& done);
    // A row the main process made itself (a folder it could not walk), in its place in order.
    bool submit_row(const Row& row, const Done& done);
    // About how many modules the lot holds (0: not known), so that the last batches shrink and
    // the workers run out of work together.
    void expect(std::size_t modules) { expected_ = modules; }
    bool finish(const Done& done);  // hands out the rest and waits for every module
    void stop();                    // kills every worker's process group and reaps it
    void kill_all();                // kills every group, to be reaped by stop()
    const std::string& error() const { return error_; }
    // Modules on which the tool's own code (not the library) crashed or hung.
    std::size_t own_faults() const { return ownFaults_; }

  private:
    struct Pending {
        std::uint64_t index;
        std::string path;
        // In a stretch of replies that did not parse: judged again alone, so that the module
        // whose call wrote into the pipe is the one its row names.
        bool suspect = false;
        bool inMemory = false;  // an archive's member: its bytes travel with it
        std::string bytes;
        bool seenRegular = false;
        // What it takes in a request: its kind, its name and its end, its bytes.
        std::size_t wire() const { return 2 + path.size() + (inMemory ? 4 + bytes.size() : 0); }
    };
    struct Worker {
        pid_t pid = -1;
        int requests = -1, results = -1;
        std::deque<Pending> queue;  // in flight, in order
        std::string inbox;          // reply bytes not yet a whole reply
        // Request bytes the pipe has not taken yet: the main process never waits on a worker,
        // which may itself be waiting for the main to read its replies.
        std::string outbox;
        std::size_t outSent = 0;
        std::size_t held = 0;       // request bytes of the modules in flight
        double deadline = 0;        // for the module it is working on
        std::uint32_t watched = 0;  // that module's sequence number
        // Shared with the worker: its phase (0 idle, kPhaseTool, kPhaseLibrary) and the
        // sequence number of the module it is working on. Its replies come in batches; this
        // says which module a crash or a hang belongs to.
        volatile std::uint32_t* state = nullptr;
        int unattributed = 0;  // losses in a row that named no module
    };
    // A module's reply as the wire carried it (after its header), read in place when it came
    // and turned into a row only when its turn comes: the rows waiting for an earlier one cost
    // a block each, not a row's dozen strings.
    struct Finished {
        std::string file;
        std::unique_ptr<char[]> reply;
        ReplyView view;  // into `reply`
    };
    // `reply` copied into `f` and read there; false when it does not parse.
    static bool finished(const char* reply, std::size_t size, Finished& f);

    bool spawn(Worker& w);
    void end(Worker& w);
    void ended(Worker& w, bool reaped, int status);
    bool flush_requests(Worker& w);
    void replace(Worker& w);
    void blame_current(Worker& w, Row row);
    void refresh_deadline(Worker& w, double now);
    void lost(Worker& w, int status);
    void garbled(Worker& w);
    void timed_out(Worker& w);
    bool read_replies(Worker& w);
    bool dispatch(bool all);
    bool after_submit(const Done& done);
    bool send(Worker& w, std::size_t count);
    std::size_t batch() const;
    bool await_workers(const Done& done);
    bool take_ready(const Done& done);
    void file(std::uint64_t index, Finished&& finished);
    void file_row(std::uint64_t index, const Row& row);  // made by the main process

    unsigned jobs_;
    std::string library_;
    InputFormat format_;
    RowTexts texts_;
    std::optional<double> tolerance_;  // for the rows' outside_tolerance cells
    double timeout_;
    std::vector<Worker> workers_;
    void* states_ = nullptr;  // each worker's state words, shared with it
    std::deque<Pending> unsent_;
    std::size_t unsentBytes_ = 0;
    std::deque<std::optional<Finished>> window_;  // from next_ on, finished or not yet
    // The row taken last: its strings keep their room from one module to the next.
    Row row_;
    RowText text_;
    std::uint64_t next_ = 0;  // the index emitted next
    double swept_ = 0;        // when the workers were last asked whether they ended (waitpid)
    std::uint64_t submitted_ = 0;
    std::size_t expected_ = 0, sent_ = 0;  // modules the lot holds, and handed out so far
    std::size_t ownFaults_ = 0;
    std::string error_;
};

// The CPUs this process may run on (sched_getaffinity), not every online one.
unsigned usable_cpus();

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_WORKERS_H
