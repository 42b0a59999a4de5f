// The self-flash cycle on a copy of the program: prepare, append an image,
// arm, run armed; and every state in which the copy stays an ordinary
// program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "cli/cli_harness.h"

namespace {

namespace fs = std::filesystem;

// Spelled in two halves so this file's own binary does not carry it whole.
const std::string kMarker = std::string("SfX#$R%**()ajslfjlk") + "jozu%^x98s;ljdkfxjkhglf";

uint32_t u32_at(const std::string& bytes, size_t offset) {
    auto b = [&](size_t i) { return uint32_t(uint8_t(bytes[offset + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%x", unsigned(value));
    return text;
}

class SelfFlashTest : public ::testing::Test {
protected:
    cli::TempDir dir;
    fs::path copy = dir / "ksflash";  // same base name as the original, so the banners agree
    fs::path machine;

    void SetUp() override {
        machine = cli::write_machine(dir.path(), {{"adapters", nlohmann::json::array()}});
        fs::copy_file(cli::under_test(KSFLASH_BIN), copy);
        fs::permissions(copy, fs::perms(0755));
    }

    cli::Result run_copy(const std::vector<std::string>& args, const fs::path& cwd) {
        return cli::run(copy.string(), args, {{"KSFLASH_MACHINE", machine.string()}}, "", cwd);
    }
    cli::Result run_copy(const std::vector<std::string>& args = {}) { return run_copy(args, dir.path()); }

    // The original program with the same arguments, for "runs as usual".
    cli::Result run_original(const std::vector<std::string>& args = {}) {
        fs::path original = dir / "original" / "ksflash";
        if (!fs::exists(original)) {
            fs::create_directories(original.parent_path());
            fs::copy_file(cli::under_test(KSFLASH_BIN), original);
            fs::permissions(original, fs::perms(0755));
        }
        return cli::run(original.string(), args, {{"KSFLASH_MACHINE", machine.string()}}, "", dir.path());
    }

    std::string bytes() { return cli::read_file(copy); }
};

// The first preparation run overwrites the first copy it finds.
TEST_F(SelfFlashTest, MarkerOccursOnceInTheProgram) {
    for (const char* binary : {KSFLASH_BIN, KSFLASH_LAB_BIN})
        EXPECT_EQ(count_of(cli::read_file(cli::under_test(binary)), kMarker), 1u) << binary;
}

TEST_F(SelfFlashTest, WholeCycle) {
    const std::string original = bytes();
    const size_t marker_at = original.find(kMarker);
    ASSERT_NE(marker_at, std::string::npos);

    // First preparation run: the record replaces the first 25 marker bytes.
    auto r = run_copy({"--sfx"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\rsize wroted");
    std::string prepared = bytes();
    ASSERT_EQ(prepared.size(), original.size());
    EXPECT_EQ(prepared[marker_at], '\0');
    EXPECT_EQ(u32_at(prepared, marker_at + 1), original.size());
    EXPECT_EQ(u32_at(prepared, marker_at + 5), marker_at + 1);
    EXPECT_EQ(prepared.substr(marker_at + 9, 12), std::string("size wroted\0", 12));
    EXPECT_EQ(prepared.substr(marker_at + 25), original.substr(marker_at + 25));
    EXPECT_EQ(prepared.substr(0, marker_at), original.substr(0, marker_at));
    struct stat info {};
    ASSERT_EQ(stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // Second run, once the image is appended: armed.
    const std::string image = "IMAGE-BYTES-APPENDED-TO-THE-COPY";
    cli::write_file(copy, prepared + image);
    r = run_copy();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\rgot parasite");
    std::string armed = bytes();
    EXPECT_EQ(armed.substr(marker_at + 9, 13), std::string("got parasite\0", 13));
    EXPECT_EQ(armed.substr(0, marker_at + 9), (prepared + image).substr(0, marker_at + 9));
    EXPECT_EQ(armed.substr(marker_at + 22), (prepared + image).substr(marker_at + 22));

    // Every later run is armed and then goes on as the program.
    const std::string armed_prefix = "\rgot parasite\n" + hex(uint32_t(original.size())) + " " +
                                     hex(uint32_t(marker_at + 1)) + "\n";
    const std::string usual = run_original().out;
    ASSERT_EQ(usual.substr(0, 1), "\r");
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--sfx"}}) {
        r = run_copy(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, armed_prefix + usual.substr(1)) << (args.empty() ? "no arguments" : "--sfx");
        EXPECT_EQ(bytes(), armed) << "an armed copy stays as it is";
    }
}

TEST_F(SelfFlashTest, UnarmedCopiesRunAsTheProgram) {
    const std::string original = bytes();
    const std::string usual = run_original().out;

    // Unprepared, without "--sfx".
    auto r = run_copy();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usual);
    EXPECT_EQ(bytes(), original);

    // Prepared, but nothing appended yet: the copy stays as it is.
    ASSERT_EQ(run_copy({"--sfx"}).status, 0);
    const std::string prepared = bytes();
    r = run_copy();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usual);
    EXPECT_EQ(bytes(), prepared);

    // A record whose stored position does not lead back to it: the state is
    // not written anywhere else in the file.
    const size_t marker_at = original.find(kMarker);
    std::string misplaced = prepared + "IMAGE";
    misplaced.replace(marker_at + 5, 4, std::string("\x01\0\0\0", 4));
    cli::write_file(copy, misplaced);
    r = run_copy();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usual);
    EXPECT_EQ(bytes(), misplaced);
}

// An armed copy writes the image it carries exactly as the program writes
// the same image from a file, also when started from another folder.
TEST_F(SelfFlashTest, ArmedCopyFlashesTheImageItCarries) {
    const nlohmann::json manifest = {
        {"sections",
         {{{"name", "HW_CONFIG"}, {"hw_config", {{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}}}},
          {{"name", "FIRMWARE"}, {"placement", "marker"}, {"flash_offset", "0x30000"}, {"fill", "C0DEF00D"},
           {"size", 8192}}}}};
    fs::path plain = dir / "plain", elsewhere = dir / "elsewhere";
    fs::create_directories(plain);
    fs::create_directories(elsewhere);
    cli::write_file(plain / "manifest.json", manifest.dump());
    auto built = cli::run(KSIMAGE_BIN, {"build", "manifest.json", "-o", "image.bin"}, {}, "", plain);
    ASSERT_EQ(built.status, 0) << built.err;

    // The image written from a file, on the default machine of its folder.
    auto expected = cli::run(KSFLASH_BIN, {"image.bin", "-newImg", "-y"}, {}, "", plain);
    ASSERT_EQ(expected.status, 0) << expected.out;
    const std::string expected_flash = cli::read_file(plain / "ksflash-sim" / "adapter0.bin");
    ASSERT_EQ(expected_flash.substr(0x30000, 8), "\xC0\xDE\xF0\x0D\xC0\xDE\xF0\x0D");

    const size_t program_size = bytes().size();
    const size_t marker_at = bytes().find(kMarker);
    ASSERT_EQ(run_copy({"--sfx"}).status, 0);
    cli::write_file(copy, bytes() + cli::read_file(plain / "image.bin"));
    ASSERT_EQ(run_copy().status, 0);
    const std::string armed_prefix =
        "\rgot parasite\n" + hex(uint32_t(program_size)) + " " + hex(uint32_t(marker_at + 1)) + "\n";

    for (const fs::path& folder : {dir.path(), elsewhere}) {
        auto r = cli::run(copy.string(), {"-newImg", "-y"}, {}, "", folder);
        EXPECT_EQ(r.status, 0) << folder;
        EXPECT_EQ(r.out, armed_prefix + expected.out.substr(1)) << folder;
        EXPECT_EQ(cli::read_file(folder / "ksflash-sim" / "adapter0.bin"), expected_flash) << folder;
    }
}

}  // namespace
