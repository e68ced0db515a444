// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// <android/log.h> for the harness, on the host and in a platform tree alike.

#ifndef HOST_HARNESS_PLATFORM_LOG_H
#define HOST_HARNESS_PLATFORM_LOG_H

// Since Android 15, bionic's availability macros, which android/log.h puts on its declarations,
// are variadic and called with no variadic argument: C++20 allows that, and -Wpedantic reports
// it in C++17 against the platform's own header (a tree passes liblog's headers with -I, not as
// system headers). Kept off for that one header, as the library does.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-zero-variadic-macro-arguments"
#pragma clang diagnostic ignored "-Wc++20-extensions"
#endif
#include <android/log.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#endif  // HOST_HARNESS_PLATFORM_LOG_H
