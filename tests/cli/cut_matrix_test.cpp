// A fixed subset of the power-cut matrix of make cut-matrix: paths whose
// data is all in the files the command reads, or in sectors the journal
// carries, come out of every cut whole once they are run again.
#include <gtest/gtest.h>

#include <cstring>

#include "cut/cut_matrix.h"

namespace {

TEST(CutMatrix, EveryCutOfTheseWritesIsMadeWholeByARunAgain) {
    for (const cut::Path& path : cut::paths()) {
        const char* name = path.name;
        if (std::strcmp(name, "raw file at an offset") != 0 && std::strcmp(name, "autoload set") != 0 &&
            std::strcmp(name, "dual to single") != 0)
            continue;
        SCOPED_TRACE(name);
        const cut::Row row = cut::measure(path, 3, 6);
        EXPECT_GT(row.commands, 0u);
        EXPECT_GE(row.cuts, 5);
        EXPECT_EQ(row.reruns_ok, row.cuts);
        EXPECT_EQ(row.equal, row.cuts);
        EXPECT_EQ(row.bytes_lost, 0u);
        for (const std::string& failure : row.failures) ADD_FAILURE() << failure;
    }
}

}  // namespace
