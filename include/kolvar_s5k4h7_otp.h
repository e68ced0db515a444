/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* Host-facing interface of the Kolvar S5K4H7 OTP white-balance decoder plug-in. */

#ifndef KOLVAR_S5K4H7_OTP_H
#define KOLVAR_S5K4H7_OTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The unit white-balance ratios of one camera module, filled by the formatting routine.
 *
 * Owned and allocated by the camera host. The routine only ever writes it, all 20 bytes at once
 * and only on success: on any failure the host's previous contents stay as they were, so a host
 * that pre-sets `filled` to 0 can tell the two apart.
 *
 * It must be 4-byte aligned: the float stores fault on ARM (VFP needs word alignment) otherwise.
 * The ratios are rounded to float in the caller's rounding mode, which must be round-to-nearest.
 */
typedef struct WbCalibration {
    uint32_t filled;   /* 1 once the record holds ratios from a page whose checksum held */
    uint32_t kindCode; /* always 3 when filled */
    float rOverG;      /* unit R/G */
    float bOverG;      /* unit B/G */
    float grOverGb;    /* unit Gr/Gb */
} WbCalibration;

/*
 * The formatting routine, reached only through EEPROMLibraryAPIs::formatWbData.
 *
 * `data` is the OTP buffer the host read from the module and `size` its length in bytes; only a
 * buffer of exactly 850 bytes is accepted, and at most its first 126 bytes are read. `data` and
 * `out` are borrowed for the call only: the library keeps no pointer to either after it returns.
 *
 * The first accepted buffer fixes, for as long as the library stays loaded, which of its three
 * white-balance pages is the module's active one; later buffers are only re-checked against that
 * page. Unload and reload the library to make the choice anew. The choice is published once,
 * whole and without a lock: first calls that overlap (two camera sessions) may each examine the
 * pages and log it, but all of them, and every later call, decode from the one page published.
 *
 * A null `data` or `out` is logged at ERROR ("Null OTP buffer", "Null calibration record") and
 * the call returns: a crash here would take the camera service down with it, and the log is the
 * library's one channel to say what the host did wrong.
 */
typedef void (*EEPROMFormatWbDataFn)(const uint8_t* data, uint32_t size, WbCalibration* out);

/*
 * The host's API record. The library knows only these five members; the host may keep more
 * beyond them and the library never touches those.
 *
 * Layout: on a 32-bit host (32-bit ARM, the target the interface was made for) five 32-bit
 * members at offsets 0, 4, 8, 12 and 16, 20 bytes; on a 64-bit host (AArch64) the same members
 * at the same offsets with formatWbData 8 bytes wide, 24 bytes in all. WbCalibration is the same
 * 20 bytes on both.
 */
typedef struct EEPROMLibraryAPIs {
    uint32_t leadWord;                 /* the host's; left as it is */
    uint32_t apiValueA;                /* set to 1 */
    uint32_t apiValueB;                /* set to 0 */
    uint32_t midWord;                  /* the host's; left as it is */
    EEPROMFormatWbDataFn formatWbData; /* set to the formatting routine */
} EEPROMLibraryAPIs;

/*
 * The library's one exported symbol. Fills the three library-owned members of the host's record
 * (borrowed for the call only) and returns; safe to call again and from any thread, since it
 * touches nothing but `api`. A null `api` is logged at ERROR ("Null API record") and ignored.
 */
void GetEEPROMLibraryAPIs(EEPROMLibraryAPIs* api);

#ifdef __cplusplus
}
#endif

#endif /* KOLVAR_S5K4H7_OTP_H */
