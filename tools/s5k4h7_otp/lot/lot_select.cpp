// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Which files of a lot are its modules, by shell patterns (fnmatch, the C library's own).

#include "lot/lot_select.h"

#include <fnmatch.h>

#include "input/input.h"

namespace s5k4h7_otp {

// Decides file by file whether a path inside a lot is judged: takes() tries the rules in the order
// add() stored them, and the last match wins. It also counts each rule's matches, so unmatched()
// means something only once the paths have gone through takes().
const char* Selection::kLeftOut = "files that --include or --exclude leave out";

void Selection::add(bool include, std::string pattern) {
    anyInclude_ = anyInclude_ || include;
    rules_.push_back({include, std::move(pattern)});
}

bool Selection::takes(std::string_view inside) {
    const std::string path(inside);
    const std::size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // With --exclude rules alone a file starts as taken; one --include anywhere in the list makes
    // it start as refused.
    bool taken = !anyInclude_;
    for (Rule& rule : rules_) {
        const bool whole = rule.pattern.find('/') != std::string::npos;
        if (fnmatch(rule.pattern.c_str(), whole ? path.c_str() : last.c_str(),
                    whole ? FNM_PATHNAME : 0) != 0)
            continue;
        ++rule.matched;
        taken = rule.include;
    }
    return taken;
}

std::vector<std::string> Selection::unmatched() const {
    std::vector<std::string> out;
    for (const Rule& rule : rules_)
        if (rule.matched == 0)
            out.push_back(std::string(rule.include ? "--include '" : "--exclude '") +
                          printable(rule.pattern, 200) + "'");
    return out;
}

}  // namespace s5k4h7_otp
