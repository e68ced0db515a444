// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Fuzz target: arbitrary buffers, sizes and null pointers through the real shared object, several
// calls per input (layout in fuzz_input.h), each result checked against the image model.
//
// The library is loaded afresh for every input, and the model starts afresh with it. Carrying
// the choice across inputs would make an input's outcome depend on whichever input happened to
// run first in the process, so a finding would not reproduce from its own file, and only the
// first input of a run could ever reach the page choice. The library's own branches cannot guide
// this target (an unloaded module takes its coverage counters with it): inprocess_fuzzer does.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "host_harness.h"

// The binary's own sanitizer defaults, so that a plain run of any length stays within a hundred
// megabytes or so. AddressSanitizer keeps the metadata of an instrumented library's globals after
// it is unloaded (half a kilobyte a load here, 1.5 GB at 3 million inputs), and its quarantine
// keeps each load's freed loader memory: both are bounded here. What report_globals=0 gives up,
// overflow checks on the library's globals, matters little: it indexes none, and the guard-page
// tests and inprocess_fuzzer cover its reads.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32:report_globals=0";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    host_harness::LoadedLibrary library(OTP_LIBRARY_PATH);
    if (!library.ok()) {
        std::fprintf(stderr, "format_fuzzer: %s\n", library.error().c_str());
        std::abort();
    }
    fuzz_input::play(library.apis().formatWbData, input, size);
    return 0;
}
