// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A fixed workload for valgrind --tool=callgrind: `calls` calls of one kind, all inside
// measured(), which the measuring script has callgrind collect alone.
//
// Usage: callgrind_driver after|rejected|floor-after|floor-rejected CALLS

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log_floor.h"
#include "otp_host.h"
#include "otp_image.h"

namespace {

void null_logger(const struct __android_logger_data*, const char*) {}

enum class Kind { kAfter, kRejected, kFloorAfter, kFloorRejected };

__attribute__((noinline)) void measured(Kind kind, EEPROMFormatWbDataFn format,
                                        const otp::Image& image, long calls) {
    WbCalibration record{};
    for (long i = 0; i < calls; ++i) {
        switch (kind) {
            case Kind::kAfter:
                format(image.data(), 850, &record);
                break;
            case Kind::kRejected:
                format(image.data(), 849, &record);
                break;
            case Kind::kFloorAfter:
                otp_bench::floor_call_after_choice(image.data());
                break;
            case Kind::kFloorRejected:
                otp_bench::floor_rejected_call(849);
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
    if (name == "floor-after") kind = Kind::kFloorAfter;
    if (name == "floor-rejected") kind = Kind::kFloorRejected;
    if (argc != 3 || (kind == Kind::kAfter && name != "after")) {
        (void)std::fprintf(stderr, "usage: %s after|rejected|floor-after|floor-rejected CALLS\n",
                           argv[0]);
        return 2;
    }
    __android_log_set_logger(null_logger);
    otp::Image image = otp::blank_image(0x00);
    otp::set_page(image, 0, otp::typical_page());
    otp_host::LoadedLibrary library(OTP_LIBRARY_PATH);
    if (!library.ok()) {
        (void)std::fprintf(stderr, "%s\n", library.error().c_str());
        return 1;
    }
    const auto format = library.apis().formatWbData;
    WbCalibration record{};
    format(image.data(), 850, &record);  // the choice, outside the measured part
    measured(kind, format, image, std::strtol(argv[2], nullptr, 10));
    return 0;
}
