# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# A stand-in for the NDK's toolchain file, for machines without the NDK: clang for
# armv7a-linux-androideabi32 in Thumb mode, lld, ANDROID set, and a sysroot that holds only
# <android/log.h>, link-only liblog.so and libc.so and the crt objects, linked around the library
# as the NDK's clang links its own. It proves the project's own Android branch (only the library
# is built; liblog is found in the sysroot; the artifact passes the Android checks), not the NDK
# itself. OTP_STANDIN_SYSROOT names the sysroot folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(ANDROID TRUE)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET armv7a-linux-androideabi32)
set(CMAKE_CXX_COMPILER_TARGET armv7a-linux-androideabi32)
set(CMAKE_C_FLAGS_INIT "-mthumb -ffreestanding")
set(CMAKE_CXX_FLAGS_INIT "-mthumb -ffreestanding")
set(CMAKE_SHARED_LINKER_FLAGS_INIT
    "-fuse-ld=lld -nostdlib -Wl,--hash-style=gnu ${OTP_STANDIN_SYSROOT}/usr/lib/crtbegin_so.o")
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-L${OTP_STANDIN_SYSROOT}/usr/lib -lc ${OTP_STANDIN_SYSROOT}/usr/lib/crtend_so.o")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH ${OTP_STANDIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
