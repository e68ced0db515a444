// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Plays the camera host: loads the plug-in, obtains its API record and captures its log lines.
//
// Shared by the tests, the s5k4h7-otp tool and the benchmarks, so that all of them reach the
// library exactly the way the device's camera host does: through dlopen and the record.

#ifndef HOST_HARNESS_H
#define HOST_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kolvar_s5k4h7_otp.h"

namespace host_harness {

// What a host pre-sets its record to before a call: the library writes all of it or none, so any
// byte that differs afterwards means it wrote.
constexpr std::uint8_t kUntouchedByte = 0xA5;

// One load of the shared object. Each load starts with no page chosen; destroying the object
// unloads the library, so the next load starts afresh.
class LoadedLibrary {
  public:
    explicit LoadedLibrary(const std::string& path);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool ok() const { return handle_ != nullptr && entry_ != nullptr; }
    const std::string& error() const { return error_; }

    // The library's own entry point, as dlsym found it.
    void (*entry() const)(EEPROMLibraryAPIs*) { return entry_; }
    // The record as the host gets it from the entry point; its other members are zero.
    EEPROMLibraryAPIs apis() const;

  private:
    void* handle_ = nullptr;
    void (*entry_)(EEPROMLibraryAPIs*) = nullptr;
    std::string error_;
};

struct LogEntry {
    int priority;
    std::string tag;
    std::string message;
};

// Routes every liblog line of the process into a list while it exists, instead of stderr.
// Only one may exist at a time; liblog's logger hook is process-wide.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines logged since the capture started or since the last take().
    std::vector<LogEntry> take();
    // The same lines, handed over in `into` (whose earlier lines are dropped); the room of the
    // lines it held before is what the next lines are logged into, so that a caller that takes
    // every call's lines costs no allocation per line once the room has grown.
    void take(std::vector<LogEntry>& into);
};

// A record as a host lends it to the library, between two guard areas, every byte
// kUntouchedByte until the call: whether the library wrote the record, and whether it wrote
// beside it, are questions about these bytes (not about values: a NaN equals nothing). The one
// such check the tool, the tests and the fuzzers share.
class GuardedRecord {
  public:
    GuardedRecord() { reset(); }
    void reset();  // every byte back to kUntouchedByte
    WbCalibration* record();
    WbCalibration value() const;
    bool record_untouched() const;
    bool guards_untouched() const;

  private:
    static constexpr std::size_t kGuard = 64;  // a multiple of the record's alignment
    alignas(WbCalibration) std::uint8_t bytes_[kGuard + sizeof(WbCalibration) + kGuard];
};

// Hands `bytes` to the loaded library's routine as the camera host does, with their real size
// and a record pre-set to kUntouchedByte, and returns the record if the library wrote it. An
// empty read still comes in a buffer, so the library answers with its size check. A library
// without a routine is not called. The record sits between two guard areas of the same pattern:
// when `wroteOutside` is given, it says whether the library wrote into either (a faulty build
// that would corrupt the host's memory beside the record).
std::optional<WbCalibration> call_as_host(const LoadedLibrary& library,
                                          const std::vector<std::uint8_t>& bytes,
                                          bool* wroteOutside = nullptr);

// Routes liblog's lines nowhere, for the benchmarks: liblog still formats every line, and only
// the write to stderr is left out, so that figures do not measure the terminal.
void log_to_nowhere();

// "routine:123 text" becomes "routine:N text": the line number is a source line and carries no
// meaning, so comparisons match it as "some decimal number". A message without such a prefix
// comes back unchanged, so a comparison against the expected form fails.
std::string without_line_number(const std::string& message);

// liblog's one-letter name of a priority, as its stderr logger prints it ('I', 'E', ...).
char priority_letter(int priority);

}  // namespace host_harness

#endif  // HOST_HARNESS_H
