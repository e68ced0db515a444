// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A library the tool loads by its SONAME when a run first needs it (libarchive, SQLite, libpq),
// rather than links: a run that needs none maps none, and neither do the workers it forks.

#ifndef S5K4H7_OTP_LOADED_LIBRARY_H
#define S5K4H7_OTP_LOADED_LIBRARY_H

#include <dlfcn.h>

#include <string>

namespace s5k4h7_otp {

// The library's handle, loaded for good; null with `error` set to the loader's words.
inline void* load_library(const char* soname, std::string& error) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : std::string(soname) + ": cannot be loaded";
    }
    return handle;
}

// `function` from the library, typed by the header the tool was built against; where `error`
// is already set, or the library has no such entry point (which sets it), nothing.
template <typename Function>
void resolve(void* handle, const char* library, const char* name, Function& function,
             std::string& error) {
    if (!error.empty()) return;
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) error = std::string(library) + " has no " + name;
}

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOADED_LIBRARY_H
