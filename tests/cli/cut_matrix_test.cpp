// A fixed subset of the power-cut matrix of make cut-matrix: a few cuts of
// each of these paths, one of them cut again inside the run after it, come
// out whole once they are run again.
#include "cut/cut_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace {

// One case per path, so that the paths run side by side.
class CutMatrix : public ::testing::TestWithParam<const char*> {};

TEST_P(CutMatrix, EveryCutOfThisWriteIsMadeWholeByARunAgain) {
    const char* name = GetParam();
    const auto& paths = cut::paths();
    const auto path =
        std::find_if(paths.begin(), paths.end(), [&](const cut::Path& p) { return std::strcmp(p.name, name) == 0; });
    ASSERT_NE(path, paths.end()) << "no path " << name;
    const cut::Row row = cut::measure(*path, cut::Sweep{3, 2, 6, 1, 1});
    EXPECT_GT(row.commands, 0u);
    EXPECT_GE(row.cuts, 5);
    EXPECT_EQ(row.reruns_ok, row.cuts);
    EXPECT_EQ(row.equal, row.cuts);
    EXPECT_EQ(row.bytes_lost, 0u);
    for (const std::string& failure : row.failures) ADD_FAILURE() << failure;
}

INSTANTIATE_TEST_SUITE_P(Subset, CutMatrix,
                         ::testing::Values("raw file at an offset", "raw file at an unaligned offset", "autoload set",
                                           "loader patch",
                                           "dual to single", "family-5 image with a 24-byte AUTOLOAD",
                                           "family-6 image at its header slot", "full single image over an older one",
                                           "single to dual, first copy at the header slot",
                                           "raw file over a whole chip", "raw file over whole blocks"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c != '\0'; ++c)
                                 name += std::isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

}  // namespace
