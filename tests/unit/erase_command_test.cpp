// erase_command in-process: the loop on a 64 KB-sector geometry, what is
// not an erase line, and the answer given in advance.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/erase.h"
#include "fake_flash.h"
#include "machine_fixture.h"
#include "platform/pc.h"

namespace {

// Calls erase_command in-process with a command line built from words and checks its result, its
// console text and the erase counts. The erase helper puts the program name in front, as main
// would receive it. The tests cover a whole-chip erase, lines that are not erase commands, and
// "-y" as an answer given in advance.
class EraseLoop : public MachineFixture {
protected:
    int erase(std::vector<std::string> words) {
        words.insert(words.begin(), "ksflash");
        std::vector<char*> argv;
        // Pointers are taken after the insert, which may move the strings; words must outlive the
        // call.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return erase_command((int)words.size(), argv.data());
    }
};

TEST_F(EraseLoop, FiveHundredTwelveKilobytesInSixtyFourKilobyteSectors) {
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "1F0400", "contents": "a.bin"}}]})");
    ASSERT_NE(flash(), nullptr);
    std::fill(chip().begin(), chip().end(), 0x00);
    // This chip's 64 KB unit is its block: let the record describe a chip
    // whose sectors are that size.
    const EraseUnit blocks[ERASE_UNITS] = {flash()->erases[1], flash()->erases[2]};
    flash()->sector_size = 0x10000;
    flash()->erases = blocks;
    PrintCapture out;

    EXPECT_EQ(erase({"-erase", "-y"}), 0);

    std::string lines;
    for (int s = 7; s >= 0; --s) lines += "Erase at 000" + std::to_string(s) + "0000\n";
    EXPECT_EQ(out.text.substr(out.text.find("Erasing...\n")), "Erasing...\n" + lines);
    EXPECT_TRUE(std::all_of(chip().begin(), chip().end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(stats().block_erases, 8u);
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(EraseLoop, NotAnEraseLineDoesNothing) {
    load(kDefaultMachineJson);
    // "-erase" counts only as the exact first word; otherwise -1 comes back with nothing printed.
    const std::vector<std::vector<std::string>> lines = {{}, {"x.bin", "-erase"}, {"-y", "-off", "0"}, {"-erasex"}};
    for (const auto& words : lines) {
        PrintCapture out;
        EXPECT_EQ(erase(words), -1);
        EXPECT_EQ(out.text, "");
    }
    EXPECT_EQ(stats().sector_erases, 0u);
}

TEST_F(EraseLoop, AnswerGivenInAdvanceReadsNoKey) {
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "1F63", "contents": "a.bin"}}]})");
    // This key would refuse the erase if it were read.
    sim::feed_keys("n");
    PrintCapture out;
    EXPECT_EQ(erase({"-erase", "-y", "-off", "30000"}), 0);
    EXPECT_TRUE(mode_is(MODE_ASSUME_YES));
    EXPECT_EQ(stats().sector_erases, 1u);
    EXPECT_EQ(pc_read_key(), 'n') << "the key is still there";
}

}  // namespace
