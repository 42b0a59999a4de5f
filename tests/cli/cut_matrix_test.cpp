// A fixed subset of the power-cut matrix of make cut-matrix: a few cuts of
// each of these paths, one of them cut again inside the run after it, come
// out whole once they are run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "cut/cut_matrix.h"

namespace {

TEST(CutMatrix, EveryCutOfTheseWritesIsMadeWholeByARunAgain) {
    const char* const subset[] = {"raw file at an offset", "raw file at an unaligned offset", "autoload set",
                                  "dual to single", "family-5 image with a 24-byte AUTOLOAD",
                                  "family-6 image at its header slot", "full single image over an older one",
                                  "single to dual, first copy at the header slot"};
    for (const cut::Path& path : cut::paths()) {
        const char* name = path.name;
        if (std::none_of(std::begin(subset), std::end(subset), [&](const char* s) { return std::strcmp(s, name) == 0; }))
            continue;
        SCOPED_TRACE(name);
        const cut::Row row = cut::measure(path, cut::Sweep{3, 2, 6, 1, 1});
        EXPECT_GT(row.commands, 0u);
        EXPECT_GE(row.cuts, 5);
        EXPECT_EQ(row.reruns_ok, row.cuts);
        EXPECT_EQ(row.equal, row.cuts);
        EXPECT_EQ(row.bytes_lost, 0u);
        for (const std::string& failure : row.failures) ADD_FAILURE() << failure;
    }
}

}  // namespace
