// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's side of the history: the modules an earlier lot holds, looked up as the rows come,
// and the lot recorded once it is judged.

#ifndef S5K4H7_OTP_LOT_LOT_SEEN_H
#define S5K4H7_OTP_LOT_LOT_SEEN_H

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "history/history.h"
#include "lot/lot_options.h"
#include "lot/lot_outputs.h"
#include "lot/lot_row.h"

namespace s5k4h7_otp {

// The rows wait here in batches while the history is asked which of their images an earlier
// lot holds: one query a batch, not one a module, so that a server far away costs little.
class SeenLookup {
  public:
    static constexpr std::size_t kBatch = 512;
    static constexpr std::size_t kNamed = 20;
    SeenLookup(History* history, RowOutputs& rows) : history_(history), rows_(rows) {}
    bool add(const RowText& text, const std::string& sameAs, const Row& row) {
        waiting_.push_back({text, sameAs, row.sha256, row.file});
        return waiting_.size() < kBatch || flush();
    }
    bool flush() {
        std::vector<std::string> hashes;
        for (const Waiting& w : waiting_)
            if (w.sha256.size() == 64) hashes.push_back(w.sha256);
        std::map<std::string, SeenIn> found;
        if (!hashes.empty() && !history_->seen(hashes, found, error_)) return false;
        bool ok = true;
        for (const Waiting& w : waiting_) {
            const auto it = found.find(w.sha256);
            std::string seenIn;
            if (it != found.end()) {
                seenIn = it->second.lot + " (" + it->second.file + ")";
                if (count_++ < kNamed)
                    named_.push_back({{"file", utf8_text(w.file)},
                                      {"lot", utf8_text(it->second.lot)},
                                      {"earlier_file", utf8_text(it->second.file)}});
            }
            ok = ok && rows_.add(w.text, w.sameAs, seenIn);
        }
        waiting_.clear();
        return ok;
    }
    nlohmann::json json() const { return {{"modules", count_}, {"named", named_}}; }
    const std::string& error() const { return error_; }

  private:
    struct Waiting {
        RowText text;                      // cppcheck-suppress unusedStructMember
        std::string sameAs, sha256, file;  // cppcheck-suppress unusedStructMember
    };
    History* history_;
    RowOutputs& rows_;
    std::vector<Waiting> waiting_;
    std::size_t count_ = 0;
    nlohmann::json named_ = nlohmann::json::array();
    std::string error_;
};

// The lot's name in the history: --lot-name, else its inputs.
std::string lot_name(const LotOptions& options);

// The lot recorded whole, then with --spc its control charts, whose rules broken by this lot
// join its verdict; the charts go into the document for the report.
bool record_in_history(History& history, const LotOptions& options, ModuleSpool& spool,
                       nlohmann::json& doc, std::string& error);

}  // namespace s5k4h7_otp

#endif  // S5K4H7_OTP_LOT_LOT_SEEN_H
