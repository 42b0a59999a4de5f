// The image streams of an armed copy: the image behind the program's own
// bytes must look like a file of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/globals.h"
#include "base/image_stream.h"
#include "shell/self_flash.h"

namespace {

namespace fs = std::filesystem;

class SelfFlashStreams : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "ksflash-sfx-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
        g_ModeFlags = 0;
        self_flash_base = 0;
    }
    void TearDown() override {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path previous_, dir_;
};

TEST_F(SelfFlashStreams, ImageBehindTheProgramLooksLikeAFile) {
    const std::string program(300, 'P'), image = "0123456789abcdefghij";
    std::ofstream("copy.exe", std::ios::binary) << program << image;
    char own[] = "copy.exe";
    char* argv[] = {own, nullptr};
    int argc = 1;
    ASSERT_EQ(check_self_flash(&argc, argv), -1);  // learns the program's name; this binary is no prepared copy
    mode_set(MODE_SELF_FLASH);
    self_flash_base = uint32_t(program.size());

    FILE* f = open_image_stream("copy.exe", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tell_image_stream(f), 0);
    EXPECT_EQ(fgetc(f), '0');

    ASSERT_EQ(seek_image_stream(f, 0, SEEK_END), 0);
    EXPECT_EQ(tell_image_stream(f), long(image.size()));

    ASSERT_EQ(seek_image_stream(f, 10, SEEK_SET), 0);
    EXPECT_EQ(tell_image_stream(f), 10);
    EXPECT_EQ(fgetc(f), 'a');

    ASSERT_EQ(seek_image_stream(f, 2, SEEK_CUR), 0);  // relative seeks pass unchanged
    EXPECT_EQ(fgetc(f), 'd');
    fclose(f);

    // Data files beside the image stay whole files in an armed copy.
    std::ofstream("hba_info.txt", std::ios::binary) << "ABC";
    f = open_image_stream("hba_info.txt", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tell_image_stream(f), 0);
    EXPECT_EQ(fgetc(f), 'A');
    ASSERT_EQ(seek_image_stream(f, 2, SEEK_SET), 0);
    EXPECT_EQ(fgetc(f), 'C');
    fclose(f);
    f = open_image_stream("imag_rb.bin", "wb");
    ASSERT_NE(f, nullptr);
    fputs("xy", f);
    fclose(f);
    EXPECT_EQ(fs::file_size("imag_rb.bin"), 2u);

    // An ordinary run sees the whole file.
    g_ModeFlags = 0;
    f = open_image_stream("copy.exe", "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(seek_image_stream(f, 0, SEEK_END), 0);
    EXPECT_EQ(tell_image_stream(f), long(program.size() + image.size()));
    fclose(f);
}

// Started from another folder, the armed copy's own name is not in the
// current folder; reading falls back to the program's own file.
TEST_F(SelfFlashStreams, OwnNameFallsBackToTheProgramFile) {
    char own[] = "/nowhere/selfcopy";
    char* argv[] = {own, nullptr};
    int argc = 1;
    ASSERT_EQ(check_self_flash(&argc, argv), -1);  // this binary is no prepared copy
    mode_set(MODE_SELF_FLASH);

    FILE* f = open_image_stream("selfcopy", "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(seek_image_stream(f, 0, SEEK_END), 0);
    EXPECT_EQ(tell_image_stream(f), long(fs::file_size("/proc/self/exe")));
    fclose(f);

    EXPECT_EQ(open_image_stream("other", "rb"), nullptr);
    EXPECT_EQ(open_image_stream("selfcopy", "rb+"), nullptr);  // never written through the fallback
}

// The first preparation run finds the marker wherever the pieces of the
// search cut it.
TEST_F(SelfFlashStreams, MarkerIsFoundAcrossPieceBoundaries) {
    const std::string marker = std::string("SfX#$R%**()ajslfjlk") + "jozu%^x98s;ljdkfxjkhglf";
    struct Case {
        size_t file_size;
        long at;  // -1: no marker in the file
    };
    const Case cases[] = {
        {100, 0},         {16384, 16384 - 42}, {20000, 16384 - 20}, {20000, 16384},
        {50000, 32768 - 60}, {50000, 50000 - 42}, {41, -1},         {30000, -1},
    };
    for (const Case& c : cases) {
        std::string bytes(c.file_size, 'S');
        if (c.at >= 0) bytes.replace(size_t(c.at), marker.size(), marker);
        std::ofstream("search.bin", std::ios::binary | std::ios::trunc) << bytes;
        FILE* f = fopen("search.bin", "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(find_self_flash_marker(f), c.at) << "size " << c.file_size << ", marker at " << c.at;
        fclose(f);
    }

    // A marker cut off by the end of the file is no marker.
    std::ofstream("search.bin", std::ios::binary | std::ios::trunc) << std::string(16000, 'S') << marker.substr(0, 41);
    FILE* f = fopen("search.bin", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(find_self_flash_marker(f), -1);
    fclose(f);
}

}  // namespace
