// The "-o" file device: the file "0f6ffc79" in the current directory stands
// in for every adapter's flash, while identification still asks the chip.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands/engine.h"
#include "fake_flash.h"
#include "image/image_file.h"
#include "machine_fixture.h"
#include "drivers/file_device.h"

namespace {

// Checks the flash operations that work on the file 0f6ffc79 instead of the chip when MODE_TO_FILE
// is set. The open file is the global g_FlashFile, shared by the adapters, and g_OutputFileSize
// gives its size when file_probe creates it, so both settings must precede load. The emulated chip
// still supplies the geometry, and its memory and counters show that writes and erases did not
// reach it.
constexpr const char* kTwoAdapters =
    R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "a0.bin"}},
                     {"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "a1.bin"}}]})";

class FileDeviceTest : public MachineFixture {
protected:
    void TearDown() override {
        // Closing lets the next test's probe create a new file instead of finding this one open. A
        // test may have closed it already, since a second close gives 0.
        file_close(nullptr, nullptr);
        EXPECT_EQ(stats().protocol_errors, 0u);
        MachineFixture::TearDown();
    }

    // Discovers the machine's adapters with "-o" and the given size.
    void load_to_file(uint32_t size, const char* json = kDefaultMachineJson) {
        mode_set(MODE_TO_FILE);
        g_OutputFileSize = size;
        load(json);
        ASSERT_NE(flash(), nullptr);
    }

    // Every write of the device is flushed to the file.
    static std::vector<uint8_t> device_file() {
        std::ifstream in("0f6ffc79", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    int read(uint32_t address, uint8_t* destination, uint32_t length) {
        // Going through the operation table also tests that discovery installed the file
        // operations.
        return adapter()->ops.op_read(adapter(), flash(), address, destination, length);
    }
    int write(uint32_t address, const uint8_t* source, uint32_t length) {
        return adapter()->ops.op_write(adapter(), flash(), address, source, length);
    }
};

TEST_F(FileDeviceTest, OneErasedFileServesEveryAdapter) {
    load_to_file(512 * 1024, kTwoAdapters);
    ASSERT_NE(flash(1), nullptr);
    EXPECT_EQ(flash(1)->size, 1048576u);  // the chip's geometry, not the file's
    EXPECT_EQ(device_file(), std::vector<uint8_t>(524288, 0xFF));

    // A later probe finds the file open and leaves its contents alone.
    const uint8_t mark[4] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(write(0x100, mark, 4), 0);
    ASSERT_EQ(adapter(1)->ops.op_probe(adapter(1), nullptr), 0);
    uint8_t back[16];
    // Adapter 1 reads what adapter 0 wrote, which shows that both share one file.
    ASSERT_EQ(adapter(1)->ops.op_read(adapter(1), flash(1), 0x100, back, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(mark, mark + 4));
    EXPECT_EQ(back[4], 0xFF);
    EXPECT_EQ(device_file().size(), 524288u);
}

TEST_F(FileDeviceTest, SizesOfTheCreatedFile) {
    load_to_file(0);
    EXPECT_EQ(device_file().size(), 0u);
    // A size that is not a multiple of the 1 KiB fill piece.
    file_close(nullptr, nullptr);
    // 1500 is one full piece of 1024 bytes and a last one of 476, so the fill must shorten its
    // final write.
    g_OutputFileSize = 1500;
    ASSERT_EQ(file_probe(adapter(), nullptr), 0);
    EXPECT_EQ(device_file(), std::vector<uint8_t>(1500, 0xFF));
}

TEST_F(FileDeviceTest, ReadsAndWritesStayInsideOneRequest) {
    load_to_file(0);
    uint8_t buffer[16];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read(0, buffer, 16), -1);  // nothing to read in an empty file
    // rfind with position 0 tests for a prefix; the system's error text after it is left open.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("seek fail: ", 0), 0u);

    // A write past the end lengthens the file.
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The file is empty, so writing 16 bytes at 0x100 makes it 0x100 + 16 = 0x110 bytes long.
    ASSERT_EQ(write(0x100, data, 16), 0);
    EXPECT_EQ(device_file().size(), 0x110u);
    ASSERT_EQ(read(0x100, buffer, 16), 0);
    EXPECT_EQ(0, std::memcmp(buffer, data, 16));
    EXPECT_EQ(read(0x100, buffer, 0), 0);
    EXPECT_EQ(write(0x100, data, 0), 0);

    std::vector<uint8_t> big(65536, 0);
    // 65535 bytes is the longest write accepted in one request; the same buffer with one byte more
    // is refused below.
    ASSERT_EQ(write(0, big.data(), 65535), 0);
    ::testing::internal::CaptureStderr();
    const int read_result = read(0, big.data(), 65536);
    const std::string read_report = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    const int write_result = write(0, big.data(), 65536);
    const std::string write_report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_result, -1);
    EXPECT_EQ(read_report.rfind("seek fail: ", 0), 0u);
    EXPECT_EQ(write_result, -1);
    EXPECT_EQ(write_report.rfind("write fail: ", 0), 0u);
}

TEST_F(FileDeviceTest, CloseTwiceAndUseAfterClose) {
    load_to_file(4096);
    EXPECT_EQ(file_close(adapter(), flash()), 0);
    EXPECT_EQ(file_close(adapter(), nullptr), 0);
    uint8_t buffer[4];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read(0, buffer, 4), -1);
    EXPECT_EQ(write(0, buffer, 4), -1);
    EXPECT_EQ(file_erase(adapter(), flash(), &flash()->erases[0], 0), -1);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(FileDeviceTest, ErasesSetTheUnitTheFileHoldsToErased) {
    load_to_file(0x30000);
    std::vector<uint8_t> zeros(0x8000, 0x00);
    for (uint32_t at = 0; at < 0x30000; at += 0x8000) ASSERT_EQ(write(at, zeros.data(), 0x8000), 0);

    ASSERT_EQ(file_erase(adapter(), flash(), &flash()->erases[0], 0x1234), 0);   // 0x1000..0x1FFF
    ASSERT_EQ(file_erase(adapter(), flash(), &flash()->erases[1], 0x12345), 0);  // 0x10000..0x1FFFF
    std::vector<uint8_t> file = device_file();
    ASSERT_EQ(file.size(), 0x30000u);
    for (uint32_t at = 0; at < file.size(); ++at) {
        bool erased = (at >= 0x1000 && at < 0x2000) || (at >= 0x10000 && at < 0x20000);
        ASSERT_EQ(file[at], erased ? 0xFF : 0x00) << std::hex << at;
    }
    // The chip is larger than the file: a chip erase does not lengthen it.
    ASSERT_EQ(file_erase(adapter(), flash(), &flash()->erases[2], 0), 0);
    EXPECT_EQ(device_file(), std::vector<uint8_t>(0x30000, 0xFF));
    EXPECT_EQ(stats().sector_erases + stats().block_erases + stats().chip_erases, 0u);
}

TEST_F(FileDeviceTest, EngineWritesGoToTheFileNotTheChip) {
    load_to_file(0x100000);
    EXPECT_EQ(adapter()->ops.op_erase, file_erase);
    std::vector<uint8_t> zeros(16, 0x00);
    ASSERT_EQ(write(0x20010, zeros.data(), 16), 0);  // forces a read-modify-write below
    for (uint32_t i = 0; i < 64; ++i) g_ImageBuffer[i] = (uint8_t)(0xC0 + i);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(program_and_verify(adapter(), flash(), 0x20000, 0, 64, 0), 0);
    ::testing::internal::GetCapturedStdout();

    std::vector<uint8_t> file = device_file();
    EXPECT_EQ(0, std::memcmp(&file[0x20000], g_ImageBuffer, 64));
    EXPECT_EQ(file[0x20040], 0xFF);
    EXPECT_EQ(chip()[0x20000], 0xFF);
    EXPECT_EQ(stats().program_commands + stats().sector_erases, 0u);
}

TEST(FileDeviceCreate, FileThatCannotBeCreated) {
    const auto previous = std::filesystem::current_path();
    const auto dir = std::filesystem::temp_directory_path() / ("ksflash-filedev-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "0f6ffc79");  // a directory where the file should go
    std::filesystem::current_path(dir);
    PrintCapture out;
    AdapterInfo adapter{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(file_probe(&adapter, nullptr), -1);
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind("The following error occurred: ", 0), 0u) << report;
    EXPECT_EQ(PrintCapture::text, "fopen x\n");
    EXPECT_TRUE(file_device_failed());
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

}  // namespace
