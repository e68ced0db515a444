// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Fuzz target with the library's source compiled in, so that its own branches guide the fuzzer
// (format_fuzzer goes through the shared object, whose coverage goes with every unload).
//
// Every input must start from a fresh, zeroed page choice, as a fresh load does; the library has
// no reset hook and gets none, so this target, which sees the source's internal names, restores
// the state the loader would give it.

#include "../src/kolvar_s5k4h7_otp.cpp"
#include "fuzz_input.h"

// A quarantine of 32 MB rather than 256 keeps a long run small; the library is never unloaded here.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32";
}

// An input whose first byte has its top bit set starts from a choice already made (page 0, 1 or
// 2, or none, from bits 4 and 5), so that every call of it is a later call on a chosen page,
// with whatever buffer the input brings; the others start from no choice, as a fresh load does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    g_pageSelection = PageSelection{};
    otp_image::PageSelection start;
    if (size > 0 && (input[0] & 0x80) != 0) {
        start.done = true;
        start.activePage = (input[0] >> 4) & 3;
        g_pageSelection.choice = kSelectionDone | static_cast<uint32_t>(start.activePage);
    }
    EEPROMLibraryAPIs api{};
    GetEEPROMLibraryAPIs(&api);
    fuzz_input::play(api.formatWbData, input, size, start);
    return 0;
}
