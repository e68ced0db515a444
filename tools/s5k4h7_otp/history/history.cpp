// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The history of shipments: every lot recorded with its statistics and its modules' hashes, the
// modules seen in earlier lots, and control charts across lots.

#include "history/history.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "input/text.h"
#include "lot/lot_judge.h"
#include "output.h"
#include "tool.h"

namespace s5k4h7_otp {
namespace {

// The index of a module's image: the first 64 bits of its SHA-256, as the signed integer both
// databases keep in a BIGINT.
std::int64_t key_of(const std::string& sha256) {
    // Sixteen hex digits shift in four bits at a time, the first digit ending highest. Text
    // shorter than 16 digits gives a smaller number rather than a read past its end.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 16 && i < sha256.size(); ++i)
        v = v << 4 | static_cast<std::uint64_t>(hex_value(sha256[i]));
    // The bits are copied, not converted, so a hash that starts with sixteen f digits becomes -1.
    // About half of the keys are negative, and sorting them here as signed integers agrees with
    // the order of a BIGINT index.
    std::int64_t key = 0;
    std::memcpy(&key, &v, sizeof key);
    return key;
}

std::string golden_of(const nlohmann::json& line) {
    // This text is the `golden` column by which chart() groups its series, so a change in its form
    // would split a line's history in two. All three members must be there as strings.
    return line["golden_rg"].get<std::string>() + "/" + line["golden_bg"].get<std::string>() + "/" +
           line["golden_grgb"].get<std::string>();
}

Cell number_cell(const nlohmann::json& v) {
    // Null and a member that is not a number become SQL's NULL, which chart() later leaves out
    // instead of plotting as zero.
    if (!v.is_number()) return std::nullopt;
    // Seventeen significant digits bring a double back bit for bit: 0.1 is written as
    // 0.10000000000000001. The longest such text, with sign, point and a three-digit exponent, is
    // 24 characters.
    char text[40];
    (void)std::snprintf(text, sizeof text, "%.17g", v.get<double>());
    return std::string(text);
}

std::int64_t integer_of(const Cell& c) {
    // NULL gives 0 just as the text "0" does, so a caller that must tell them apart looks at the
    // cell first, as find_schema() does.
    return c ? std::strtoll(c->c_str(), nullptr, 10) : 0;
}

std::string text_of(const nlohmann::json& doc, const char* key) {
    // A missing key and a value that is no string both give empty text, so the column bound to it
    // gets '' and not NULL.
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> number_of(const Cell& c) {
    // Unlike integer_of(), this keeps NULL apart from zero, for a lot whose statistic could not be
    // given.
    if (!c) return std::nullopt;
    return std::strtod(c->c_str(), nullptr);
}

// These names are the keys looked up in a line's statistics and capability, and also the text
// stored in the `ratio` column.
const char* const kRatios[] = {"unit_rg", "unit_bg", "unit_grgb"};

}  // namespace

// ---- the history

bool History::find_schema(bool& exists, std::string& error) {
    const bool pg = db_->postgresql();
    exists = false;
    // to_regclass gives NULL for an unknown table instead of an error, which matters inside
    // make_schema()'s transaction: PostgreSQL refuses every further statement there after one has
    // failed.
    if (!db_->run(
                pg ? "SELECT to_regclass('history_schema') IS NOT NULL"
                   : "SELECT count(*) > 0 FROM sqlite_master WHERE name = 'history_schema'",
                {},
                [&exists](const std::vector<Cell>& r) {
                    // PostgreSQL writes a true boolean as "t", SQLite as "1".
                    exists = r[0] && (*r[0] == "t" || *r[0] == "1");
                },
                error))
        return false;
    if (exists) {
        // max() over an empty table still returns one row, holding NULL, so the version stays
        // unset and the check below is passed over.
        std::optional<int> version;
        if (!db_->run(
                    "SELECT max(version) FROM history_schema", {},
                    [&version](const std::vector<Cell>& r) {
                        if (r[0]) version = static_cast<int>(integer_of(r[0]));
                    },
                    error))
            return false;
        // Just a newer schema is refused. An equal or lower number passes, so raising
        // kHistorySchema needs its own handling of the older tables.
        if (version && *version > kHistorySchema) {
            error = "a history of schema version " + std::to_string(*version) +
                    ", which this tool (version " + kVersion + ", schema " +
                    std::to_string(kHistorySchema) + ") cannot read: use a newer s5k4h7-otp";
            return false;
        }
    }
    return true;
}

bool History::make_schema(std::string& error) {
    const bool pg = db_->postgresql();
    // Two stations that find no schema must not both make one.
    if (pg && !db_->run("SELECT pg_advisory_xact_lock(5347470)", {}, error)) return false;
    // The second look is the one that counts: between open()'s look and this transaction another
    // station may have made the tables. Whoever waited for the lock finds them here and leaves
    // them alone. The advisory lock ends with the transaction.
    bool exists = false;
    if (!find_schema(exists, error)) return false;
    if (exists) return true;
    // Both forms let the database choose the id, on which insert_placeholder() relies: it names no
    // id and reads the chosen one back.
    const std::string id = pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    // The statements run in order inside the transaction that open() began. Both databases can
    // roll back a CREATE TABLE, so a failure halfway leaves no partial schema behind.
    for (const std::string& sql :
         {std::string("CREATE TABLE history_schema (version INTEGER NOT NULL)"),
          "CREATE TABLE lots (id " + id +
                  ", name TEXT NOT NULL, recorded TEXT NOT NULL, tool_version TEXT NOT NULL, "
                  "library_sha256 TEXT, criteria TEXT NOT NULL, result TEXT NOT NULL, verdict "
                  "TEXT NOT NULL, summary TEXT NOT NULL, modules BIGINT NOT NULL, filled BIGINT "
                  "NOT NULL, images TEXT NOT NULL)",
          std::string("CREATE UNIQUE INDEX lots_name_images ON lots (name, images)"),
          std::string("CREATE TABLE line_stats (lot_id BIGINT NOT NULL, golden TEXT NOT NULL, "
                      "ratio TEXT NOT NULL, count BIGINT NOT NULL, median DOUBLE PRECISION, mad "
                      "DOUBLE PRECISION, mean DOUBLE PRECISION, sd DOUBLE PRECISION, cp DOUBLE "
                      "PRECISION, cpk DOUBLE PRECISION)"),
          std::string("CREATE INDEX line_stats_lot ON line_stats (lot_id)"),
          std::string("CREATE TABLE modules (lot_id BIGINT NOT NULL, position BIGINT NOT NULL, "
                      "hash BIGINT NOT NULL, sha256 TEXT NOT NULL, file TEXT NOT NULL)"),
          std::string("CREATE INDEX modules_hash ON modules (hash, lot_id, position)"),
          "INSERT INTO history_schema (version) VALUES (" + std::to_string(kHistorySchema) + ")"})
        if (!db_->run(sql, {}, error)) return false;  // cppcheck-suppress useStlAlgorithm
    return true;
}

bool History::open(const std::string& where, std::string& error) {
    // Two connections are opened in all: db_ writes and may hold a transaction open for the whole
    // lot, while reader_ answers seen() in the meantime.
    db_ = open_database(where, error);
    if (!db_) return false;
    // A server's URL can carry a password, so messages show "(server)" in its place; a path is
    // shown in printable form.
    shownName_ = "--history " +
                 (is_database_url(where) ? std::string("(server)") : printable(where, 200));
    bool began = false;
    // Rolls back only where a transaction is open, and puts the history's name and the failed step
    // before the database's own message. rollback() drops its own error, so the first cause is the
    // one reported.
    const auto failed = [&](const char* doing) {
        if (began) db_->rollback();
        error = shownName_ + ": " + doing + ": " + error;
        return false;
    };
    // A schema that is there is only read: another station may hold the write lock for as long
    // as its lot is judged.
    bool exists = false;
    if (!find_schema(exists, error)) return failed("its schema");
    if (!exists) {
        // `began` becomes true before the tables are made, so that a failure in make_schema() or
        // commit() is rolled back; a failed begin leaves it false.
        if (!(began = db_->begin(error))) return failed("cannot be written");
        if (!make_schema(error)) return failed("its schema");
        if (!db_->commit(error)) return failed("cannot be written");
        began = false;
    }
    // Opened after the commit, when the tables are there for it. Being a connection of its own, it
    // does not see what db_ has yet to commit, so a lot's modules are not reported as seen in that
    // same lot.
    reader_ = open_database(where, error);
    if (!reader_) return false;
    // A trial read, so that a file or server whose tables cannot be read is reported at the start
    // and not in the middle of a lot.
    if (!reader_->run("SELECT count(*) FROM lots", {}, error)) return failed("cannot be read");
    return true;
}

bool History::begin_recording(const std::string& name, std::string& error) {
    // On success there are two states: a transaction open with the lot's row in it, or a spool and
    // no transaction. In both, record() must follow to finish the lot.
    switch (db_->begin_unless_busy(error)) {
        case Database::Begun::kBegun:
            if (insert_placeholder(name, error)) return true;
            db_->rollback();
            break;
        case Database::Begun::kBusy:
            // No transaction and no lot id exist yet. That spool_ is set is what add_module(),
            // finish_modules() and record() go by to take the other path.
            spool_ = std::make_unique<ModuleSpool>();
            return true;
        case Database::Begun::kFailed:
            break;
    }
    error = shownName_ + ": cannot be written: " + error;
    return false;
}

// The lot's row, there from the start so that its modules can name it; what it says is written
// once the lot is judged. Its `images` is unique until then: the index on (name, images) holds
// every finished lot, and two stations may begin the same name at once.
bool History::insert_placeholder(const std::string& name, std::string& error) {
    std::random_device random;
    // The process id alone would not do, as stations on two machines can have the same one; the
    // random numbers set them apart.
    const std::string unique = "recording " + std::to_string(getpid()) + " " +
                               std::to_string(random()) + std::to_string(random());
    std::optional<std::string> made;
    if (!db_->run(
                "INSERT INTO lots (name, recorded, tool_version, criteria, result, verdict, "
                "summary, modules, filled, images) VALUES (?, '', ?, '', '', '', '', 0, 0, ?) "
                "RETURNING id",
                {name, std::string(kVersion), unique},
                [&made](const std::vector<Cell>& r) { made = r[0]; }, error))
        return false;
    if (!made) {
        error = "no id for the lot";
        return false;
    }
    // Kept as text, since it is bound as a cell for every module and statistics row; record()
    // turns it into a number once the lot is committed.
    lotId_ = *made;
    return true;
}

bool History::seen(const std::vector<std::string>& sha256s, std::map<std::string, SeenIn>& found,
                   std::string& error) {
    // The result is a map by full hash: a module that no earlier lot holds simply has no entry in
    // `found`.
    std::vector<std::int64_t> keys(sha256s.size());
    std::transform(sha256s.begin(), sha256s.end(), keys.begin(), key_of);
    std::sort(keys.begin(), keys.end());  // the index walked in its order, each key once
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // A key's first module of another image (64 bits alike) matches no module asked for.
    const auto take = [&found](const std::vector<Cell>& r) {
        // An entry already in `found` is left as it is, so one map can be filled over several
        // calls.
        if (r[0]) found.emplace(*r[0], SeenIn{r[1].value_or(""), r[2].value_or("")});
    };
    // For each key only its first module (the first lot's first file), found through the index
    // on (hash, lot_id, position): an image a thousand lots hold (a blank module) costs one row,
    // not a thousand. A server is asked once for the whole batch, a file once for each key.
    bool ok = false;
    if (reader_->postgresql()) {
        // The keys become one array literal: 5 and -3 give "{-3,5}", the comma being added once
        // the list is longer than its opening brace. No keys give "{}", which unnest turns into no
        // rows.
        std::string list = "{";
        for (const std::int64_t k : keys) list += (list.size() > 1 ? "," : "") + std::to_string(k);
        ok = reader_->run(
                "SELECT x.sha256, x.name, x.file FROM unnest(?::bigint[]) AS k(h) CROSS "
                "JOIN LATERAL (SELECT m.sha256, l.name, m.file FROM modules m JOIN lots "
                "l ON l.id = m.lot_id WHERE m.hash = k.h ORDER BY m.lot_id, m.position "
                "LIMIT 1) x",
                {list + "}"}, take, error);
    } else {
        // The inner SELECT finds the rowid of the key's first module and the outer one reads that
        // row with its lot's name. An unknown key gives NULL inside, which equals no rowid, so no
        // row comes back.
        ok = reader_->run_each(
                "SELECT m.sha256, l.name, m.file FROM modules m JOIN lots l ON l.id "
                "= m.lot_id WHERE m.rowid = (SELECT rowid FROM modules WHERE hash = "
                "? ORDER BY lot_id, position LIMIT 1)",
                keys, take, error);
    }
    if (!ok) error = "--history: " + error;
    return ok;
}

bool History::add_module(const std::string& sha256, const std::string& file) {
    // The image is kept for the digest on both paths, spooled or not. `sha256` must have 64 hex
    // digits, as indexes 0 to 63 are read; a first pair "a7" gives 10 * 16 + 7 = 167.
    std::array<std::uint8_t, 32>& b = images_.emplace_back();
    for (std::size_t i = 0; i < 32; ++i)
        b[i] = static_cast<std::uint8_t>(hex_value(sha256[2 * i]) * 16 +
                                         hex_value(sha256[2 * i + 1]));
    // A spooled module gets its position later, when insert_spooled() passes it to pend().
    if (spool_) {
        spool_->add(sha256, file);
        return true;
    }
    if (pend(sha256, file, error_)) return true;
    error_ = "--history: " + error_;
    return false;
}

bool History::pend(const std::string& sha256, const std::string& file, std::string& error) {
    // 8192 modules: the one that fills the batch sends it, and a smaller rest waits for a direct
    // call of insert_pending().
    constexpr std::size_t kInsertBatch = 1u << 13;
    // The position is given here, before the batch is sorted by key, so the order in which the
    // modules came survives in the table.
    pending_.push_back({key_of(sha256), position_++, sha256, file});
    return pending_.size() < kInsertBatch || insert_pending(error);
}

// The pending modules in the order of the hash index they go into: one pass over its pages a
// batch, not a page touched at random for every module.
bool History::insert_pending(std::string& error) {
    // Nothing pending is a success: a lot of exactly 8192 modules has an empty rest at its end.
    if (pending_.empty()) return true;
    std::sort(pending_.begin(), pending_.end(),
              [](const Module& a, const Module& b) { return a.key < b.key; });
    std::size_t i = 0;
    const bool ok = db_->insert_many(
            "modules", {"lot_id", "position", "hash", "sha256", "file"},
            [&](std::vector<std::string>& cells) {
                // Returning false ends the rows. The cells are assigned by index, so insert_many()
                // must hand over a vector with one cell for each of the five columns, and their
                // order must match the list above.
                if (i == pending_.size()) return false;
                cells[0] = lotId_;
                cells[1] = std::to_string(pending_[i].position);
                cells[2] = std::to_string(pending_[i].key);
                cells[3] = pending_[i].sha256;
                cells[4] = utf8_text(pending_[i].file);
                ++i;
                return true;
            },
            error);
    // Emptied after a failure too, so a batch that failed is not sent again.
    pending_.clear();
    return ok;
}

bool History::finish_modules() {
    // To be called after the last module and before record(), which compares and stores the digest
    // made here. A direct recording sends its last partial batch now; a spooled one leaves its
    // rows in the scratch file until record().
    if (!spool_ && !insert_pending(error_)) {
        error_ = "--history: " + error_;
        return false;
    }
    digest_ = images_digest();
    return true;
}

// The modules that waited in the scratch file for another station's recording to end.
bool History::insert_spooled(std::string& error) {
    // Two flags keep two failures apart: `ok` is false where an insert failed and has already set
    // `error`, which must not be overwritten; `read` is false where the reading failed or stopped.
    bool ok = true;
    const bool read = spool_->each([&](const std::string& h, const std::string& f) {
        // pend() writes full batches as the reading goes on, so the whole lot need not be held as
        // rows in memory; the last partial batch is sent after the loop.
        ok = pend(h, f, error);
        return ok && !g_interrupted;
    });
    if (ok && !read)
        error = g_interrupted ? "interrupted"
                              : "the lot's modules could not be read back from TMPDIR";
    return ok && read && insert_pending(error);
}

// The set of the lot's images, whatever their order or repeats, as the digest that names it:
// the hashes as 32 bytes each, which sort as their hex does, in a tenth of the time of strings.
std::string History::images_digest() {
    // Images A, B, A and images B, A both come down to A, B, and so to the digest of the same 64
    // bytes. Without the sort, the same modules read in another order would count as a different
    // lot.
    std::sort(images_.begin(), images_.end());
    images_.erase(std::unique(images_.begin(), images_.end()), images_.end());
    std::vector<std::uint8_t> joined;
    joined.reserve(images_.size() * 32);
    for (const auto& b : images_) joined.insert(joined.end(), b.begin(), b.end());
    return sha256_of(joined);
}

bool History::record(const nlohmann::json& doc, const std::string& name, bool force,
                     std::string& error) {
    const auto failed = [&](const std::string& why) {
        // Undoes everything since the transaction began, the lot's first row and its modules
        // included. `why` is often `error` itself, which works because the new text is complete
        // before it is assigned.
        db_->rollback();
        error = "--history: " + why + "; the history is as it was";
        return false;
    };
    // Where the modules waited for another station, the write lock is waited for now.
    if (spool_ &&
        (!db_->begin(error) || !insert_placeholder(name, error) || !insert_spooled(error)))
        return failed(error);
    const std::string& digest = digest_;
    // The lot's own row is already in the table but cannot match, as its `images` is not yet a
    // digest. The unique index allows at most one other row.
    std::optional<std::string> earlier, earlierWhen;
    if (!db_->run(
                "SELECT id, recorded FROM lots WHERE name = ? AND images = ?", {name, digest},
                [&](const std::vector<Cell>& r) {
                    earlier = r[0];
                    earlierWhen = r[1];
                },
                error))
        return failed(error);
    // position_ counts the modules with their repeats, the spooled ones included by now, while the
    // comparison was on the set of distinct images.
    if (earlier && !force)
        return failed("the lot '" + printable(name, 200) + "' with these " +
                      std::to_string(position_) + " modules is already recorded (lot " + *earlier +
                      ", " + earlierWhen.value_or("") + "): --force replaces it");
    // The old lot goes first, because the unique index would refuse the update below while both
    // rows had the same name and digest. The tables declare no foreign keys, so nothing is deleted
    // by cascade and each table needs its own DELETE.
    if (earlier)
        for (const char* sql :
             {"DELETE FROM modules WHERE lot_id = ?", "DELETE FROM line_stats WHERE lot_id = ?",
              "DELETE FROM lots WHERE id = ?"})
            if (!db_->run(sql, {*earlier}, error))  // cppcheck-suppress useStlAlgorithm
                return failed(error);
    // The commit comes last, so other connections see the old lot replaced by the complete new one
    // in a single step.
    if (!update_lot(doc, name, digest, error) || !insert_line_stats(doc, error) ||
        !db_->commit(error))
        return failed(error);
    // Set only after the commit: update_verdict() uses this id to find the row.
    recorded_ = integer_of(lotId_);
    return true;
}

bool History::update_lot(const nlohmann::json& doc, const std::string& name,
                         const std::string& digest, std::string& error) {
    // A copy, so that the caller's document keeps the member removed from the stored summary.
    nlohmann::json summary = doc;
    summary.erase("every_outlier");
    // This turns the placeholder into the finished lot, its unique text replaced by the digest.
    // The replace handler puts U+FFFD for bytes that are not UTF-8, where dump() would otherwise
    // throw.
    return db_->run(
            "UPDATE lots SET name = ?, recorded = ?, tool_version = ?, library_sha256 = ?, "
            "criteria = ?, result = ?, verdict = ?, summary = ?, modules = ?, filled = ?, "
            "images = ? WHERE id = ?",
            {name, text_of(doc, "date"), std::string(kVersion), text_of(doc, "library_sha256"),
             json_text(doc["criteria"]), doc["verdict"]["result"].get<std::string>(),
             json_text(doc["verdict"]),
             summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
             std::to_string(doc["modules"].get<std::size_t>()),
             std::to_string(doc["verdicts"]["filled"].get<std::size_t>()), digest, lotId_},
            error);
}

bool History::insert_line_stats(const nlohmann::json& doc, std::string& error) {
    for (const nlohmann::json& line : doc["golden_ratios"]) {
        // A line without statistics gets no rows, so the lot is absent from that line's charts.
        // Two lines with statistics make six rows, one for each ratio.
        if (!line.contains("statistics")) continue;
        for (const char* ratio : kRatios) {
            const nlohmann::json& st = line["statistics"][ratio];
            // Capability is optional: without it `cap` is null, and the is_object() tests below
            // store NULL for cp and cpk rather than index into a null value.
            const nlohmann::json cap =
                    line.contains("capability") ? line["capability"][ratio] : nlohmann::json();
            if (!db_->run(
                        "INSERT INTO line_stats (lot_id, golden, ratio, count, median, mad, "
                        "mean, sd, cp, cpk) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {lotId_, golden_of(line), std::string(ratio),
                         std::to_string(st["count"].get<std::size_t>()), number_cell(st["median"]),
                         number_cell(st["mad"]), number_cell(st["mean"]), number_cell(st["sd"]),
                         number_cell(cap.is_object() ? cap["cp"] : nlohmann::json()),
                         number_cell(cap.is_object() ? cap["cpk"] : nlohmann::json())},
                        error))
                return false;
        }
    }
    return true;
}

bool History::update_verdict(const nlohmann::json& verdict, std::string& error) {
    // Needs a record() that succeeded, for its id. The `result` and `verdict` columns change; the
    // `summary` column keeps the verdict it was recorded with.
    if (db_->run("UPDATE lots SET result = ?, verdict = ? WHERE id = ?",
                 {verdict["result"].get<std::string>(), json_text(verdict),
                  std::to_string(recorded_)},
                 error))
        return true;
    error = "--history: " + error;
    return false;
}

bool History::lots(nlohmann::json& out, std::string& error) {
    out = nlohmann::json::array();
    if (!db_->run(
                "SELECT id, name, recorded, modules, filled, result, verdict FROM lots ORDER "
                "BY id",
                {},
                [&out](const std::vector<Cell>& r) {
                    // The parse is told not to throw: text that is not JSON gives a discarded
                    // value, which is no object, and the lot is listed with an empty list of
                    // reasons.
                    const nlohmann::json verdict =
                            nlohmann::json::parse(r[6].value_or("{}"), nullptr, false);
                    out.push_back({{"id", integer_of(r[0])},
                                   {"name", r[1].value_or("")},
                                   {"recorded", r[2].value_or("")},
                                   {"modules", integer_of(r[3])},
                                   {"filled", integer_of(r[4])},
                                   {"result", r[5].value_or("")},
                                   {"reasons", verdict.is_object() ? verdict["reasons"]
                                                                   : nlohmann::json::array()}});
                },
                error)) {
        error = "--history: " + error;
        return false;
    }
    return true;
}

bool History::chart(std::optional<std::size_t> baseline, nlohmann::json& out, std::string& error) {
    struct Point {
        std::int64_t lot;
        std::string name;
        std::optional<double> median, mad;
    };
    // One series for each pair of golden and ratio, sorted by that pair. Within a series the
    // points keep the query's order by lot id, lowest first.
    std::map<std::pair<std::string, std::string>, std::vector<Point>> series;
    // Counts every lot, also those without statistics, so it can be larger than the number of
    // points in a chart.
    std::size_t lotCount = 0;
    if (!db_->run(
                "SELECT count(*) FROM lots", {},
                [&lotCount](const std::vector<Cell>& r) {
                    lotCount = static_cast<std::size_t>(integer_of(r[0]));
                },
                error) ||
        !db_->run(
                "SELECT s.golden, s.ratio, l.id, l.name, s.median, s.mad FROM line_stats s "
                "JOIN lots l ON l.id = s.lot_id ORDER BY l.id",
                {},
                [&series](const std::vector<Cell>& r) {
                    series[{r[0].value_or(""), r[1].value_or("")}].push_back(
                            {integer_of(r[2]), r[3].value_or(""), number_of(r[4]),
                             number_of(r[5])});
                },
                error)) {
        error = "--history: " + error;
        return false;
    }
    out = {{"lots", lotCount}, {"charts", nlohmann::json::array()}};
    for (const auto& [key, points] : series) {
        // The three lists grow together: the same index means the same lot in each.
        std::vector<double> medians, mads;
        nlohmann::json charted = nlohmann::json::array();
        for (const Point& p : points) {
            // A lot without a median or a mad is left out of both charts, since dropping it from
            // one would shift that list against the names.
            if (!p.median || !p.mad) continue;
            medians.push_back(*p.median);
            mads.push_back(*p.mad);
            charted.push_back({{"id", p.lot}, {"name", p.name}});
        }
        // Beyond avoiding an empty chart, this keeps the size() - 1 below from wrapping round at
        // zero.
        if (medians.empty()) continue;
        // With six points and no baseline given, the base is 5, which leaves out the latest lot; a
        // baseline of 10 is cut to 6. A single point without a baseline gives 0, which
        // individuals_chart() has to accept.
        const std::size_t base = std::min(baseline.value_or(medians.size() - 1), medians.size());
        out["charts"].push_back({{"golden", key.first},
                                 {"ratio", key.second},
                                 {"baseline", base},
                                 {"lots", charted},
                                 {"median", individuals_chart(medians, base)},
                                 {"spread", individuals_chart(mads, base)}});
    }
    return true;
}

}  // namespace s5k4h7_otp
