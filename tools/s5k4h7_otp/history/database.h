// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The history's database: an SQLite file or a PostgreSQL server, through one small interface, so
// that the history runs the same statements on both.

#ifndef S5K4H7_OTP_HISTORY_DATABASE_H
#define S5K4H7_OTP_HISTORY_DATABASE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace s5k4h7_otp {

using Cell = std::optional<std::string>;  // a value as text; no value is SQL's NULL

class Database {
  public:
    virtual ~Database() = default;
    // Runs `sql` with its '?' placeholders bound to `params`, each row's cells handed to `row`
    // (none for a statement that returns no rows). On failure sets `error` to one line.
    virtual bool run(const std::string& sql, const std::vector<Cell>& params,
                     const std::function<void(const std::vector<Cell>&)>& row,
                     std::string& error) = 0;
    bool run(const std::string& sql, const std::vector<Cell>& params, std::string& error) {
        return run(sql, params, nullptr, error);
    }
    // Runs `sql`, whose one '?' is an integer, once for each of `values`, every row to `row`.
    virtual bool run_each(const std::string& sql, const std::vector<std::int64_t>& values,
                          const std::function<void(const std::vector<Cell>&)>& row,
                          std::string& error) {
        for (const std::int64_t v : values)
            if (!run(sql, {std::to_string(v)}, row, error)) return false;
        return true;
    }
    // Many rows into `table`: `next` fills the cells of the next row and returns false after the
    // last. SQLite re-binds one prepared statement, PostgreSQL streams them with COPY.
    virtual bool insert_many(const std::string& table, const std::vector<std::string>& columns,
                             const std::function<bool(std::vector<std::string>&)>& next,
                             std::string& error) = 0;
    // A write transaction: SQLite takes its write lock at once (waiting for another writer up
    // to its busy timeout), PostgreSQL begins one.
    virtual bool begin(std::string& error) = 0;
    // A write transaction only if one begins without waiting: kBusy where SQLite's write lock
    // is another station's (the file itself writable), so that a lot need not wait for another
    // station's lot to start its own. PostgreSQL never waits for one.
    enum class Begun { kBegun, kBusy, kFailed };
    virtual Begun begin_unless_busy(std::string& error) = 0;
    bool commit(std::string& error) { return run("COMMIT", {}, error); }
    void rollback() {
        std::string ignored;
        (void)run("ROLLBACK", {}, ignored);
    }
    // The parts of a statement that the two dialects write differently.
    virtual bool postgresql() const = 0;
};

// A `postgresql://` (or `postgres://`) URL opens a connection to that server; anything else is
// the path of an SQLite file, made when it is not there. The libraries are loaded here, on the
// first history of a run. On failure sets `error` to one line naming `where`.
std::unique_ptr<Database> open_database(const std::string& where, std::string& error);

// Whether `where` names a server rather than a file.
bool is_database_url(const std::string& where);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_HISTORY_DATABASE_H
