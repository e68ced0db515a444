/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* liblog.so for running the platform-built library under glibc's loader: the device's soname and
 * version (LIBLOG), forwarding to Debian's liblog, whose logger hook the caller installed. */

#include <android/log.h>
#include <stdarg.h>

int __android_log_print(int priority, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = __android_log_vprint(priority, tag, format, args);
    va_end(args);
    return written;
}
