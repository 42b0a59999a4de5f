// Fixture of the image tests: a fresh temporary directory, the console text
// captured through the print hook, and an adapter whose flash is a byte
// array of the test, read through ops.op_read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "families/family.h"
#include "base/globals.h"
#include "base/output.h"
#include "image/image.h"
#include "image_builder.h"
#include "print_capture.h"

namespace image_test {

// Laboratory device table: one device identifier per family.
constexpr uint16_t kFamilyDevice[7] = {0x0000, 0x1A01, 0x2A01, 0x3C21, 0x4A01, 0x5D00, 0x6A01};

struct FakeFlash {
    std::vector<uint8_t> bytes;
    uint32_t fail_address = 0xFFFFFFFF;  // a read that covers it fails
    int reads = 0;
};
inline FakeFlash g_Fake;

inline int fake_read(AdapterInfo*, FlashInfo*, uint32_t address, uint8_t* destination, uint32_t length) {
    ++g_Fake.reads;
    if ((uint64_t)address + length > g_Fake.bytes.size()) return -1;
    if (g_Fake.fail_address >= address && g_Fake.fail_address - address < length) return -1;
    std::memcpy(destination, g_Fake.bytes.data() + address, length);
    return 0;
}

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_dir_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "ksflash-image-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
        std::filesystem::current_path(dir_);

        g_ModeFlags = 0;
        g_AdapterCount = 0;
        g_Fake = FakeFlash{};
        g_Fake.bytes.assign(0x100000, 0xFF);
        set_family(5);
        flash_ = FlashInfo{};
        flash_.size = 0x100000;
        flash_.io_unit = 4;
    }

    void TearDown() override {
        if (g_ImageFile.file != nullptr) fclose(g_ImageFile.file);
        g_ImageFile = ImageFile{};
        std::filesystem::current_path(previous_dir_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void set_family(int family) {
        adapter_ = AdapterInfo{};
        adapter_.vendor_id = FIRST_VENDOR_ID;
        adapter_.device_id = kFamilyDevice[family];
        adapter_.caps = capabilities(adapter_.device_id);
        adapter_.work_buffer = g_WorkBuffer;
        adapter_.work_buffer_size = WORK_BUFFER_SIZE;
        adapter_.ops.op_read = &fake_read;
    }

    // Writes the bytes as the image file and opens it as the program does.
    void open_image(const std::vector<uint8_t>& bytes, const char* name = "image.bin") {
        write_file(name, bytes);
        std::snprintf(g_ImageFile.name, sizeof g_ImageFile.name, "%s", name);
        ASSERT_EQ(open_image_file(&g_ImageFile), 0);
    }

    static void console_to_stderr() { PrintCapture::to_stderr = true; }

    std::string console() {
        std::string out = PrintCapture::text;
        PrintCapture::text.clear();
        return out;
    }

    PrintCapture capture_;  // the console text of this test
    AdapterInfo adapter_{};
    FlashInfo flash_{};
    std::filesystem::path previous_dir_;
    std::filesystem::path dir_;
};

}  // namespace image_test
