// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The walk of a lot's inputs, and how a walked entry is known.

#ifndef S5K4H7_OTP_LOT_LOT_WALK_H
#define S5K4H7_OTP_LOT_LOT_WALK_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output.h"

namespace s5k4h7_otp {

// A walked entry: its path, and what the folder says of it.
struct Entry {
    const std::string& path;
    ino_t ino;           // 0 when not known without a stat
    unsigned char type;  // DT_*
    std::size_t inside;  // where its path inside the lot starts: after the folder given
};

// Every entry under a lot's inputs, in the order the lot judges them: a file as given, a folder
// walked recursively in byte order of the names (hidden entries left out, symbolic links to
// folders not followed). A path that does not exist, or a folder that cannot be opened, is an
// entry too, with its errno, to be reported as unreadable. Listed once, so that the outputs are
// checked against every input before any module is judged and no folder is read twice.
class Listing {
  public:
    void add(const std::string& path);

    // Calls `each` with every entry in order, the errno as its second argument; `each` returns
    // false to stop. Returns false when it was stopped.
    bool each(const std::function<bool(const Entry&, int)>& each) const;
    std::size_t size() const { return items_.size(); }  // the entries each() gives
    // What the walk left out, by kind (left_out_kind), in the order of the kinds' names.
    const std::map<std::string, std::size_t>& left_out() const { return leftOut_; }
    // The same for only the entries that may be one of `inos` (those whose inode the folder did
    // not give, links among them, included): the others cost no path.
    bool each_that_may_be(const std::vector<ino_t>& inos,
                          const std::function<bool(const Entry&, int)>& each) const;

  private:
    static constexpr std::uint32_t kNoFolder = ~0u;
    struct Item {
        std::size_t offset;  // of the name in names_
        ino_t ino;
        std::uint32_t folder;  // into folders_, whose path the name follows; or kNoFolder
        std::uint32_t length;
        int error;
        std::uint32_t root;  // the length of the folder given, which the path inside leaves out
        unsigned char type;
    };
    bool walk(const std::vector<ino_t>* inos,  // null: every entry
              const std::function<bool(const Entry&, int)>& each) const;
    void add_folder(const std::string& path, ino_t ino, std::size_t root);
    void add_item(std::uint32_t folder, std::string_view name, ino_t ino, unsigned char type,
                  int error, std::size_t root = 0);

    // Each folder's path once, and the names back to back in the walk's order: a million
    // entries cost no million blocks, nor a million copies of their folder's path.
    std::vector<std::string> folders_;
    std::string names_;
    std::vector<Item> items_;
    std::map<std::string, std::size_t> leftOut_;
};

// What a lot leaves out of a folder and of an archive alike, by a name in the lot (a member's
// path inside its archive, or an entry's name in its folder): the files that operating systems
// and archivers put beside shipments, the tool's own manifest, and hidden entries. Null for a
// name that is judged. Each kind is counted in one line at the end.
const char* left_out_kind(std::string_view path);

// What an earlier run of this tool wrote, known by its contents: a CSV or JSON lines of rows,
// or a picture ("rows of a lot", "a picture"), or null. Only files named like one are opened.
const char* own_output_kind(const std::string& path);

// Whether a walked entry is the file an existing output is, by the inode number the folder gave
// first, so that only a likely match costs a stat. A link is followed.
bool entry_is(const Entry& e, const FileIdentity& id);

// An output of the lot as an error line names it ("--csv PATH"), and what it is on disk.
struct NamedOutput {
    std::string shown;
    FileIdentity id;
};

// The outputs, `outputs` being pairs of an option and its path ("" or "-": none). Two outputs on
// one file (a dangling link names the file it would create), or an output that is one of the
// earlier lots compared with, are refused before anything is listed or judged, `error` naming
// both.
bool distinct_outputs(const std::vector<std::pair<const char*, std::string>>& outputs,
                      const std::vector<std::string>& against, std::vector<NamedOutput>& known,
                      std::string& error);

// No output may be one of the lot's inputs (listed, through a link or a hard link): refused
// before any module is judged, `error` naming both, so that nothing is lost. An earlier run's
// own output among the inputs is not refused: its identity goes to `leftOut`, and the lot leaves
// it out.
bool outputs_clear_of_inputs(const std::vector<NamedOutput>& known, const Listing& listing,
                             std::vector<FileIdentity>& leftOut, std::string& error);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_WALK_H
