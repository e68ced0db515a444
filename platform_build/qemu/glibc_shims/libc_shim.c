/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* libc.so for running the platform-built library under glibc's loader: bionic's soname and
 * version (LIBC) for what the crt objects import, forwarding to glibc. */

void glibc_cxa_finalize(void* dso);
__asm__(".symver glibc_cxa_finalize,__cxa_finalize@GLIBC_2.4");

void __cxa_finalize(void* dso) {
    glibc_cxa_finalize(dso);
}
