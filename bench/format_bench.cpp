// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Wall-clock cost of the formatting routine, through the real shared object, beside the floor
// of formatting the same log lines with vsnprintf. Ratios to the floor are what to read: the
// absolute times depend on the machine.

#include <android/log.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "host_harness.h"
#include "log_floor.h"
#include "otp_image.h"

namespace {

// The line numbers the floor prints, read once off the library's own lines.
const otp_log_floor::LineNumbers& lines() {
    static const otp_log_floor::LineNumbers numbers =
            otp_log_floor::learn_line_numbers(OTP_LIBRARY_PATH);
    return numbers;
}

void BM_CallAfterChoice(benchmark::State& state) {
    host_harness::log_to_nowhere();
    const otp_image::Image image = otp_image::image_with_valid_page(0);
    host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
    const auto format = library.apis().formatWbData;
    WbCalibration record{};
    format(image.data(), 850, &record);  // makes the choice
    for (auto _ : state) {
        format(image.data(), 850, &record);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_CallAfterChoice);

void BM_FloorAfterChoice(benchmark::State& state) {
    const otp_image::Image image = otp_image::image_with_valid_page(0);
    const otp_log_floor::LineNumbers& n = lines();
    for (auto _ : state) otp_log_floor::call_after_choice(n, image.data());
}
BENCHMARK(BM_FloorAfterChoice);

void BM_LoadCallMakingChoiceUnload(benchmark::State& state) {
    host_harness::log_to_nowhere();
    const otp_image::Image image = otp_image::image_with_valid_page(0);
    WbCalibration record{};
    for (auto _ : state) {
        host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
        library.apis().formatWbData(image.data(), 850, &record);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_LoadCallMakingChoiceUnload);

// The call alone: each load happens outside the timed part, so a fresh choice is timed without
// the loader's work around it (a difference of two load timings is too noisy to read).
void BM_CallMakingChoice(benchmark::State& state) {
    host_harness::log_to_nowhere();
    const otp_image::Image image = otp_image::image_with_valid_page(0);
    WbCalibration record{};
    for (auto _ : state) {
        host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
        const auto format = library.apis().formatWbData;
        const auto start = std::chrono::steady_clock::now();
        format(image.data(), 850, &record);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(record);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_CallMakingChoice)->UseManualTime();

void BM_LoadUnload(benchmark::State& state) {
    for (auto _ : state) {
        host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
        benchmark::DoNotOptimize(library.entry());
    }
}
BENCHMARK(BM_LoadUnload);

void BM_FloorMakingChoice(benchmark::State& state) {
    const otp_image::Image image = otp_image::image_with_valid_page(0);
    const otp_log_floor::LineNumbers& n = lines();
    for (auto _ : state) otp_log_floor::call_making_choice(n, image.data());
}
BENCHMARK(BM_FloorMakingChoice);

// The floor timed as BM_CallMakingChoice times the call: once, just after a fresh load, so that
// both meet the caches as the loader left them.
void BM_FloorMakingChoiceAfterLoad(benchmark::State& state) {
    host_harness::log_to_nowhere();
    const otp_image::Image image = otp_image::image_with_valid_page(0);
    const otp_log_floor::LineNumbers& n = lines();
    for (auto _ : state) {
        host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
        benchmark::DoNotOptimize(library.entry());
        const auto start = std::chrono::steady_clock::now();
        otp_log_floor::call_making_choice(n, image.data());
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_FloorMakingChoiceAfterLoad)->UseManualTime();

void BM_RejectedCall(benchmark::State& state) {
    host_harness::log_to_nowhere();
    const otp_image::Image image = otp_image::image_with_valid_page(0);
    host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
    const auto format = library.apis().formatWbData;
    WbCalibration record{};
    for (auto _ : state) {
        format(image.data(), 849, &record);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_RejectedCall);

void BM_FloorRejected(benchmark::State& state) {
    const otp_log_floor::LineNumbers& n = lines();
    for (auto _ : state) otp_log_floor::rejected_call(n, 849);
}
BENCHMARK(BM_FloorRejected);

}  // namespace

BENCHMARK_MAIN();
