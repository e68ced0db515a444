// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A fixed workload for valgrind --tool=callgrind: `calls` calls of one kind, all inside
// measured(), which the measuring script has callgrind collect alone.
//
// Usage: callgrind_driver after|rejected|choice|choice-private|floor-after|floor-choice|
//                         floor-rejected CALLS
//
// choice-private is the floor of a lot's worker: the same fresh loads, from a private copy of
// the library's file that the process made once (a memfd), as each worker of a lot does.

#include <android/log.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host_harness.h"
#include "log_floor.h"
#include "otp_image.h"

namespace {

std::string g_choiceLibrary = OTP_LIBRARY_PATH;  // what each fresh load of the choice loads

// The library's file copied into a file of this process's own; "" when that fails.
std::string private_copy() {
    FILE* in = std::fopen(OTP_LIBRARY_PATH, "rb");
    const int copy = memfd_create("callgrind-driver-plugin", MFD_CLOEXEC);
    if (in == nullptr || copy < 0) return "";
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        if (write(copy, buffer, n) != static_cast<ssize_t>(n)) return "";
    (void)std::fclose(in);
    return "/proc/self/fd/" + std::to_string(copy);
}

enum class Kind { kAfter, kRejected, kChoice, kFloorAfter, kFloorChoice, kFloorRejected };

__attribute__((noinline)) void measured(Kind kind, EEPROMFormatWbDataFn format,
                                        const otp_log_floor::LineNumbers& lines,
                                        const otp_image::Image& image, long calls) {
    WbCalibration record{};
    for (long i = 0; i < calls; ++i) {
        switch (kind) {
            case Kind::kAfter:
                format(image.data(), 850, &record);
                break;
            case Kind::kRejected:
                format(image.data(), 849, &record);
                break;
            case Kind::kChoice: {
                // The load the choice needs, the call that makes it, and the unload.
                host_harness::LoadedLibrary fresh(g_choiceLibrary);
                fresh.apis().formatWbData(image.data(), 850, &record);
                break;
            }
            case Kind::kFloorChoice:
                otp_log_floor::call_making_choice(lines, image.data());
                break;
            case Kind::kFloorAfter:
                otp_log_floor::call_after_choice(lines, image.data());
                break;
            case Kind::kFloorRejected:
                otp_log_floor::rejected_call(lines, 849);
                break;
        }
    }
    asm volatile("" : : "r"(&record) : "memory");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = argc == 3 ? argv[1] : "";
    Kind kind = Kind::kAfter;
    if (name == "rejected") kind = Kind::kRejected;
    if (name == "choice" || name == "choice-private") kind = Kind::kChoice;
    if (name == "floor-after") kind = Kind::kFloorAfter;
    if (name == "floor-choice") kind = Kind::kFloorChoice;
    if (name == "floor-rejected") kind = Kind::kFloorRejected;
    if (argc != 3 || (kind == Kind::kAfter && name != "after")) {
        (void)std::fprintf(
                stderr,
                "usage: %s after|rejected|choice|choice-private|floor-after|floor-choice|"
                "floor-rejected CALLS\n",
                argv[0]);
        return 2;
    }
    if (name == "choice-private") {
        g_choiceLibrary = private_copy();
        if (g_choiceLibrary.empty()) {
            (void)std::fprintf(stderr, "cannot copy %s\n", OTP_LIBRARY_PATH);
            return 1;
        }
    }
    const otp_log_floor::LineNumbers lines = otp_log_floor::learn_line_numbers(OTP_LIBRARY_PATH);
    host_harness::log_to_nowhere();
    const otp_image::Image image = otp_image::image_with_valid_page(0);
    // Loaded here for the calls after the choice; the choice workload must find the library
    // unloaded, or each of its loads would only share this one and its remembered choice.
    std::unique_ptr<host_harness::LoadedLibrary> library;
    EEPROMFormatWbDataFn format = nullptr;
    if (kind != Kind::kChoice) {
        library = std::make_unique<host_harness::LoadedLibrary>(OTP_LIBRARY_PATH);
        if (!library->ok()) {
            (void)std::fprintf(stderr, "%s\n", library->error().c_str());
            return 1;
        }
        format = library->apis().formatWbData;
        WbCalibration record{};
        format(image.data(), 850, &record);  // the choice, outside the measured part
    }
    measured(kind, format, lines, image, std::strtol(argv[2], nullptr, 10));
    return 0;
}
