// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// A lot's side of the history: modules seen before, and the recording.

#include "lot/lot_seen.h"

#include <optional>

#include "lot/lot_criteria.h"
#include "output.h"

namespace s5k4h7_otp {

std::string lot_name(const LotOptions& options) {
    if (!options.lotName.empty()) return options.lotName;
    std::string name;
    for (const std::string& p : options.paths) name += (name.empty() ? "" : " ") + p;
    return name;
}

bool record_in_history(History& history, const LotOptions& options, ModuleSpool& spool,
                       nlohmann::json& doc, std::string& error) {
    if (!history.record(doc, lot_name(options), spool, options.force, error)) return false;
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
