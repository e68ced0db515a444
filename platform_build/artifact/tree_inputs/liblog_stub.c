/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* Link-only stand-in for the device's liblog.so, as the platform's stub libraries are: it gives
 * the linker the soname, the symbol and its version (liblog.map.txt) to bind against, and is
 * never run or shipped. */

int __android_log_print(int priority, const char* tag, const char* format, ...) {
    (void)priority;
    (void)tag;
    (void)format;
    return 0;
}
