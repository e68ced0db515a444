// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// GoogleTest, included so that its own headers cannot fail our warnings.

#ifndef TESTS_GTEST_QUIET_H
#define TESTS_GTEST_QUIET_H

// A platform tree hands GoogleTest's headers to the device test with -I, not as system headers,
// and GoogleTest 1.10 (Android 12.1 to 14) tests macros it never defines in #if: our -Wundef
// would reject its headers, not our code. Kept off for those headers alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wundef"
#include <gtest/gtest.h>
#pragma GCC diagnostic pop

#endif  // TESTS_GTEST_QUIET_H
