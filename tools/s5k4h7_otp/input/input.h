// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Reading OTP images: raw binary, or the hex text dumps engineers paste from logs and dump tools.

#ifndef S5K4H7_OTP_INPUT_INPUT_H
#define S5K4H7_OTP_INPUT_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input/basics.h"
#include "input/text.h"

namespace s5k4h7_otp {

struct InputFormat {
    // "auto" (text is read as a dump, anything else as raw), "raw", "hex" (a dump of any form,
    // whatever the bytes look like), or the name of one form (see dump_form_names).
    std::string form = "auto";
    Endian endian = Endian::kUnknown;  // --endian
};

// What a non-regular file is, for error lines: "a FIFO", "a character device", ...
const char* file_kind(unsigned mode);

// The forms, as the refusal of any other text and --help list them.
std::string dump_forms_text();
// The names --format takes.
std::vector<std::string> dump_form_names();

struct InputImage {
    std::string name;  // the path as given, or "-" for standard input
    std::vector<std::uint8_t> bytes;
    bool fromDump = false;
    std::string form;  // "raw", or the dump form the bytes were read from
    // The file's bytes were not in the page cache: its read waited on the disk.
    bool fromDisk = false;
};

// What read_input may open. kRegularOnly refuses anything but a regular file without opening it
// (a FIFO with no writer, a device, a link to /dev/stdin), naming what it is; kSeenRegular is
// for a name a walk of its folder has just seen as a regular file (not a link), checked again
// only once it is open, which spares a lot a system call a module.
enum class Opening { kAnything, kRegularOnly, kSeenRegular };

// Reads `path` ("-" is standard input) whole. On failure returns false and sets `error` to a
// one-line message that names the file (and, for a dump, the form and the first offending line).
bool read_input(const std::string& path, const InputFormat& format, InputImage& image,
                std::string& error, Opening opening = Opening::kAnything);

// The same decision and parsing on bytes already read. A dump becomes exactly the bytes it
// holds, or is refused: never padded, cut or guessed.
bool image_from_bytes(const std::string& name, std::vector<std::uint8_t> bytes,
                      const InputFormat& format, InputImage& image, std::string& error);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_INPUT_INPUT_H
