// Replacing bytes of a file by renaming an updated copy over it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/own_file.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(OwnFile, ReplacesBytesKeepingModeAndNothingElse) {
    std::string pattern = (fs::temp_directory_path() / "ksflash-own-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::path dir = pattern, file = dir / "prog";
    // Larger than one copy piece, so the patch crosses a piece boundary.
    std::string original(40000, 'a');
    for (size_t i = 0; i < original.size(); ++i) original[i] = char('a' + i % 26);
    std::ofstream(file, std::ios::binary) << original;
    ASSERT_EQ(chmod(file.c_str(), 0750), 0);

    ASSERT_EQ(replace_file_bytes(file.c_str(), 16380, "XYZ12345", 8), 0);
    std::string expected = original;
    expected.replace(16380, 8, "XYZ12345");
    EXPECT_EQ(contents(file), expected);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);

    // Bytes beyond the end are refused and change nothing.
    EXPECT_EQ(replace_file_bytes(file.c_str(), 39996, "12345", 5), -1);
    EXPECT_EQ(replace_file_bytes((dir / "missing").c_str(), 0, "1", 1), -1);
    EXPECT_EQ(contents(file), expected);

    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary copy left behind";
    fs::remove_all(dir);
}

TEST(OwnFile, PathOfTheRunningProgram) {
    EXPECT_TRUE(fs::equivalent(own_file_path("ignored"), "/proc/self/exe"));
}

}  // namespace

// The names the program chooses itself: a link is a link whatever it leads
// to, a new file is made only where nothing is, and a file written again
// in place is never one with a second name (a hard link to a file of
// someone else's).
TEST(OwnFile, OwnNamesAreNeverFollowedOrWrittenThrough) {
    std::string pattern = (fs::temp_directory_path() / "ksflash-own-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern, victim = dir / "victim";
    std::ofstream(victim, std::ios::binary) << "not yours";
    fs::create_symlink(victim, dir / "to-file");
    fs::create_symlink(dir / "none", dir / "to-nothing");
    fs::create_hard_link(victim, dir / "hard");
    fs::create_directory(dir / "folder");

    EXPECT_EQ(own_file_kind((dir / "to-file").c_str()), FILE_LINK);
    EXPECT_EQ(own_file_kind((dir / "to-nothing").c_str()), FILE_LINK);
    EXPECT_EQ(own_file_kind((dir / "folder").c_str()), FILE_OTHER);
    EXPECT_EQ(own_file_kind((dir / "absent").c_str()), FILE_ABSENT);
    for (const char* name : {"to-file", "to-nothing", "folder", "hard"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(create_own_file((dir / name).c_str(), "wb"), nullptr);
        EXPECT_EQ(open_own_file((dir / name).c_str(), true), nullptr);
        EXPECT_EQ(rewrite_own_file((dir / name).c_str()), nullptr);
    }
    EXPECT_EQ(open_own_file((dir / "to-file").c_str()), nullptr);
    EXPECT_FALSE(fs::exists(dir / "none"));
    EXPECT_EQ(contents(victim), "not yours");

    FILE* made = create_own_file((dir / "mine").c_str(), "wb");
    ASSERT_NE(made, nullptr);
    fputs("first", made);
    fclose(made);
    FILE* again = rewrite_own_file((dir / "mine").c_str());
    ASSERT_NE(again, nullptr);
    fputs("2nd", again);
    fclose(again);
    EXPECT_EQ(contents(dir / "mine"), "2nd");
    fs::remove_all(dir);
}
