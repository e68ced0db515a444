// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's side of the history: the modules an earlier lot holds, looked up as the rows come,
// and the lot recorded once it is judged.

#ifndef S5K4H7_OTP_LOT_LOT_SEEN_H
#define S5K4H7_OTP_LOT_LOT_SEEN_H

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "history/history.h"
#include "lot/lot_options.h"
#include "lot/lot_outputs.h"
#include "lot/lot_row.h"
#include "lot/lot_stage.h"

namespace s5k4h7_otp {

// The rows wait here in batches while the history is asked which of their images an earlier
// lot holds: one query a batch, not one a module, so that a server far away costs little. The
// lookups (and the rows' writing after them) and the modules' way into the history are each a
// stage of their own, on their own connection, while the main process takes the next rows.
class SeenLookup {
  public:
    static constexpr std::size_t kBatch = 512;
    static constexpr std::size_t kNamed = 20;
    SeenLookup(History* history, RowOutputs& rows);
    // False once a stage stopped: the run stops there.
    bool add(const RowText& text, const std::string& sameAs, const Row& row);
    // The last batch handed on where `more`, and the lookups ended (every row written); the
    // modules' stage is left to end, unless the run stops. False where a stage failed.
    bool finish(bool more);
    // The modules' stage ended; false where it failed.
    bool finish_writes();
    nlohmann::json json() const { return {{"modules", count_}, {"named", named_}}; }
    // Once finish() failed or finish_writes() returned: the stages are over.
    std::string error() const {
        return !error_.empty() || history_ == nullptr ? error_ : history_->error();
    }

  private:
    struct Waiting {
        RowText text;                      // cppcheck-suppress unusedStructMember
        std::string sameAs, sha256, file;  // cppcheck-suppress unusedStructMember
        bool recorded;                     // cppcheck-suppress unusedStructMember
    };
    // Rows to look up, then modules to record: filled by the main process, its rows' strings
    // kept from one use to the next.
    struct Batch {
        std::vector<Waiting> rows;
        std::size_t size = 0;  // cppcheck-suppress unusedStructMember
    };
    bool look_up(Batch& batch);      // on the lookups' thread
    bool write(const Batch& batch);  // on the writer's
    History* history_;
    RowOutputs& rows_;
    Batch batch_;
    static constexpr std::size_t kAnswers = 1u << 16;
    std::map<std::string, SeenIn> answers_;  // the images an earlier lot holds, met so far
    bool forgot_ = false;                    // some answers were let go
    std::size_t count_ = 0;
    nlohmann::json named_ = nlohmann::json::array();
    std::string error_;
    std::unique_ptr<Stage<Batch>> writes_, lookups_;  // the lookups hand on to the writes
};

// The lot's name in the history: --lot-name, else its inputs.
std::string lot_name(const LotOptions& options);

// The lot recorded whole, then with --spc its control charts, whose rules broken by this lot
// join its verdict; the charts go into the document for the report.
bool record_in_history(History& history, const LotOptions& options, nlohmann::json& doc,
                       std::string& error);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_SEEN_H
