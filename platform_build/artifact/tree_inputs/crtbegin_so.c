/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* What the platform's crtbegin_so.o gives every shared library, written from its documented job:
 * the library's own hidden __dso_handle, a .fini_array hook that runs the library's atexit
 * handlers through libc's __cxa_finalize when it is unloaded, and the Android ABI note that
 * tells the loader which API level the library was built for. */

extern void __cxa_finalize(void* dso);

__attribute__((visibility("hidden"))) void* __dso_handle = &__dso_handle;

__attribute__((visibility("hidden"), destructor)) void __on_dlclose(void) {
    __cxa_finalize(&__dso_handle);
}

/* The note: name "Android", type 1, and the API level as a 32-bit word. */
__asm__(".pushsection .note.android.ident,\"a\",%note\n"
        ".balign 4\n"
        ".long 2f-1f\n"
        ".long 3f-2f\n"
        ".long 1\n"
        "1: .ascii \"Android\\0\"\n"
        "2: .long " OTP_ANDROID_API_LEVEL
        "\n"
        "3:\n"
        ".popsection\n");
