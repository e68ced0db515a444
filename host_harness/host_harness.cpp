// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The camera-host harness: dlopen, the entry point, and liblog's logger hook.

#include "host_harness.h"
#include "platform_log.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace host_harness {
namespace {

// The lines, and how many of them are this capture's: the entries past `used` are room kept from
// lines taken before, whose strings a new line is assigned into.
struct Captured {
    std::vector<LogEntry> lines;
    std::size_t used = 0;
};
Captured* g_captured = nullptr;
// Two camera sessions may log at once; the list must not be torn by them.
std::mutex g_capturedMutex;

void capture(int priority, const char* tag, const char* message) {
    const std::lock_guard<std::mutex> hold(g_capturedMutex);
    if (g_captured == nullptr) return;
    if (g_captured->used == g_captured->lines.size()) g_captured->lines.emplace_back();
    LogEntry& entry = g_captured->lines[g_captured->used++];
    entry.priority = priority;
    entry.tag.assign(tag ? tag : "");
    entry.message.assign(message ? message : "");
}

// The logger hook's form differs: Debian's liblog (on the host) is an older snapshot than the
// device's, whose hook takes one message record (API level 30 on).
#ifdef __ANDROID__
void capture_logger(const struct __android_log_message* log) {
    capture(log->priority, log->tag, log->message);
}
void (*const kDefaultLogger)(const struct __android_log_message*) = __android_log_logd_logger;
void discard_logger(const struct __android_log_message*) {}
#else
void discard_logger(const struct __android_logger_data*, const char*) {}
void capture_logger(const struct __android_logger_data* data, const char* message) {
    capture(data->priority, data->tag, message);
}
void (*const kDefaultLogger)(const struct __android_logger_data*,
                             const char*) = __android_log_stderr_logger;
#endif

}  // namespace

// Throws nothing on a failed load: the reason goes into error_ and entry_ is left unset.
LoadedLibrary::LoadedLibrary(const std::string& path) {
    // RTLD_LOCAL, as a host that loads plug-ins keeps them apart; RTLD_NOW, so that a missing
    // dependency shows here and not at the first call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        error_ = why ? why : "dlopen failed";
        return;
    }
    void* symbol = dlsym(handle_, "GetEEPROMLibraryAPIs");
    if (symbol == nullptr) {
        // The handle stays set, so the destructor still closes the library.
        error_ = path + ": no symbol GetEEPROMLibraryAPIs";
        return;
    }
    entry_ = reinterpret_cast<void (*)(EEPROMLibraryAPIs*)>(symbol);
}

// Routines obtained through apis() must not be called after this. The library's state goes only
// with the last handle on it: while another LoadedLibrary holds the same file, a new load shares
// that one's state.
LoadedLibrary::~LoadedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

EEPROMLibraryAPIs LoadedLibrary::apis() const {
    // Zeroed first, so that without an entry point the caller gets null routines, which
    // call_as_host checks for.
    EEPROMLibraryAPIs api{};
    if (entry_ != nullptr) entry_(&api);
    return api;
}

LogCapture::LogCapture() {
    if (g_captured != nullptr) {
        (void)std::fputs("LogCapture: a capture is already running\n", stderr);
        std::abort();
    }
    g_captured = new Captured();
    __android_log_set_logger(capture_logger);
}

LogCapture::~LogCapture() {
    // The hook goes first, then the list under the lock. A thread already inside capture() either
    // finishes its push before the delete or finds null after it.
    __android_log_set_logger(kDefaultLogger);
    const std::lock_guard<std::mutex> hold(g_capturedMutex);
    delete g_captured;
    g_captured = nullptr;
}

std::vector<LogEntry> LogCapture::take() {
    std::vector<LogEntry> lines;
    take(lines);
    return lines;
}

void LogCapture::take(std::vector<LogEntry>& into) {
    const std::lock_guard<std::mutex> hold(g_capturedMutex);
    Captured& c = *g_captured;
    // The caller's entries become the room for the next lines, and so does the room past this
    // capture's lines: moved, their strings keep their capacity.
    into.swap(c.lines);
    for (std::size_t i = c.used; i < into.size(); ++i) c.lines.push_back(std::move(into[i]));
    into.resize(c.used);
    c.used = 0;
}

// Fills the record and both guards with one pattern; the checks below look for bytes that no
// longer hold it.
void GuardedRecord::reset() {
    std::memset(bytes_, kUntouchedByte, sizeof bytes_);
}

// The record lies kGuard bytes into the array, so a write just before or after it lands in a
// guard.
WbCalibration* GuardedRecord::record() {
    return static_cast<WbCalibration*>(static_cast<void*>(bytes_ + kGuard));
}

WbCalibration GuardedRecord::value() const {
    WbCalibration r;
    std::memcpy(&r, bytes_ + kGuard, sizeof r);
    return r;
}

// A single changed byte counts as written.
bool GuardedRecord::record_untouched() const {
    return std::all_of(bytes_ + kGuard, bytes_ + kGuard + sizeof(WbCalibration),
                       [](std::uint8_t b) { return b == kUntouchedByte; });
}

bool GuardedRecord::guards_untouched() const {
    const auto untouched = [](std::uint8_t b) { return b == kUntouchedByte; };
    // Up to the record, then from its end to the end of the array; the record itself is left out.
    return std::all_of(bytes_, bytes_ + kGuard, untouched) &&
           std::all_of(bytes_ + kGuard + sizeof(WbCalibration), std::end(bytes_), untouched);
}

// Gives no value when the library offers no routine or when the call left the record as it was.
std::optional<WbCalibration> call_as_host(const LoadedLibrary& library,
                                          const std::vector<std::uint8_t>& bytes,
                                          bool* wroteOutside) {
    // Set before the early return, so the caller can read it in either case.
    if (wroteOutside != nullptr) *wroteOutside = false;
    const EEPROMLibraryAPIs api = library.apis();
    if (api.formatWbData == nullptr) return std::nullopt;  // no routine: nothing to call
    GuardedRecord guarded;
    // An empty vector may hand out a null pointer, which would test the null check instead of a
    // size of 0.
    static const std::uint8_t kEmptyBuffer[1] = {0};
    api.formatWbData(bytes.empty() ? kEmptyBuffer : bytes.data(),
                     static_cast<std::uint32_t>(bytes.size()), guarded.record());
    // Reported apart from the result, since a call can fill the record and still write beside it.
    if (wroteOutside != nullptr) *wroteOutside = !guarded.guards_untouched();
    if (guarded.record_untouched()) return std::nullopt;
    return guarded.value();
}

// Holds until another logger is set; a LogCapture that ends later brings the default one back.
void log_to_nowhere() {
    __android_log_set_logger(discard_logger);
}

// Turns "routine:123 text" into "routine:N text", so that messages compare equal whatever source
// line logged them.
std::string without_line_number(const std::string& message) {
    const std::size_t colon = message.find(':');
    if (colon == std::string::npos || colon == 0) return message;
    std::size_t end = colon + 1;
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    // Left as it is unless digits and then a space follow the first colon: "a:b" and "routine:12"
    // both come back unchanged.
    if (end == colon + 1 || end >= message.size() || message[end] != ' ') return message;
    return message.substr(0, colon + 1) + "N" + message.substr(end);
}

char priority_letter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        // Values that are no level of a message, such as ANDROID_LOG_SILENT, end here.
        default:
            return '?';
    }
}

}  // namespace host_harness
