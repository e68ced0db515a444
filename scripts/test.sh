#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Builds everything and runs every test: the host build (gcc), the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang) and under valgrind, the 32-bit ARM
# build under qemu-arm, the AArch64 build under qemu-aarch64, the fuzz target, the static
# analysers and the format check.
#
# Usage: scripts/test.sh        (as root it installs missing Debian packages first)
# Started with sh: run again with bash, which this script is written for.
if [ -z "${BASH_VERSION:-}" ]; then exec bash "$0" "$@"; fi
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
bash scripts/install_deps.sh all
bash scripts/check_install_list.sh

# Each step's time, printed as it ends and in a table at the end: where the minutes go. A step
# that could not run says so with skip WHY: the table and the closing line name it, and with
# OTP_REQUIRE_EVERY_STEP=1 (CI's) the run fails.
step_names=() step_seconds=() step_name="" step_start=$SECONDS skipped=()
end_step() {
    [ -n "$step_name" ] || return 0
    step_names+=("$step_name")
    step_seconds+=($((SECONDS - step_start)))
    printf '==== %s: %d s\n' "$step_name" $((SECONDS - step_start))
}
skip() {
    skipped+=("$step_name ($*)")
    echo "SKIPPED: $step_name ($*)"
    step_name="$step_name: SKIPPED ($*)"
}
step() {
    end_step
    step_name="$*" step_start=$SECONDS
    printf '\n==== %s\n' "$*"
}
configure_and_build() {  # DIR CMAKE-ARGS... [--target TARGET]
    local dir=$1; shift
    local args=() build=()
    while [ $# -gt 0 ]; do
        if [ "$1" = --target ]; then build=(--target "$2"); shift 2; else args+=("$1"); shift; fi
    done
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j"$jobs" "${build[@]}"
}
mkdir -p build

step "host build, gcc, warnings as errors"
CC=gcc CXX=g++ configure_and_build build/gcc -DOTP_PLATFORM_BUILD=ON
(cd build/gcc && ctest --output-on-failure --timeout 900 -j"$jobs")

step "the platform's compile lines against the headers of each Android release"
# OTP_PLATFORM_HEADERS: a platform tree's top folder, a release's headers, their archives, or a
# folder of them (see platform_build/release_headers/compile_against_headers.py). Without it,
# the release header archives kept beside the checkout (../shared/platform_headers), if there.
if [ -z "${OTP_PLATFORM_HEADERS:-}" ] && [ -d "$root/../shared/platform_headers" ]; then
    OTP_PLATFORM_HEADERS=$(cd "$root/../shared/platform_headers" && pwd)
fi
if [ -n "${OTP_PLATFORM_HEADERS:-}" ]; then
    # shellcheck disable=SC2086  # several paths may be given, separated by blanks
    timeout 1800 python3 platform_build/release_headers/compile_against_headers.py \
        --checker build/gcc/android-platform/check_android_bp --tree . \
        --out build/platform-headers $OTP_PLATFORM_HEADERS
else
    skip "no ../shared/platform_headers beside the checkout and no OTP_PLATFORM_HEADERS;" \
        "set it to a tree or to release header archives"
fi

step "host build under AddressSanitizer and UndefinedBehaviorSanitizer, clang, with the fuzz run"
CC=clang CXX=clang++ configure_and_build build/asan -DOTP_SANITIZE=address,undefined -DOTP_FUZZ=ON
# A tool run of a test waits 60 s in a plain build before it is taken for a hang; the
# sanitizers make the tool a few times slower, valgrind tens of times.
(cd build/asan && OTP_TOOL_RUN_SECONDS=240 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure --timeout 900 -j"$jobs")

step "overlapping first calls and the lot's stages under ThreadSanitizer, clang"
# Two camera sessions may make their first calls at once; the page choice must not race. A lot
# with a history hands batches between the main thread and its stages'. (The tool itself does not
# run under it: the sanitizer's own thread would be, to a lot's worker, a thread a module left.)
CC=clang CXX=clang++ configure_and_build build/tsan -DOTP_SANITIZE=thread \
    -DOTP_BUILD_BENCHMARKS=OFF --target robustness_test
cmake --build build/tsan -j"$jobs" --target output_test
TSAN_OPTIONS=halt_on_error=1 timeout 900 build/tsan/tests/robustness_test --gtest_brief=1 \
    --gtest_filter='OverlappingFirstCalls.*'
TSAN_OPTIONS=halt_on_error=1 timeout 900 build/tsan/tests/output_test --gtest_brief=1 \
    --gtest_filter='Stage.*'

step "the test suite under valgrind memcheck"
# Each test case in its own valgrind, in parallel; the tool's tests trace the tool they start
# (and leave the system's own programs, od and script, alone). The overlapping-calls test is
# ThreadSanitizer's: valgrind runs one thread at a time, and its eight threads' start line
# would take minutes. The lot's matrix judges tens of thousands of modules to fill its pipes:
# the other builds run it, and valgrind sees the same code in the Lot tests. The history's
# killed recordings are timed by a run of their own, as slow here as valgrind makes it: the other
# builds run them; the PostgreSQL server the history's tests start is the system's, left alone.
# No gdbserver: each valgrind'd process makes FIFOs in /tmp for one, and a worker the tool kills
# never removes them.
memcheck=(valgrind --vgdb=no --quiet --error-exitcode=99 --leak-check=full
    --errors-for-leak-kinds=definite --show-leak-kinds=definite --trace-children=yes
    --trace-children-skip='/usr/bin/*,/bin/*,/usr/sbin/*,/usr/lib/postgresql/*')
# The dump reader's property test reads a few images of each size there: the full run is the
# other builds'.
export OTP_DUMP_IMAGES=3 OTP_TOOL_RUN_SECONDS=900
for t in library_test robustness_test tool_test dump_forms_test output_test; do
    build/gcc/tests/$t --gtest_list_tests |
        awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' |
        grep -v -e '^OverlappingFirstCalls\.' -e '^LotMatrix\.' -e 'History\.AnInterrupted' |
        xargs -P "$jobs" -I{} timeout 1800 "${memcheck[@]}" build/gcc/tests/$t --gtest_brief=1 \
            --gtest_filter={} \
            >build/valgrind-$t.log 2>&1 ||
        { cat build/valgrind-$t.log; echo "valgrind found errors in $t (above)"; exit 1; }
    echo "$t: clean under valgrind memcheck"
done
unset OTP_DUMP_IMAGES OTP_TOOL_RUN_SECONDS
valgrind --vgdb=no --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    build/gcc/fuzz/fuzz_replay fuzz/corpus
# No heap allocation per call: 10 calls and 1000 calls must make the same number of allocations.
allocs() {
    valgrind --vgdb=no "$@" 2>&1 >build/allocs-output.txt | sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p'
}
for kind in after rejected; do
    few=$(allocs build/gcc/bench/callgrind_driver "$kind" 10)
    many=$(allocs build/gcc/bench/callgrind_driver "$kind" 1000)
    if [ -z "$few" ] || [ "$few" != "$many" ]; then
        echo "heap allocations grow with calls ($kind): $few for 10 calls, $many for 1000" >&2
        exit 1
    fi
    echo "no heap allocation per call ($kind): $few allocations in all, for 10 or 1000 calls"
done

step "32-bit ARM (Thumb-2) build, tests under qemu-arm"
configure_and_build build/armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf_linux.cmake" \
    -DOTP_BUILD_BENCHMARKS=OFF
(cd build/armhf && OTP_TOOL_RUN_SECONDS=600 ctest --output-on-failure --timeout 900 -j"$jobs")

step "64-bit ARM (AArch64) build, tests under qemu-aarch64, the samples against the other builds"
configure_and_build build/aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64_linux.cmake" \
    -DOTP_BUILD_BENCHMARKS=OFF
(cd build/aarch64 && OTP_TOOL_RUN_SECONDS=600 ctest --output-on-failure --timeout 900 -j"$jobs")
lib=$(cat build/gcc/library-file-name)
timeout 600 build/gcc/tests/sample_decoder "build/gcc/$lib" samples/*.bin >build/decoded-host.txt
timeout 600 qemu-arm -L /usr/arm-linux-gnueabihf build/armhf/tests/sample_decoder "build/armhf/$lib" \
    samples/*.bin >build/decoded-armhf.txt
timeout 600 qemu-aarch64 -L /usr/aarch64-linux-gnu build/aarch64/tests/sample_decoder "build/aarch64/$lib" \
    samples/*.bin >build/decoded-aarch64.txt
for other in host armhf; do
    diff -u "build/decoded-$other.txt" build/decoded-aarch64.txt ||
        { echo "the AArch64 build decodes the samples differently from the $other build" >&2; exit 1; }
done
grep -q '^record 00000001 00000003 ' build/decoded-aarch64.txt ||
    { echo "no sample was decoded to a filled record: the comparison proves nothing" >&2; exit 1; }
echo "AArch64 build: the same lines and record bits as the host and armhf builds"

step "the platform-built code under qemu-arm, against the armhf build"
timeout 600 bash platform_build/qemu/run_under_qemu.sh build/armhf build/gcc/android-platform samples/*.bin

step "the project's Android branch, with a stand-in for the NDK's toolchain file"
sysroot=$root/build/gcc/android-platform/ndk-standin-sysroot  # laid out by build_artifact.py
configure_and_build build/ndk-standin \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/ndk_standin.cmake" \
    -DOTP_STANDIN_SYSROOT="$sysroot"
python3 tests/artifact/check_shared_object.py --kind android --provided "$sysroot/usr/lib/liblog.so" \
    --file-name "$(cat build/ndk-standin/library-file-name)" \
    --provided "$sysroot/usr/lib/libc.so" \
    "build/ndk-standin/$(cat build/ndk-standin/library-file-name)" | tail -n 1

step "benchmarks and the measuring script, briefly (they must work; no figure is judged)"
timeout 900 python3 bench/measure.py --host-build build/gcc --armhf-build build/armhf --quick \
    >build/measure-quick.log
echo "bench/measure.py: ok"
timeout 900 python3 bench/lot_bench.py --host-build build/gcc --quick >build/lot-bench-quick.log
echo "bench/lot_bench.py: ok"
timeout 900 /usr/bin/python3 bench/report_bench.py --host-build build/gcc --quick >build/report-bench-quick.log
echo "bench/report_bench.py: ok"
timeout 900 /usr/bin/python3 bench/history_bench.py --host-build build/gcc --quick >build/history-bench-quick.log
echo "bench/history_bench.py: ok"

step "static analysis: clang-tidy and cppcheck over the library and the tool"
# Found by name, not asked of git: the steps work in a copy without .git (a tarball) too.
analysed=$(find src tools otp_image host_harness -name '*.cpp' | sort)
if ! echo "$analysed" | xargs -P "$jobs" -n 1 timeout 900 clang-tidy -p build/asan --quiet \
        >build/clang-tidy.log 2>&1; then
    grep -v -E '^[0-9]+ warnings? generated\.$' build/clang-tidy.log
    echo "clang-tidy found problems (above)"
    exit 1
fi
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
    --std=c++17 --quiet -I include -I otp_image -I host_harness -I tools/s5k4h7_otp \
    src tools otp_image host_harness
echo "clang-tidy and cppcheck: clean"

step "the README's commands as printed, after the main job alone and after an install"
timeout 900 bash tests/readme_commands.sh "$root"

step "format check"
find . \( -path ./build -o -path ./.git \) -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) \
    -print | sort | xargs clang-format --dry-run --Werror

end_step
echo
printf '%6s  %s\n' seconds step
for i in "${!step_names[@]}"; do printf '%6d  %s\n' "${step_seconds[$i]}" "${step_names[$i]}"; done
printf '%6d  %s\n' "$SECONDS" "in all"
echo
if [ ${#skipped[@]} -gt 0 ]; then
    printf '%d step%s skipped:' ${#skipped[@]} "$([ ${#skipped[@]} -eq 1 ] || echo s)"
    printf ' %s;' "${skipped[@]}"
    echo
    if [ "${OTP_REQUIRE_EVERY_STEP:-0}" = 1 ]; then
        echo "a step that this run must make was skipped (OTP_REQUIRE_EVERY_STEP=1)" >&2
        exit 1
    fi
    echo "every other test step passed"
else
    echo "all test steps passed"
fi
