# SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
# Cross build for 32-bit ARM (Thumb-2) with Debian's armhf toolchain; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (which FindOpenSSL asks first) must describe the armhf libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# GCC notes that the passing of some C++ aggregates changed in GCC 7.1; nothing of this project
# crosses a boundary to code built by an older compiler, so the notes say nothing here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
