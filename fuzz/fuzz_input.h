// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// One fuzz input played against a freshly loaded library and checked against the image model;
// shared by the target that goes through the shared object and the one that compiles it in.

#ifndef FUZZ_INPUT_H
#define FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

#include "kolvar_s5k4h7_otp.h"
#include "otp_image.h"

namespace fuzz_input {

// Input layout: byte 0 picks 1 to 4 calls; each call then takes one mode byte and up to 126
// bytes that overwrite the page area of an 850-byte buffer kept across the input's calls (so
// later calls see a buffer that differs from the one the choice was made on).
//   mode & 3 == 0 or 1: size 850
//   mode & 3 == 2:      a wrong size, kWrongSizes[(mode >> 2) % 6]
//   mode & 3 == 3:      bit 2 a null buffer, bit 3 a null record (neither: size 850)
//
// `format` must come from a library whose page choice is `start` (still to be made, by
// default). Bytes 126 to 849 of the buffer are poisoned for AddressSanitizer, so that a read
// of any of them is a finding. Aborts, naming the call and what differs, on any disagreement
// with the model.
void play(EEPROMFormatWbDataFn format, const std::uint8_t* input, std::size_t size,
          const otp_image::PageSelection& start = {});

}  // namespace fuzz_input

#endif  // FUZZ_INPUT_H
