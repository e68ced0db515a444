// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The history of shipments: every lot recorded with its statistics and its modules' hashes, the
// modules seen in earlier lots, and control charts across lots. One schema and one set of
// statements for an SQLite file and a PostgreSQL server.

#ifndef S5K4H7_OTP_HISTORY_HISTORY_H
#define S5K4H7_OTP_HISTORY_HISTORY_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "history/database.h"

namespace s5k4h7_otp {

// The schema this tool writes; a history of a later one is refused with one line.
constexpr int kHistorySchema = 1;

// Where an image was seen first: the earlier lot's name and the file there.
struct SeenIn {
    std::string lot, file;
};

// Every module of a lot as it was judged, kept in a scratch file until the lot is recorded: a
// million modules cost no memory while they are judged.
class ModuleSpool {
  public:
    ModuleSpool();
    ~ModuleSpool();
    ModuleSpool(const ModuleSpool&) = delete;
    ModuleSpool& operator=(const ModuleSpool&) = delete;
    void add(const std::string& sha256, const std::string& file);
    // Each module in the lot's order; false if the spool could not be written or read.
    bool each(const std::function<bool(const std::string& sha256, const std::string& file)>& f);

  private:
    int fd_ = -1;
    bool failed_ = false;
    std::string buffer_;
};

// A history has two connections: one for the lookups of modules seen before, one that writes the
// lot. While a lot is judged each is used by a thread of its own (lookups, modules), and after it
// by the main one.
class History {
  public:
    // Opens (or makes) the history and checks that it can be read. On failure sets `error` to
    // one line.
    bool open(const std::string& where, std::string& error);
    // The recording of a lot begun, before any module is judged, in a transaction that holds
    // nothing until record() commits it: so that the modules go in while the lot is judged, and
    // a history that cannot be written costs no lot. Where another station's recording holds an
    // SQLite file's write lock, the modules wait in a scratch file instead, to go in at the end.
    bool begin_recording(const std::string& name, std::string& error);
    // The first earlier lot (and its file) of each of `sha256s` found in the history.
    bool seen(const std::vector<std::string>& sha256s, std::map<std::string, SeenIn>& found,
              std::string& error);
    // A judged module of the lot being recorded, in the lot's order. False, with error(), where
    // the history could not take it.
    bool add_module(const std::string& sha256, const std::string& file);
    const std::string& error() const { return error_; }
    // After the last module, on the same thread: the last of them written, the set's digest.
    bool finish_modules();
    // Records the lot whole or not at all, once finish_modules() has run: its summary document
    // `doc` (criteria, verdict, counts, each golden line's statistics) under `name`, with every
    // module added. A lot of the same name and the same set of images is refused unless `force`,
    // which replaces it.
    bool record(const nlohmann::json& doc, const std::string& name, bool force, std::string& error);
    // The id of the lot record() recorded last.
    std::int64_t recorded() const { return recorded_; }
    // The verdict of that lot, once its control charts are known (lot --spc).
    bool update_verdict(const nlohmann::json& verdict, std::string& error);
    // The lots, oldest first.
    bool lots(nlohmann::json& out, std::string& error);
    // The control charts of the lots' medians and spreads, per golden line and ratio, with
    // limits from the first `baseline` lots (every lot before the newest where not given).
    bool chart(std::optional<std::size_t> baseline, nlohmann::json& out, std::string& error);

  private:
    struct Module {
        std::int64_t key;
        std::size_t position;
        std::string sha256, file;  // cppcheck-suppress unusedStructMember
    };
    bool find_schema(bool& found, std::string& error);
    bool make_schema(std::string& error);
    // The parts of a recording, each inside its transaction.
    bool insert_placeholder(const std::string& name, std::string& error);
    bool update_lot(const nlohmann::json& doc, const std::string& name, const std::string& digest,
                    std::string& error);
    bool insert_line_stats(const nlohmann::json& doc, std::string& error);
    bool pend(const std::string& sha256, const std::string& file, std::string& error);
    bool insert_pending(std::string& error);
    std::string images_digest();
    bool insert_spooled(std::string& error);
    std::unique_ptr<Database> db_, reader_;
    std::string shownName_;               // "--history FILE", for messages
    std::string lotId_;                   // the lot being recorded, once its row is there
    std::unique_ptr<ModuleSpool> spool_;  // the modules, where they wait for the write lock
    std::vector<Module> pending_;         // the modules on their way into the history
    std::vector<std::array<std::uint8_t, 32>> images_;  // every module's image, for the digest
    std::size_t position_ = 0;
    std::string digest_;  // of the set of images, once every module is added
    std::string error_;
    std::int64_t recorded_ = 0;
};

// An individuals chart of `values` (in the lots' order) with the limits from the first
// `baseline` of them: the centre line their mean, sigma their average moving range over
// 1.128 (never below a raw ratio's step, 1/1023, over sqrt(12)), and for each point the Western
// Electric rules it completes (1: beyond 3 sigma; 2: two of three beyond 2 sigma on one side; 3:
// four of five beyond 1 sigma on one side; 4: eight in a row on one side of the centre). No limits
// (null) from fewer than two lots.
nlohmann::json individuals_chart(const std::vector<double>& values, std::size_t baseline);

// The rules that lot `lot` breaks as the newest point of each chart, one line each, with the
// figure and the limits.
std::vector<std::string> spc_reasons(const nlohmann::json& charts, std::int64_t lot);

// The chart as text lines, for `history --chart` and `lot --spc`.
void print_charts(const nlohmann::json& charts);
void print_lots(const nlohmann::json& lots);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_HISTORY_HISTORY_H
