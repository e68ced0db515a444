/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* Link-only stand-in for the device's libc.so: what the crt objects and the compiler's stack
 * protection take from bionic, with bionic's version (libc.map.txt). Never run or shipped. */

void __cxa_finalize(void* dso) {
    (void)dso;
}
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
    (void)fn;
    (void)arg;
    (void)dso;
    return 0;
}
void __stack_chk_fail(void) {}
unsigned long __stack_chk_guard;
