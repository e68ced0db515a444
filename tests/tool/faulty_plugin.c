/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* A plug-in that forwards to the real library and misbehaves on modules whose page 0 MID byte
 * (offset 1) asks it to, the ways a faulty build does: crash, abort, exit, never return, print,
 * write beside the record, log an error line holding a tab and a newline, fork, write into every
 * descriptor it has, leave a child process or a thread behind. The lot must give each such module
 * its own row and go on, with nothing of the run changed but that row.
 *
 * Where OTP_PLUGIN_PIDS names a folder, each process it leaves running (and the process that
 * hangs) writes its pid there, so that a test can check that none outlives the run. */

#include <android/log.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "kolvar_s5k4h7_otp.h"

static void* g_real;
static EEPROMFormatWbDataFn g_format;

static void note_pid_of(pid_t pid) {
    const char* dir = getenv("OTP_PLUGIN_PIDS");
    if (dir == NULL || pid <= 0) return;
    char name[4096];
    (void)snprintf(name, sizeof name, "%s/%d", dir, (int)pid);
    const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) (void)close(fd);
}

static void note_pid(void) {
    note_pid_of(getpid());
}

/* Noted by the parent, before it returns or crashes: the child may be killed before it runs. */
static void linger(void) {
    for (int i = 0; i < 600; ++i) (void)usleep(100000);
    _exit(0);
}

static void* late_writer(void* unused) {
    (void)unused;
    (void)usleep(200000);
    for (int fd = 0; fd < 1024; ++fd) (void)!write(fd, "LATE,by,thread\n", 15);
    return NULL;
}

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
        case 0xC9: /* both processes return */
            (void)fork();
            break;
        case 0xCA: /* into every descriptor, the host's pipes and files included */
            for (int fd = 0; fd < 1024; ++fd) (void)!write(fd, "INJECTED,by,plugin\n", 19);
            break;
        case 0xCB: { /* a child left running */
            const pid_t child = fork();
            if (child == 0) linger();
            note_pid_of(child);
            break;
        }
        case 0xCC: { /* a thread left running, which writes later */
            pthread_t thread;
            if (pthread_create(&thread, NULL, late_writer, NULL) == 0) (void)pthread_detach(thread);
            break;
        }
        case 0xCD: { /* a child left running, then a crash */
            const pid_t child = fork();
            if (child == 0) linger();
            note_pid_of(child);
            (void)raise(SIGSEGV);
            break;
        }
        case 0xCF: { /* a reply header of its own, for the first module, that claims 4 GiB */
            const uint32_t header[3] = {0x4f545052u, 0, 0xfffffff0u};
            for (int fd = 3; fd < 1024; ++fd) (void)!write(fd, header, sizeof header);
            break;
        }
        case 0xCE: /* never returns, and says who it is */
            note_pid();
            for (;;) pause();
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
