/* SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary */
/* Plug-ins that are broken the ways a wrong build is: an entry point that hands back no routine,
 * or no entry point at all. The tool must name them, not crash on them. */

#include "kolvar_s5k4h7_otp.h"

#ifdef OTP_WITH_ENTRY
__attribute__((visibility("default"))) void GetEEPROMLibraryAPIs(EEPROMLibraryAPIs* api) {
    api->apiValueA = 1; /* formatWbData is left as the host set it: null */
}
#else
__attribute__((visibility("default"))) int otp_not_a_plugin = 1;
#endif
