// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The history's database: SQLite's C library for a file, libpq for a PostgreSQL server, each
// loaded when a run first opens a history, so that a lot without one maps neither into the
// workers it forks (as libarchive, lot_archive.cpp).

#include "history/database.h"

#ifdef OTP_WITH_HISTORY
#include <libpq-fe.h>
#include <sqlite3.h>
#endif

#include <time.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "input/text.h"
#include "loaded_library.h"
#include "output.h"

namespace s5k4h7_otp {
#ifdef OTP_WITH_HISTORY
namespace {

// The first line of a library's message, without its trailing blanks.
std::string first_line(const char* text) {
    // A null message becomes an empty string, since building a std::string from a null pointer is
    // undefined.
    std::string line = text != nullptr ? text : "";
    // Without a newline find returns npos, the largest size there is, so min keeps the whole line.
    line.resize(std::min(line.size(), line.find('\n')));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// ---- SQLite

struct Sqlite {
    // The types are taken from the header's own declarations, so a call through a pointer is
    // checked like a direct call, while the program itself needs no link to the library.
    // open_database looks at error before it uses any of the pointers.
    decltype(&::sqlite3_open_v2) open_v2 = nullptr;
    decltype(&::sqlite3_close_v2) close_v2 = nullptr;
    decltype(&::sqlite3_errmsg) errmsg = nullptr;
    decltype(&::sqlite3_config) config = nullptr;
    decltype(&::sqlite3_busy_handler) busy_handler = nullptr;
    decltype(&::sqlite3_extended_errcode) extended_errcode = nullptr;
    decltype(&::sqlite3_db_readonly) db_readonly = nullptr;
    decltype(&::sqlite3_prepare_v2) prepare_v2 = nullptr;
    decltype(&::sqlite3_bind_text) bind_text = nullptr;
    decltype(&::sqlite3_bind_null) bind_null = nullptr;
    decltype(&::sqlite3_bind_int64) bind_int64 = nullptr;
    decltype(&::sqlite3_step) step = nullptr;
    decltype(&::sqlite3_reset) reset = nullptr;
    decltype(&::sqlite3_finalize) finalize = nullptr;
    decltype(&::sqlite3_column_count) column_count = nullptr;
    decltype(&::sqlite3_column_text) column_text = nullptr;
    decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
    decltype(&::sqlite3_column_type) column_type = nullptr;
    std::string error;
};

// A local static is initialised once, even when several threads arrive together, so the library is
// loaded by the first caller and later calls only read the table. A failed load is kept as well:
// its message stays in error and is not retried.
const Sqlite& sqlite() {
    static const Sqlite loaded = [] {
        Sqlite l;
        void* handle = load_library(OTP_SQLITE_SONAME, l.error);
        if (handle == nullptr) return l;
// One name serves twice, as the member to fill and as the end of the symbol: OTP_RESOLVE(step)
// looks up sqlite3_step and stores it in l.step.
#define OTP_RESOLVE(name) resolve(handle, OTP_SQLITE_SONAME, "sqlite3_" #name, l.name, l.error)
        OTP_RESOLVE(open_v2);
        OTP_RESOLVE(close_v2);
        OTP_RESOLVE(errmsg);
        OTP_RESOLVE(config);
        OTP_RESOLVE(busy_handler);
        OTP_RESOLVE(extended_errcode);
        OTP_RESOLVE(db_readonly);
        OTP_RESOLVE(prepare_v2);
        OTP_RESOLVE(bind_text);
        OTP_RESOLVE(bind_null);
        OTP_RESOLVE(bind_int64);
        OTP_RESOLVE(step);
        OTP_RESOLVE(reset);
        OTP_RESOLVE(finalize);
        OTP_RESOLVE(column_count);
        OTP_RESOLVE(column_text);
        OTP_RESOLVE(column_bytes);
        OTP_RESOLVE(column_type);
        // Without its count of the memory it holds, which takes one lock for every allocation
        // of every connection: the lookups and the writes, each on its own thread, would
        // otherwise wait on each other (a check of 100,000 modules against 10,000,000 took
        // 1.74 s with it and 1.50 s without).
        if (l.error.empty()) (void)l.config(SQLITE_CONFIG_MEMSTATUS, 0);
#undef OTP_RESOLVE
        return l;
    }();
    return loaded;
}

// Several stations on one file: readers never wait for a writer; a writer waits for another
// station's recording, which may hold the write lock for as long as its lot is judged, up to ten
// minutes, and no longer than an interrupt.
int wait_a_little(void*, int count) {
    // 60,000 tries of 10 ms each make 600 seconds, the ten minutes named above, not counting the
    // time the tries themselves take.
    constexpr int kTries = 10 * 60 * 100;
    // SQLite passes the number of earlier calls for the same lock. Returning 0 ends the wait, and
    // the statement fails with SQLITE_BUSY; any other value makes SQLite try the lock again.
    if (g_interrupted || count >= kTries) return 0;
    // A signal cuts the sleep short, so an interrupt is noticed on the next call without waiting
    // out the tick.
    const timespec tick = {0, 10000000L};  // 10 ms
    (void)nanosleep(&tick, nullptr);
    return 1;
}

// A connection holds one busy handler, and setting it replaces the one before. begin_unless_busy
// relies on this to take the handler away and put it back.
void wait_when_busy(sqlite3* db) {
    (void)sqlite().busy_handler(db, wait_a_little, nullptr);
}

// Owns one SQLite connection. Statements are prepared, used and finalised within a single call, so
// none outlives the method that made it. Cells come back as text whatever the column's type, the
// same as from PostgresDatabase.
class SqliteDatabase : public Database {
  public:
    explicit SqliteDatabase(sqlite3* db) : db_(db) {}
    using Database::run;
    ~SqliteDatabase() override { (void)sqlite().close_v2(db_); }
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    bool run(const std::string& sql, const std::vector<Cell>& params,
             const std::function<void(const std::vector<Cell>&)>& row,
             std::string& error) override {
        sqlite3_stmt* statement = prepared(sql, error);
        // Each step runs only if the one before succeeded, and the one that fails has already set
        // error. Finalising a null statement does nothing, so the line after needs no test.
        const bool ok = statement != nullptr && bind(statement, params, error) &&
                        rows(statement, row, error);
        (void)sqlite().finalize(statement);
        return ok;
    }

    // Runs one statement for each value, bound to its first parameter. Preparing it once saves
    // parsing the SQL again for every lookup; with no values the statement is still prepared, so
    // wrong SQL is reported even then.
    bool run_each(const std::string& sql, const std::vector<std::int64_t>& values,
                  const std::function<void(const std::vector<Cell>&)>& row,
                  std::string& error) override {
        const Sqlite& s = sqlite();
        sqlite3_stmt* statement = prepared(sql, error);
        bool ok = statement != nullptr;
        for (std::size_t i = 0; ok && i < values.size(); ++i) {
            // error is filled before the reset that follows. That reset is needed on every round,
            // because SQLite refuses to bind to a statement that is still being stepped.
            ok = (s.bind_int64(statement, 1, values[i]) == SQLITE_OK || failed(error)) &&
                 rows(statement, row, error);
            (void)s.reset(statement);
        }
        (void)s.finalize(statement);
        return ok;
    }

    // Pulls rows from next until it returns false, and inserts them one at a time. It opens no
    // transaction: without one around the call, each row is committed by itself, and the rows
    // before a failure stay.
    bool insert_many(const std::string& table, const std::vector<std::string>& columns,
                     const std::function<bool(std::vector<std::string>&)>& next,
                     std::string& error) override {
        const Sqlite& s = sqlite();
        // For the columns a and b of table t this builds INSERT INTO t (a, b) VALUES (?, ?). Table
        // and column names go in as they are, so they have to be valid SQL names; only the values
        // are bound.
        std::string sql = "INSERT INTO " + table + " (", marks;
        for (const std::string& c : columns) {
            sql += (marks.empty() ? "" : ", ") + c;
            marks += marks.empty() ? "?" : ", ?";
        }
        sql += ") VALUES (" + marks + ")";
        sqlite3_stmt* statement = prepared(sql, error);
        if (statement == nullptr) return false;
        // One set of strings reused for all rows. next is expected to keep its size, as the
        // statement has exactly one mark for each column.
        std::vector<std::string> cells(columns.size());
        bool ok = true;
        while (ok && next(cells)) {
            // SQLITE_STATIC tells SQLite not to copy the text. That holds because the cells do not
            // change until the row has been stepped and the statement reset; only then does next
            // overwrite them.
            for (std::size_t i = 0; i < cells.size() && ok; ++i)
                ok = s.bind_text(statement, static_cast<int>(i + 1), cells[i].data(),
                                 static_cast<int>(cells[i].size()), SQLITE_STATIC) == SQLITE_OK;
            // An insert returns no rows, so anything but SQLITE_DONE is a failure.
            ok = ok && s.step(statement) == SQLITE_DONE;
            (void)s.reset(statement);
        }
        // Read before the statement is finalised, since a later call on the connection may replace
        // the message.
        if (!ok) (void)failed(error);
        (void)s.finalize(statement);
        return ok;
    }

    // IMMEDIATE takes the write lock now and not at the first write, so the wait for another
    // station happens here, before any work has been done inside the transaction.
    bool begin(std::string& error) override { return run("BEGIN IMMEDIATE", {}, error); }
    Begun begin_unless_busy(std::string& error) override {
        const Sqlite& s = sqlite();
        (void)s.busy_handler(db_, nullptr, nullptr);
        // With the handler taken away just above, a lock held by someone else makes this fail at
        // once.
        const bool begun = begin(error);
        // The low byte of an extended code is the primary code, so the variants of SQLITE_BUSY
        // count too: 261 & 0xff is 5. A database that can only be read is reported as failed, not
        // busy, since waiting would not help it.
        const bool busy = !begun && (s.extended_errcode(db_) & 0xff) == SQLITE_BUSY &&
                          s.db_readonly(db_, "main") == 0;
        // Put back whatever the outcome was, or later statements on this connection would no
        // longer wait. The error code has been read by then.
        wait_when_busy(db_);
        return begun ? Begun::kBegun : busy ? Begun::kBusy : Begun::kFailed;
    }
    bool postgresql() const override { return false; }

  private:
    // Returns null with error set when the SQL does not compile. The caller owns the statement and
    // has to finalise it.
    sqlite3_stmt* prepared(const std::string& sql, std::string& error) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite().prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
            return statement;
        (void)failed(error);
        return nullptr;
    }
    // Every row of a bound statement to `row`.
    bool rows(sqlite3_stmt* statement, const std::function<void(const std::vector<Cell>&)>& row,
              std::string& error) {
        const Sqlite& s = sqlite();
        std::vector<Cell> cells;
        int step = SQLITE_DONE;
        while ((step = s.step(statement)) == SQLITE_ROW) {
            if (!row) continue;
            // Every cell is emptied for each row, so a NULL does not show the value the previous
            // row had in that column.
            cells.assign(static_cast<std::size_t>(s.column_count(statement)), std::nullopt);
            for (std::size_t i = 0; i < cells.size(); ++i) {
                const int c = static_cast<int>(i);
                // The type has to be asked before the text: once column_text has converted a
                // value, its type is no longer defined.
                if (s.column_type(statement, c) == SQLITE_NULL) continue;
                // The text is fetched before its length, so that column_bytes counts the converted
                // text: the integer 42 gives two bytes. The pointer is good only until the next
                // step, hence the copy into the cell.
                const auto* text = reinterpret_cast<const char*>(s.column_text(statement, c));
                cells[i] =
                        std::string(text, static_cast<std::size_t>(s.column_bytes(statement, c)));
            }
            row(cells);
        }
        // The loop also ends on an error, such as a lock not obtained in time, and only
        // SQLITE_DONE means that all rows were seen.
        return step == SQLITE_DONE || failed(error);
    }
    bool bind(sqlite3_stmt* statement, const std::vector<Cell>& params, std::string& error) {
        const Sqlite& s = sqlite();
        for (std::size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers its parameters from 1, the vector from 0.
            const int at = static_cast<int>(i + 1);
            // An empty Cell is bound as NULL, while an empty string stays an empty string.
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on
            // how long params lives.
            const int status =
                    params[i] ? s.bind_text(statement, at, params[i]->data(),
                                            static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                              : s.bind_null(statement, at);
            if (status != SQLITE_OK) return failed(error);
        }
        return true;
    }
    // Returns false in every case, so that callers can write a check as "status is good, or
    // failed(error)" and pass the result straight on.
    bool failed(std::string& error) {
        error = first_line(sqlite().errmsg(db_));
        return false;
    }
    // Owned: closed by the destructor, which is why the class cannot be copied.
    sqlite3* db_;
};

// ---- PostgreSQL

struct Libpq {
    // Built like the table for SQLite: types from the header, addresses looked up at run time, and
    // error tested by open_database before any pointer is used.
    decltype(&::PQconnectdb) connectdb = nullptr;
    decltype(&::PQstatus) status = nullptr;
    decltype(&::PQerrorMessage) errorMessage = nullptr;
    decltype(&::PQfinish) finish = nullptr;
    decltype(&::PQexecParams) execParams = nullptr;
    decltype(&::PQexec) exec = nullptr;
    decltype(&::PQresultStatus) resultStatus = nullptr;
    decltype(&::PQresultErrorMessage) resultErrorMessage = nullptr;
    decltype(&::PQntuples) ntuples = nullptr;
    decltype(&::PQnfields) nfields = nullptr;
    decltype(&::PQgetisnull) getisnull = nullptr;
    decltype(&::PQgetvalue) getvalue = nullptr;
    decltype(&::PQgetlength) getlength = nullptr;
    decltype(&::PQclear) clear = nullptr;
    decltype(&::PQputCopyData) putCopyData = nullptr;
    decltype(&::PQputCopyEnd) putCopyEnd = nullptr;
    decltype(&::PQgetResult) getResult = nullptr;
    std::string error;
};

// Loaded on the first call only, which open_database makes for a server URL alone; a history in a
// file does not bring libpq in.
const Libpq& libpq() {
    static const Libpq loaded = [] {
        Libpq l;
        void* handle = load_library(OTP_LIBPQ_SONAME, l.error);
        if (handle == nullptr) return l;
// The member names are libpq's own without their prefix: OTP_RESOLVE(clear) looks up PQclear.
#define OTP_RESOLVE(name) resolve(handle, OTP_LIBPQ_SONAME, "PQ" #name, l.name, l.error)
        OTP_RESOLVE(connectdb);
        OTP_RESOLVE(status);
        OTP_RESOLVE(errorMessage);
        OTP_RESOLVE(finish);
        OTP_RESOLVE(execParams);
        OTP_RESOLVE(exec);
        OTP_RESOLVE(resultStatus);
        OTP_RESOLVE(resultErrorMessage);
        OTP_RESOLVE(ntuples);
        OTP_RESOLVE(nfields);
        OTP_RESOLVE(getisnull);
        OTP_RESOLVE(getvalue);
        OTP_RESOLVE(getlength);
        OTP_RESOLVE(clear);
        OTP_RESOLVE(putCopyData);
        OTP_RESOLVE(putCopyEnd);
        OTP_RESOLVE(getResult);
#undef OTP_RESOLVE
        return l;
    }();
    return loaded;
}

// One field of COPY's text format: its backslash, tab, newline and carriage return escaped.
void append_copy_field(std::string& out, const std::string& text) {
    for (const char c : text) {
        // A bare tab would end the field and a bare newline the row. Doubling the backslash also
        // keeps a text of backslash and N from being read as COPY's mark for NULL; each field sent
        // this way arrives as text.
        if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
            out += '\\';
            out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
        } else {
            out += c;
        }
    }
}

// Owns one server connection and serves the same interface as SqliteDatabase. It defines no
// run_each, so it uses the one of Database.
class PostgresDatabase : public Database {
  public:
    explicit PostgresDatabase(PGconn* connection) : connection_(connection) {}
    using Database::run;
    ~PostgresDatabase() override { libpq().finish(connection_); }
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    bool run(const std::string& sql, const std::vector<Cell>& params,
             const std::function<void(const std::vector<Cell>&)>& row,
             std::string& error) override {
        const Libpq& p = libpq();
        // '?' to $1, $2, ...: the statements here have no '?' of their own.
        std::string text;
        int n = 0;
        // Turns "a = ? AND b = ?" into "a = $1 AND b = $2". The marks are numbered from left to
        // right, in the order of params.
        for (const char c : sql) text += c == '?' ? "$" + std::to_string(++n) : std::string(1, c);
        std::vector<const char*> values;
        // A null pointer is how libpq is told NULL. The other pointers lead into params, which
        // outlives the call, so nothing is copied.
        std::transform(params.begin(), params.end(), std::back_inserter(values),
                       [](const Cell& c) { return c ? c->c_str() : nullptr; });
        // The null arguments leave the types to the server and mark all values as text; the final
        // 0 asks for the results as text too. The call returns when the whole result has arrived,
        // so all rows are in memory before the first callback.
        PGresult* result = p.execParams(connection_, text.c_str(), static_cast<int>(values.size()),
                                        nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = p.resultStatus(result);
        // The first status is for statements that return no rows, the second for queries,
        // including those that found nothing.
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) error = first_line(p.resultErrorMessage(result));
        if (ok && row) {
            std::vector<Cell> cells(static_cast<std::size_t>(p.nfields(result)));
            for (int r = 0; r < p.ntuples(result); ++r) {
                for (std::size_t i = 0; i < cells.size(); ++i) {
                    const int c = static_cast<int>(i);
                    cells[i] =
                            p.getisnull(result, r, c) != 0
                                    ? Cell()
                                    : Cell(std::string(
                                              p.getvalue(result, r, c),
                                              static_cast<std::size_t>(p.getlength(result, r, c))));
                }
                row(cells);
            }
        }
        // The result belongs to this method and is freed on success and failure alike; the cells
        // have their own copies by now.
        p.clear(result);
        return ok;
    }

