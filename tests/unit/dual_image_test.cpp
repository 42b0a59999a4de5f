// The read-out of the whole flash.
#include "commands/update/dual_image.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "image/image.h"
#include "unit/machine_fixture.h"
#include "unit/print_capture.h"

namespace {

// Runs read_out_flash on an emulated chip and compares imag_rb.bin with the chip's memory, then
// checks that a folder of that name ends the process with exit code 1.
class ReadOutTest : public MachineFixture {};

TEST_F(ReadOutTest, WholeFlashLandsInTheReadOutFile) {
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22013", "contents": "a.bin"}}]})");
    ASSERT_EQ(flash()->size, 0x80000u);
    // i * 13 repeats every 256 bytes, so i >> 14 adds one per 16 KiB: offset 0 holds 0 and offset
    // 0x4000 holds 1. Swapped or repeated 16 KiB pieces therefore show up.
    for (size_t i = 0; i < chip().size(); ++i) chip()[i] = uint8_t(i * 13 + (i >> 14));
    EXPECT_EQ(read_out_flash(adapter(), flash()), 0);
    std::ifstream in("imag_rb.bin", std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(file == std::vector<uint8_t>(chip().begin(), chip().end())) << "size " << file.size();
}

TEST_F(ReadOutTest, FolderInThePlaceOfTheFileEndsTheRun) {
    load(kDefaultMachineJson);
    std::filesystem::create_directory("imag_rb.bin");
    PrintCapture out;
    // EXPECT_EXIT matches the child process's stderr, so the captured text has to go there.
    PrintCapture::to_stderr = true;
    EXPECT_EXIT(read_out_flash(adapter(), flash()), ::testing::ExitedWithCode(1),
                "^imag_rb.bin is not a regular file!!\n$");
}

}  // namespace
