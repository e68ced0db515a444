// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Archives of a lot read in place (zip, tar and its compressed forms, 7z), through libarchive.

#ifndef S5K4H7_OTP_LOT_LOT_ARCHIVE_H
#define S5K4H7_OTP_LOT_LOT_ARCHIVE_H

#include <functional>
#include <string>

namespace s5k4h7_otp {

// Whether `path` names an archive by its ending, in any case (.zip, .jar, .tar, .tar.gz, .tgz,
// .tar.xz, .txz, .tar.bz2, .tbz2, .tbz, .tar.zst, .tzst, .tar.lz, .tar.lzma, .7z).
bool is_archive(const std::string& path);
// Whether the file at `path` is an archive by its contents (libarchive's own detection), for a
// file named on the command line whatever its name.
bool holds_archive(const std::string& path);

// Streams the members of the archive at `path`, never unpacking it to disk: each regular member
// goes to `module` with its name ("ARCHIVE:path/inside") and its bytes (at most the input limit
// and one byte more, so that a larger one is refused as a file would be); a member that is a
// link, a device, an archive itself or a path leaving the archive (absolute, or through ..) goes
// to `refused` with why. Folders are passed over. Either callback returns false to stop. Returns
// false when stopped, or with `error` set when the archive itself cannot be read (then the
// members read so far were passed on).
// A member that a lot leaves out (left_out_kind) goes to `leftOut` with its kind.
bool read_archive(const std::string& path,
                  const std::function<bool(std::string name, std::string bytes)>& module,
                  const std::function<bool(std::string name, const std::string& why)>& refused,
                  const std::function<void(const char* kind)>& leftOut, std::string& error);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_ARCHIVE_H