    // Uses COPY, which sends all rows in one stream and not in a statement each. It is a single
    // statement to the server, so a failure leaves none of its rows, unlike the row-by-row insert
    // for SQLite.
    bool insert_many(const std::string& table, const std::vector<std::string>& columns,
                     const std::function<bool(std::vector<std::string>&)>& next,
                     std::string& error) override {
        const Libpq& p = libpq();
        std::string sql = "COPY " + table + " (";
        for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
        sql += ") FROM STDIN";
        PGresult* result = p.exec(connection_, sql.c_str());
        // The server has to answer that it is ready for data. Any other status, such as an unknown
        // table, ends here, before next is called for the first time.
        const bool copying = p.resultStatus(result) == PGRES_COPY_IN;
        if (!copying) error = first_line(p.resultErrorMessage(result));
        p.clear(result);
        if (!copying) return false;
        std::vector<std::string> cells(columns.size());
        std::string chunk;
        bool ok = true;
        while (ok && next(cells)) {
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i) chunk += '\t';
                append_copy_field(chunk, cells[i]);
            }
            chunk += '\n';
            // Rows are gathered and sent in pieces of about 64 KiB, which saves a call for each
            // row. The test comes after a full row, so a piece can be somewhat larger but ends at
            // a row's end.
            if (chunk.size() >= (1u << 16)) {
                ok = p.putCopyData(connection_, chunk.data(), static_cast<int>(chunk.size())) == 1;
                chunk.clear();
            }
        }
        if (ok && !chunk.empty())
            ok = p.putCopyData(connection_, chunk.data(), static_cast<int>(chunk.size())) == 1;
        // Ended with an error where a row could not be sent: the server discards the copy.
        if (p.putCopyEnd(connection_, ok ? nullptr : "the copy was cut short") != 1) ok = false;
        // The server checks the rows on its own time, so a bad value or a broken constraint may
        // show up only here. The results have to be read until null, or the connection takes no
        // further command.
        while ((result = p.getResult(connection_)) != nullptr) {
            if (p.resultStatus(result) != PGRES_COMMAND_OK) {
                // Keeps the first message only. When sending had already failed, the server's
                // answer would merely repeat the text passed to putCopyEnd, so the connection's
                // own message is used below.
                if (ok) error = first_line(p.resultErrorMessage(result));
                ok = false;
            }
            p.clear(result);
        }
        if (!ok && error.empty()) error = first_line(p.errorMessage(connection_));
        return ok;
    }

