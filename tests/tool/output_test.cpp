// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// An output is put in place whole, or not at all, and is held by one run at a time: a second
// run on the same output is refused while the first holds it, and nothing is left behind.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "output.h"
#include "tool_run.h"

namespace {

using tool_run::dir_entries;
using tool_run::read_file;

// The fixture's folder holds the rows of an earlier run, which a commit replaces.
class Output : public tool_run::Tool {
  protected:
    void SetUp() override {
        Tool::SetUp();
        tool_run::write_file(rows_path(), "the earlier run's rows\n");
    }
    std::string rows_path() const { return path("rows.csv"); }
};

// Rows of a few megabytes, different from each other, written as the lot writes them.
std::string rows(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += "module-" + std::to_string(i) + ".bin,filled,,0," + std::string(180, 'x') + "\n";
    return text;
}

TEST_F(Output, WhatIsWrittenIsPutInPlaceWholeAtTheCommit) {
    s5k4h7_otp::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.open(rows_path(), error)) << error;
    std::string all;
    for (int part = 0; part < 3; ++part) {
        const std::string text = rows(part * 20000, 20000);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out.get()), text.size());
        all += text;
        out.start_writeback();
        EXPECT_EQ(read_file(rows_path()), "the earlier run's rows\n") << "nothing replaced yet";
    }
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(read_file(rows_path()), all);
    EXPECT_EQ(dir_entries(dir_).size(), 1u) << "no temporary or lock file left";
}

TEST_F(Output, ADiscardKeepsTheEarlierFile) {
    {
        s5k4h7_otp::OutputFile out;
        std::string error;
        ASSERT_TRUE(out.open(rows_path(), error)) << error;
        const std::string text = rows(0, 30000);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out.get()), text.size());
        out.discard();
    }
    EXPECT_EQ(read_file(rows_path()), "the earlier run's rows\n");
    EXPECT_EQ(dir_entries(dir_).size(), 1u);
}

TEST_F(Output, ASecondWriterIsRefusedWhileTheFirstHoldsTheOutput) {
    s5k4h7_otp::OutputFile first, second, third;
    std::string error;
    ASSERT_TRUE(first.open(rows_path(), error)) << error;
    EXPECT_FALSE(second.open(rows_path(), error));
    EXPECT_EQ(error, rows_path() + ": another run is writing it; not written");
    std::fputs("the first run's rows\n", first.get());
    ASSERT_TRUE(first.commit(error)) << error;
    EXPECT_TRUE(third.open(rows_path(), error)) << "free again once committed: " << error;
    third.discard();
    EXPECT_EQ(read_file(rows_path()), "the first run's rows\n");
    EXPECT_EQ(dir_entries(dir_).size(), 1u);
}

}  // namespace
