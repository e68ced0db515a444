/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* A plug-in that forwards to the real library and misbehaves on modules whose page 0 MID byte
 * (offset 1) asks it to, the ways a faulty build does: crash, abort, exit, never return, print,
 * write beside the record, or log an error line holding a tab and a newline. The lot must give
 * each such module its own row and go on. */

#include <android/log.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kolvar_s5k4h7_otp.h"

static void* g_real;
static EEPROMFormatWbDataFn g_format;

static void format(const uint8_t* data, uint32_t size, WbCalibration* out) {
    switch (size > 1 ? data[1] : 0) {
        case 0xC1: {
            volatile int* nowhere = NULL;
            *nowhere = 1;
            break;
        }
        case 0xC2:
            abort();
        case 0xC3:
            exit(0);
        case 0xC4:
            exit(7);
        case 0xC5:
            for (;;) pause();
        case 0xC6:
            (void)printf("the plug-in on stdout\n");
            (void)fflush(stdout);
            (void)fprintf(stderr, "the plug-in on stderr\n");
            break;
        case 0xC7:
            ((volatile uint8_t*)out)[sizeof *out + 4] = 0;
            break;
        case 0xC8:
            __android_log_print(ANDROID_LOG_ERROR, "EEPROM_CAL",
                                "s5k4h7_otp_format_wbdata:1 an odd\tline\nin two");
            return;
        default:
            break;
    }
    g_format(data, size, out);
}

__attribute__((visibility("default"))) void GetEEPROMLibraryAPIs(EEPROMLibraryAPIs* api) {
    if (g_real == NULL) {
        g_real = dlopen(OTP_REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (g_real == NULL) abort();
        void (*entry)(EEPROMLibraryAPIs*) =
                (void (*)(EEPROMLibraryAPIs*))dlsym(g_real, "GetEEPROMLibraryAPIs");
        EEPROMLibraryAPIs real = {0};
        entry(&real);
        g_format = real.formatWbData;
    }
    api->apiValueA = 1;
    api->apiValueB = 0;
    api->formatWbData = format;
}

/* Unloaded with its host's load, so that every load of this plug-in is a fresh load of the
 * real library too. */
__attribute__((destructor)) static void unload_real(void) {
    if (g_real != NULL) (void)dlclose(g_real);
}
