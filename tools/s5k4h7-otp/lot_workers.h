// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The worker processes that judge a lot's modules, each module in isolation.

#ifndef S5K4H7_OTP_TOOL_LOT_WORKERS_H
#define S5K4H7_OTP_TOOL_LOT_WORKERS_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "input.h"
#include "lot_row.h"

namespace otp_tool {

// Worker processes, one module at a time each, with a fresh load of the library for every
// module from the worker's own private copy of its file (so that workers do not serialise on
// one file). Whatever the library does on a module (crash, abort, exit, write beside the record,
// never return) ends that module's row as `failed`, never the lot: the worker is replaced and
// the lot goes on. The library's own stdout and stderr go nowhere.
class WorkerPool {
  public:
    WorkerPool(unsigned jobs, std::string library, InputFormat format, double timeoutSeconds);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    bool start(std::string& error);
    // Hands module `index` to a worker, first waiting for one to be free; rows come back
    // through `done`, in the order of `index` whatever order the workers finish in. Returns
    // false when interrupted or when no worker can be started.
    using Done = std::function<bool(Row&&)>;  // false: stop the run
    bool submit(std::size_t index, const std::string& path, const Done& done);
    bool finish(const Done& done);  // waits for every module in flight
    void stop();
    const std::string& error() const { return error_; }

  private:
    struct Worker {
        pid_t pid = -1;
        int requests = -1, results = -1;
        bool busy = false;
        std::size_t index = 0;
        std::string path;
        double deadline = 0;
    };
    bool spawn(Worker& w);
    void retire(Worker& w, Row row);
    bool pump(const Done& done, bool waitForAll);
    bool emit_ready(const Done& done);

    unsigned jobs_;
    std::string library_;
    InputFormat format_;
    double timeout_;
    std::vector<Worker> workers_;
    std::map<std::size_t, Row> ready_;  // finished out of order, waiting for their turn
    std::size_t next_ = 0;              // the index whose row is emitted next
    std::string error_;
};

// The CPUs this process may run on (sched_getaffinity), not every online one.
unsigned usable_cpus();

}  // namespace otp_tool

#endif  // S5K4H7_OTP_TOOL_LOT_WORKERS_H
