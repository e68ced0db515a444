// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A fixed workload for valgrind --tool=callgrind: `calls` calls of one kind, all inside
// measured(), which the measuring script has callgrind collect alone.
//
// Usage: callgrind_driver after|rejected|choice|floor-after|floor-choice|floor-rejected CALLS

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host_harness.h"
#include "log_floor.h"
#include "otp_image.h"

namespace {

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
                host_harness::LoadedLibrary fresh(OTP_LIBRARY_PATH);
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
    if (name == "choice") kind = Kind::kChoice;
    if (name == "floor-after") kind = Kind::kFloorAfter;
    if (name == "floor-choice") kind = Kind::kFloorChoice;
    if (name == "floor-rejected") kind = Kind::kFloorRejected;
    if (argc != 3 || (kind == Kind::kAfter && name != "after")) {
        (void)std::fprintf(
                stderr,
                "usage: %s after|rejected|choice|floor-after|floor-choice|floor-rejected CALLS\n",
                argv[0]);
        return 2;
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
