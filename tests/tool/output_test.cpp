// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// An output made durable on a thread of its own while the run goes on must still be put in
// place whole, or not at all, and leave no thread behind: the main process forks workers while
// that thread lives, and an interrupt must stay the main thread's.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "output.h"
#include "tool_run.h"

namespace {

using tool_run::dir_entries;
using tool_run::read_file;

// The fixture's folder holds the rows of an earlier run, which a commit replaces.
class Settling : public tool_run::Tool {
  protected:
    void SetUp() override {
        Tool::SetUp();
        tool_run::write_file(rows_path(), "the earlier run's rows\n");
    }
    std::string rows_path() const { return path("rows.csv"); }
};

std::vector<std::string> threads() {
    return dir_entries("/proc/self/task");
}

// A thread's blocked signals, from its status ("SigBlk:" in hex).
unsigned long long blocked_signals(const std::string& tid) {
    std::istringstream status(read_file("/proc/self/task/" + tid + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// Rows of a few megabytes, different from each other, written as the lot writes them.
std::string rows(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += "module-" + std::to_string(i) + ".bin,filled,,0," + std::string(180, 'x') + "\n";
    return text;
}

TEST_F(Settling, WhatIsSettledMeanwhileIsPutInPlaceWhole) {
    const std::vector<std::string> before = threads();
    s5k4h7_otp::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open(rows_path(), error)) << error;
    std::string all;
    for (int part = 0; part < 3; ++part) {
        const std::string text = rows(part * 20000, 20000);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out.get()), text.size());
        all += text;
        out.settle_in_background();
        ASSERT_EQ(threads().size(), before.size() + 1) << "one thread of the file's own";
        for (const std::string& tid : threads()) {
            if (std::find(before.begin(), before.end(), tid) != before.end()) continue;
            const unsigned long long mask = blocked_signals(tid);
            EXPECT_TRUE(mask & (1ull << (SIGINT - 1))) << "an interrupt must reach the main thread";
            EXPECT_TRUE(mask & (1ull << (SIGTERM - 1)));
        }
        EXPECT_EQ(read_file(rows_path()), "the earlier run's rows\n") << "nothing replaced yet";
    }
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(threads().size(), before.size()) << "the thread ends with the commit";
    EXPECT_EQ(read_file(rows_path()), all);
    EXPECT_EQ(dir_entries(dir_).size(), 1u) << "no temporary file left";
}

TEST_F(Settling, ADiscardWhileSettlingKeepsTheEarlierFile) {
    const std::vector<std::string> before = threads();
    {
        s5k4h7_otp::OutputFile out;
        std::string error;
        ASSERT_TRUE(out.open(rows_path(), error)) << error;
        const std::string text = rows(0, 30000);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out.get()), text.size());
        out.settle_in_background();
        out.settle_in_background();  // asked again while the first may still run
        out.discard();
        EXPECT_EQ(threads().size(), before.size());
    }
    EXPECT_EQ(read_file(rows_path()), "the earlier run's rows\n");
    EXPECT_EQ(dir_entries(dir_).size(), 1u);
}

}  // namespace
