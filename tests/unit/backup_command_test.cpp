// backup_command in-process: a flash read that fails part-way never puts
// stale bytes into the file or ends with the success line.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/backup.h"
#include "fake_flash.h"
#include "machine_fixture.h"
#include "print_capture.h"

namespace {

int (*g_RealRead)(AdapterInfo*, FlashInfo*, uint32_t, uint8_t*, uint32_t);
uint32_t g_FailFrom;

int read_failing_from(AdapterInfo* a, FlashInfo* f, uint32_t address, uint8_t* destination, uint32_t length) {
    if (address >= g_FailFrom) return -1;
    return g_RealRead(a, f, address, destination, length);
}

class BackupReads : public MachineFixture {};

TEST_F(BackupReads, FailedPieceStopsTheCopy) {
    load(kDefaultMachineJson);
    for (size_t i = 0; i < 0x1000; ++i) chip()[i] = (uint8_t)(i * 3);
    g_RealRead = adapter()->ops.op_read;
    g_FailFrom = 0x200;
    adapter()->ops.op_read = read_failing_from;

    std::string words[] = {"ksflash", "-bkup", "-raw", "-did", "5d07", "-len", "600", "-name", "x.bin"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data(),
                    words[5].data(), words[6].data(), words[7].data(), words[8].data(), nullptr};
    // A backup that stops short fails: ending the run with 0 let a partial
    // file pass for a backup.
    PrintCapture out;
    EXPECT_EQ(backup_command(9, argv), 1);
    const std::string stop = "---\nReading >> addr = 00000000...\rRead failed at 512!!\n";
    EXPECT_NE(out.text.find(stop), std::string::npos) << out.text;
    std::ifstream in("x.bin", std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str(), std::string(chip().begin(), chip().begin() + 0x200)) << "only the piece that was read";
}

}  // namespace