    // A plain BEGIN does not wait for other writers here, so begin_unless_busy has no busy case to
    // report for a server.
    bool begin(std::string& error) override { return run("BEGIN", {}, error); }
    Begun begin_unless_busy(std::string& error) override {
        return begin(error) ? Begun::kBegun : Begun::kFailed;
    }
    bool postgresql() const override { return true; }

  private:
    PGconn* connection_;
};

// The URL as a message may show it: a password in it is never printed.
std::string shown(const std::string& where) {
    const std::size_t scheme = where.find("://");
    const std::size_t at = where.find('@');
    // A file path normally ends here, as does a URL without a user part: there is nothing to cut
    // out.
    if (scheme == std::string::npos || at == std::string::npos) return printable(where, 200);
    // The search starts after the scheme, or it would stop at the scheme's own colon.
    const std::size_t colon = where.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return printable(where, 200);
    return printable(where.substr(0, colon + 1) + "***" + where.substr(at), 200);
}

}  // namespace
#endif

bool is_database_url(const std::string& where) {
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix. Everything else is taken as the path of an SQLite file.
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

#ifndef OTP_WITH_HISTORY
// The same function for a build without the two libraries: it refuses each history with a message,
// so callers need no condition of their own.
std::unique_ptr<Database> open_database(const std::string& where, std::string& error) {
    error = "--history " + printable(where, 200) +
            ": this build has no history (it was built without SQLite's and libpq's headers)";
    return nullptr;
}
#else

// Returns an open database or null with error set, each message starting with the option and the
// place as shown() allows it to be printed. Whatever was opened is closed again on every way out
// that fails.
std::unique_ptr<Database> open_database(const std::string& where, std::string& error) {
    const std::string name = "--history " + shown(where);
    if (is_database_url(where)) {
        const Libpq& p = libpq();
        if (!p.error.empty()) {
            error = name + ": " + p.error + " (Debian's libpq5)";
            return nullptr;
        }
        // libpq returns an object even for a failed connection, since the reason is kept in it. It
        // has to be read from there first and then released; only a lack of memory gives null.
        PGconn* connection = p.connectdb(where.c_str());
        if (connection == nullptr || p.status(connection) != CONNECTION_OK) {
            error = name + ": " +
                    first_line(connection != nullptr ? p.errorMessage(connection) : "no memory");
            if (connection != nullptr) p.finish(connection);
            return nullptr;
        }
        // From here the object owns the connection, so the return below closes it without a call
        // to finish.
        auto db = std::make_unique<PostgresDatabase>(connection);
        // Its notices (a table that is already there) are not the tool's to print.
        if (!db->run("SET client_min_messages = warning", {}, error)) {
            error = name + ": " + error;
            return nullptr;
        }
        return db;
    }
    const Sqlite& s = sqlite();
    if (!s.error.empty()) {
        error = name + ": " + s.error + " (Debian's libsqlite3-0)";
        return nullptr;
    }
    sqlite3* handle = nullptr;
    // A file that does not exist is created. One that may not be written is opened for reading
    // only, and SQLite reports no error for it here; begin_unless_busy asks for that case.
    const int status =
            s.open_v2(where.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (status != SQLITE_OK) {
        error = name + ": " + (handle != nullptr ? first_line(s.errmsg(handle)) : "cannot open");
        // SQLite usually hands out a handle even when opening fails, to carry the message, and it
        // has to be closed all the same.
        if (handle != nullptr) (void)s.close_v2(handle);
        return nullptr;
    }
    auto db = std::make_unique<SqliteDatabase>(handle);
    // Set before the first statement, because switching the journal to WAL can itself meet a lock
    // held by another station.
    wait_when_busy(handle);
    // A history of millions of modules: read through the page cache by mmap, as much of the
    // file as this SQLite maps (asked for more, it maps its most), and a cache of 128 MiB instead
    // of 2 MiB; WAL's own durability for each commit.
    if (!db->run("PRAGMA journal_mode = WAL", {}, error) ||
        !db->run("PRAGMA synchronous = NORMAL", {}, error) ||
        !db->run("PRAGMA cache_size = -131072", {}, error) ||
        !db->run("PRAGMA mmap_size = 1099511627776", {}, error)) {
        error = name + ": " + error;
        return nullptr;
    }
    return db;
}

#endif

}  // namespace s5k4h7_otp
