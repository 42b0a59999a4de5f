// The loader patch and the edges of the single-file write that the command
// line cannot reach, on the default adapter's emulated chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "commands/flash_command.h"
#include "commands/single_file.h"
#include "image/image_file.h"
#include "machine_fixture.h"

namespace {

constexpr uint32_t kPatchAddress = 0x82000;

class LoaderPatchTest : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        g_ImageFile = ImageFile{};
    }
    void TearDown() override {
        EXPECT_EQ(stats().protocol_errors, 0u);
        if (g_ImageFile.file != nullptr) fclose(g_ImageFile.file);
        g_ImageFile.file = nullptr;
        MachineFixture::TearDown();
    }

    // The command's argument vector as flash_command leaves it for the modes.
    void use_arguments(std::vector<std::string> words) {
        args_.set(std::move(words));
        g_FlashOptions = FlashOptions{0, false, 3, false, -1, args_.argc(), args_.argv()};
    }

    static std::vector<uint8_t> patch_bytes(size_t n) {
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = (uint8_t)(i * 13 + 1);
        return out;
    }
    static void write_file(const char* name, const std::vector<uint8_t>& bytes) {
        std::ofstream(name, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }

private:
    ArgumentVector args_;
};

// The full-image update refuses these before its question; the write
// itself fails them too.
TEST_F(LoaderPatchTest, WithoutAUsableFileNameNothingIsWritten) {
    const std::vector<std::string> cases[] = {
        {"image.bin", "-newImg"},             // no -m at all
        {"image.bin", "-newImg", "-m"},       // -m as the last argument
        {"image.bin", "-m", "-y", "-newImg"}, // an option where the name should be
    };
    load(kDefaultMachineJson);
    for (const auto& words : cases) {
        SCOPED_TRACE(words.back());
        use_arguments(words);
        start_capture();
        EXPECT_EQ(loader_patch_given(), nullptr);
        EXPECT_EQ(loader_patch_write(adapter(), flash()), -1);
        EXPECT_EQ(captured(), "Enter Loader Patch mode \n");
    }
    EXPECT_EQ(stats().program_commands, 0u);
    EXPECT_EQ(stats().sector_erases, 0u);
}

TEST_F(LoaderPatchTest, PatchFileGoesToItsFixedAddress) {
    load(kDefaultMachineJson);
    const std::vector<uint8_t> patch = patch_bytes(0x1800);
    write_file("patch.bin", patch);
    use_arguments({"image.bin", "-newImg", "-m", "patch.bin", "-p"});

    start_capture();
    EXPECT_EQ(loader_patch_write(adapter(), flash()), 0);
    EXPECT_EQ(captured(),
              "Enter Loader Patch mode \n"
              "Flashing Loader Patch from file \n"
              "Incoming file is patch.bin\n"
              "Incoming file size is 0x    1800\n"
              "\nFlashed Successful!!\n");
    auto bytes = chip();
    EXPECT_TRUE(std::equal(patch.begin(), patch.end(), bytes.begin() + kPatchAddress));
    // The neighbours stay erased; -p does not apply to the patch.
    EXPECT_EQ(bytes[kPatchAddress - 1], 0xFF);
    EXPECT_EQ(bytes[kPatchAddress + patch.size()], 0xFF);
}

TEST_F(LoaderPatchTest, FailedPatchEndsTheCommandWithFailure) {
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "adapter0.bin"},
             "faults": {"stuck_bits": [{"address": "0x82003", "mask": 128}]}}]})");
    write_file("patch.bin", std::vector<uint8_t>(16, 0x00));
    use_arguments({"image.bin", "-newImg", "-m", "patch.bin"});

    start_capture();
    EXPECT_EQ(loader_patch_write(adapter(), flash()), -1);
    const std::string out = captured();
    EXPECT_NE(out.find("Verify failed at 82003"), std::string::npos) << out;
    const std::string tail = "Flashing Loader Patch from file failed!!\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(out.find("Flashed Successful"), std::string::npos);
}

using SingleFileEdgeTest = LoaderPatchTest;

// An adapter seen only through its AHCI function has no flash record; the
// engine needs the chip's geometry, so the adapter is passed over.
TEST_F(SingleFileEdgeTest, WithoutAFlashRecordNothingIsTouched) {
    load(kDefaultMachineJson);
    write_file("raw.bin", patch_bytes(0x1000));
    g_ImageFile.file = fopen("raw.bin", "rb");
    ASSERT_NE(g_ImageFile.file, nullptr);
    g_ImageFile.size = 0x1000;
    mode_set(MODE_ASSUME_YES);
    const uint64_t commands_after_discovery = stats().spi_commands;

    start_capture();
    EXPECT_EQ(single_file_write(adapter(), nullptr, 4, FlashOptions{0, true, 3, false, -1, 0, nullptr}),
              FLASH_ADAPTER_SKIPPED);
    EXPECT_EQ(captured(), "Skip adapter 4 which didn't contain known flash chip\n");
    EXPECT_EQ(stats().spi_commands, commands_after_discovery);
}

}  // namespace
