// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Wall-clock cost of the formatting routine, through the real shared object, beside the floor
// of formatting the same log lines with vsnprintf. Ratios to the floor are what to read: the
// absolute times depend on the machine.

#include <android/log.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "log_floor.h"
#include "otp_host.h"
#include "otp_image.h"

namespace {

// liblog still formats every line before it reaches the logger; only the write to stderr is
// left out, so the figures do not measure the terminal.
void null_logger(const struct __android_logger_data*, const char*) {}

otp::Image good_image() {
    otp::Image image = otp::blank_image(0x00);
    otp::set_page(image, 0, otp::typical_page());
    return image;
}

void BM_CallAfterChoice(benchmark::State& state) {
    __android_log_set_logger(null_logger);
    const otp::Image image = good_image();
    otp_host::LoadedLibrary library(OTP_LIBRARY_PATH);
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
    const otp::Image image = good_image();
    for (auto _ : state) otp_bench::floor_call_after_choice(image.data());
}
BENCHMARK(BM_FloorAfterChoice);

void BM_LoadCallMakingChoiceUnload(benchmark::State& state) {
    __android_log_set_logger(null_logger);
    const otp::Image image = good_image();
    WbCalibration record{};
    for (auto _ : state) {
        otp_host::LoadedLibrary library(OTP_LIBRARY_PATH);
        library.apis().formatWbData(image.data(), 850, &record);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_LoadCallMakingChoiceUnload);

// The call alone: each load happens outside the timed part, so a fresh choice is timed without
// the loader's work around it (a difference of two load timings is too noisy to read).
void BM_CallMakingChoice(benchmark::State& state) {
    __android_log_set_logger(null_logger);
    const otp::Image image = good_image();
    WbCalibration record{};
    for (auto _ : state) {
        otp_host::LoadedLibrary library(OTP_LIBRARY_PATH);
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
        otp_host::LoadedLibrary library(OTP_LIBRARY_PATH);
        benchmark::DoNotOptimize(library.entry());
    }
}
BENCHMARK(BM_LoadUnload);

void BM_FloorMakingChoice(benchmark::State& state) {
    const otp::Image image = good_image();
    for (auto _ : state) otp_bench::floor_call_making_choice(image.data());
}
BENCHMARK(BM_FloorMakingChoice);

void BM_RejectedCall(benchmark::State& state) {
    __android_log_set_logger(null_logger);
    const otp::Image image = good_image();
    otp_host::LoadedLibrary library(OTP_LIBRARY_PATH);
    const auto format = library.apis().formatWbData;
    WbCalibration record{};
    for (auto _ : state) {
        format(image.data(), 849, &record);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_RejectedCall);

void BM_FloorRejected(benchmark::State& state) {
    for (auto _ : state) otp_bench::floor_rejected_call(849);
}
BENCHMARK(BM_FloorRejected);

}  // namespace

BENCHMARK_MAIN();
