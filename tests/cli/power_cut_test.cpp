// The power cut of the emulated PC and the journal that carries a
// read-modify-write over it: a cut stops everything at once and leaves the
// chips as they were; the next run puts back a sector that the cut left
// erased, and a journal it cannot use is reported and kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "cli/cli_harness.h"
#include "cut/cut_matrix.h"

namespace {

using nlohmann::json;

constexpr uint32_t kChipSize = 0x100000;
const std::string kStart = "\r\nksflash v1.0.0.2461\n\nTurn off CPU access\n";

// A chip of old bytes, none 0xFF, and an image with a section in the middle
// of the sector at 0x40000: its write erases that sector and must keep the
// old bytes around the section.
class CutBench {
public:
    CutBench() {
        std::string old(kChipSize, '\0');
        for (uint32_t i = 0; i < kChipSize; ++i) old[i] = char(0x10 + i % 0xE0);
        cli::write_file(dir_ / "flash.bin", old);
        json manifest = {{"version", "1.2.3.4"},
                         {"sections",
                          {{{"name", "OWNDATA"}, {"placement", "marker"}, {"flash_offset", "0x40100"},
                            {"fill", "A1B2C3D4"}, {"size", 0x100}},
                           {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
                            {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
        cli::write_file(dir_ / "image.json", manifest.dump());
        auto built = cli::run(KSIMAGE_BIN, {"build", "image.json", "-o", "cut.img"}, {}, "", dir_.path());
        EXPECT_EQ(built.status, 0) << built.err;
    }

    // The update, with the power cut before the given command (0: none).
    cli::Result run(uint64_t cut_at = 0, const std::vector<std::string>& args = {"cut.img", "-newImg", "-y"}) {
        json machine = {{"adapters", {{{"device_id", "5D07"}, {"flash", {{"jedec", "C22014"}, {"contents", "flash.bin"}}}}}}};
        if (cut_at != 0) machine["power_cut"] = {{"after_commands", cut_at}};
        auto path = cli::write_machine(dir_.path(), machine);
        return cli::run(KSFLASH_BIN, args,
                        {{"KSFLASH_MACHINE", path.string()},
                         {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()},
                         {"KSFLASH_SIM_COMMAND_LOG", (dir_ / "commands.log").string()}},
                        "", dir_.path());
    }

    // The command number of the erase of the unit at address in the last run.
    uint64_t erase_command(uint32_t address) {
        uint64_t commands = 0;
        for (const cut::Erase& e : cut::read_command_log(dir_ / "commands.log", &commands))
            if (e.address == address) return e.command;
        return 0;
    }

    std::string read(const std::string& name) { return cli::read_file(dir_ / name); }
    void write(const std::string& name, const std::string& bytes) { cli::write_file(dir_ / name, bytes); }
    bool exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
    json stats() { return json::parse(read("stats.json")); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    cli::TempDir dir_;
};

TEST(PowerCut, StopsAtOnceAndLeavesTheChipAsItWas) {
    CutBench b;
    const std::string before = b.read("flash.bin");
    auto r = b.run(100);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "ksflash: power cut after 100 controller commands\n");
    EXPECT_EQ(r.out.find("Flashed Successful"), std::string::npos);
    EXPECT_EQ(r.out.find("Flash Failed"), std::string::npos) << "nothing of the program runs after the cut";
    const json s = b.stats();
    EXPECT_EQ(s["power_cut"], true);
    EXPECT_EQ(s["adapters"][0]["spi_commands"], 99);
    EXPECT_TRUE(b.read("flash.bin") == before) << "99 commands of discovery and reading change nothing";
    EXPECT_EQ(b.read("commands.log").substr(0, 13), "commands 99\n");
}

TEST(PowerCut, MachineFileRefusesABadCut) {
    CutBench b;
    for (const char* cut : {R"({"after_commands": 0})", R"({"after": 5})", R"(5)", R"({})"}) {
        SCOPED_TRACE(cut);
        b.write("bad.json", std::string(R"({"power_cut": )") + cut + "}");
        auto r = cli::run(KSFLASH_BIN, {"-l"}, {{"KSFLASH_MACHINE", (b.path() / "bad.json").string()}}, "", b.path());
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err.rfind("ksflash: machine file ", 0), 0u) << r.err;
    }
}

// A cut right after the erase of a sector whose bytes around the section
// must survive: the journal holds them, and the next run puts them back
// before it writes the sector again.
TEST(Journal, CutAfterTheEraseOfAKeptSectorIsRestoredByTheNextRun) {
    CutBench reference;
    ASSERT_EQ(reference.run().status, 0);
    const std::string expected = reference.read("flash.bin");
    const uint64_t erase = reference.erase_command(0x40000);
    ASSERT_NE(erase, 0u);
    EXPECT_FALSE(reference.exists("KSFLASH.JNL"));

    CutBench b;
    const std::string before = b.read("flash.bin");
    ASSERT_EQ(b.run(erase + 1).status, 5);
    EXPECT_EQ(b.read("flash.bin").substr(0x40000, 0x1000), std::string(0x1000, '\xFF')) << "the cut left it erased";
    ASSERT_TRUE(b.exists("KSFLASH.JNL"));

    auto r = b.run();
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string restoring = kStart + "Restoring 1000 bytes at 40000 from an interrupted write\n";
    EXPECT_EQ(r.out.substr(0, restoring.size()), restoring);
    EXPECT_TRUE(b.read("flash.bin") == expected) << "the re-run ends as the uninterrupted run";
    EXPECT_FALSE(b.exists("KSFLASH.JNL"));
    EXPECT_EQ(b.stats()["adapters"][0]["protocol_errors"], 0);
}

// A journal the program cannot use is never removed: a damaged one, or one
// for a flash that is not here. The command still runs, but no write that
// needs a journal of its own may erase: the old journal holds the only
// copy of its sector.
TEST(Journal, JournalThatCannotBeUsedIsReportedAndKept) {
    CutBench reference;
    ASSERT_EQ(reference.run().status, 0);
    CutBench cut;
    ASSERT_EQ(cut.run(reference.erase_command(0x40000) + 1).status, 5);
    const std::string journal = cut.read("KSFLASH.JNL");

    std::string damaged = journal;
    damaged[100] = char(damaged[100] ^ 1);
    // Another bus, with a CRC that holds: the register is the complement of
    // zlib's CRC-32.
    std::string elsewhere = journal;
    elsewhere[8] = 7;
    const size_t body = elsewhere.size() - 4;
    const uint32_t reg = ~(uint32_t)crc32(0, reinterpret_cast<const Bytef*>(elsewhere.data()), (uInt)body);
    for (int i = 0; i < 4; ++i) elsewhere[body + i] = char(reg >> (8 * i));
    const struct Case {
        const char* name;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"damaged", damaged, "Journal KSFLASH.JNL is damaged; it is kept\n"},
        {"cut short", journal.substr(0, 2000), "Journal KSFLASH.JNL is damaged; it is kept\n"},
        {"for another adapter", elsewhere,
         "Journal KSFLASH.JNL is for an adapter or flash that is not here; it is kept\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CutBench b;
        b.write("KSFLASH.JNL", c.bytes);
        auto r = b.run(0, {"-l"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, kStart.size() + c.line.size()), kStart + c.line);
        EXPECT_TRUE(b.read("KSFLASH.JNL") == c.bytes);

        const std::string before = b.read("flash.bin");
        auto update = b.run();
        EXPECT_EQ(update.status, 1);
        EXPECT_NE(update.out.find("Journal KSFLASH.JNL of an interrupted write is still here; nothing erased\n"),
                  std::string::npos)
            << update.out;
        EXPECT_EQ(b.read("flash.bin").substr(0x40000, 0x1000), before.substr(0x40000, 0x1000));
        EXPECT_TRUE(b.read("KSFLASH.JNL") == c.bytes);
    }
}

// Under "-o" the flash is a file: no journal is written, none is replayed.
TEST(Journal, FileDeviceKeepsNoJournal) {
    CutBench b;
    auto r = b.run(0, {"cut.img", "-newImg", "-y", "-o", "1M"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(b.exists("KSFLASH.JNL"));
}

// A journal that cannot be put on the disk stops the write before the
// erase.
TEST(Journal, JournalThatCannotBeWrittenStopsTheWrite) {
    CutBench b;
    const std::string before = b.read("flash.bin");
    std::filesystem::create_symlink("missing/KSFLASH.JNL", b.path() / "KSFLASH.JNL");
    auto r = b.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Journal KSFLASH.JNL could not be written; nothing erased\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Flashed Successful"), std::string::npos);
    EXPECT_TRUE(b.read("flash.bin") == before) << "the first write that needs the journal is the first write";
}

}  // namespace
