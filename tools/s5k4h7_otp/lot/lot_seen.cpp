// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's side of the history: modules seen before, and the recording.

#include "lot/lot_seen.h"

#include <optional>

#include "lot/lot_criteria.h"
#include "output.h"

namespace s5k4h7_otp {

SeenLookup::SeenLookup(History* history, RowOutputs& rows) : history_(history), rows_(rows) {
    if (history_ == nullptr) return;
    // After the last module, the rest of the modules' work, while the main process concludes.
    writes_ =
            std::make_unique<Stage<Batch>>([this](const Batch& batch) { return write(batch); },
                                           nullptr, [this] { return history_->finish_modules(); });
    lookups_ = std::make_unique<Stage<Batch>>([this](Batch& batch) { return look_up(batch); },
                                              writes_.get());
}

bool SeenLookup::add(const RowText& text, const std::string& sameAs, const Row& row) {
    if (batch_.size == batch_.rows.size()) batch_.rows.emplace_back();
    Waiting& w = batch_.rows[batch_.size++];
    w.text = text;
    w.sameAs = sameAs;
    w.sha256 = row.sha256;
    w.file = row.file;
    w.recorded = row.verdict != Verdict::kUnreadable && row.sha256.size() == 64;
    if (batch_.size < kBatch) return true;
    const bool ok = lookups_->push(std::move(batch_));
    batch_ = writes_->spare();
    batch_.size = 0;
    return ok;
}

bool SeenLookup::finish(bool more) {
    if (more && batch_.size > 0) more = lookups_->push(std::move(batch_));
    const bool looked = lookups_->finish();
    if (more && looked) {
        writes_->close();
        return true;
    }
    (void)writes_->finish();
    return false;
}

bool SeenLookup::finish_writes() {
    return writes_->finish();
}

bool SeenLookup::write(const Batch& batch) {
    for (std::size_t i = 0; i < batch.size; ++i)
        if (batch.rows[i].recorded &&
            !history_->add_module(batch.rows[i].sha256, batch.rows[i].file))
            return false;
    return true;
}

// An image met before in this lot has its answer already: only the first module of each is asked
// for, so that a lot's thousand blank modules cost one lookup, and a server never reads through
// the index entries of the modules this lot has begun to write.
bool SeenLookup::look_up(Batch& batch) {
    const auto rows = batch.rows.begin(), end = rows + static_cast<std::ptrdiff_t>(batch.size);
    std::vector<std::string> hashes;
    for (auto w = rows; w != end; ++w)
        if (w->sha256.size() == 64 && (w->sameAs.empty() || forgot_) &&
            answers_.count(w->sha256) == 0)
            hashes.push_back(w->sha256);
    if (!hashes.empty() && !history_->seen(hashes, answers_, error_)) return false;
    for (auto at = rows; at != end; ++at) {
        const Waiting& w = *at;
        const auto it = answers_.find(w.sha256);
        std::string seenIn;
        if (it != answers_.end()) {
            seenIn = it->second.lot + " (" + it->second.file + ")";
            if (count_++ < kNamed)
                named_.push_back({{"file", utf8_text(w.file)},
                                  {"lot", utf8_text(it->second.lot)},
                                  {"earlier_file", utf8_text(it->second.file)}});
        }
        if (!rows_.add(w.text, w.sameAs, seenIn)) return false;
    }
    // A lot shipped again holds as many answers as modules: past kAnswers they are let go, and
    // a repeated image is asked for again.
    if (answers_.size() > kAnswers) {
        answers_.clear();
        forgot_ = true;
    }
    return true;
}

std::string lot_name(const LotOptions& options) {
    if (!options.lotName.empty()) return options.lotName;
    std::string name;
    for (const std::string& p : options.paths) name += (name.empty() ? "" : " ") + p;
    return name;
}

bool record_in_history(History& history, const LotOptions& options, nlohmann::json& doc,
                       std::string& error) {
    if (!history.record(doc, lot_name(options), options.force, error)) return false;
    nlohmann::json charts;
    if (!history.chart(
                options.baselineGiven ? std::optional<std::size_t>(options.baseline) : std::nullopt,
                charts, error))
        return false;
    doc["history"] = {{"lot_id", history.recorded()}, {"charts", charts["charts"]}};
    if (!options.spc) return true;
    const std::vector<std::string> reasons = spc_reasons(charts, history.recorded());
    for (const std::string& r : reasons)
        doc["verdict"]["reasons"].push_back({{"criterion", "spc"}, {"text", r}});
    if (!reasons.empty()) doc["verdict"]["result"] = "FAIL";
    return history.update_verdict(doc["verdict"], error);
}

}  // namespace s5k4h7_otp
