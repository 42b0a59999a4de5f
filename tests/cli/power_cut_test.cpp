// The power cut of the emulated PC and the journal that carries a
// read-modify-write over it: a cut stops everything at once and leaves the
// chips as they were; the next run puts back a sector that the cut left
// erased, and a journal it cannot use is reported and kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

#include "cli/cli_harness.h"
#include "cut/cut_matrix.h"

namespace {

using nlohmann::json;

constexpr uint32_t kChipSize = 0x100000;
// The flash's journal and record, in the folder of its machine file.
const std::string kJournal = "KS020000.JNL", kRecord = "KS020000.PLN";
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
// must survive: the journal holds them. A listing leaves it alone; the next
// write puts them back, before its question, and then writes the sector
// again.
TEST(Journal, CutAfterTheEraseOfAKeptSectorIsRestoredByTheNextWrite) {
    CutBench reference;
    ASSERT_EQ(reference.run().status, 0);
    const std::string expected = reference.read("flash.bin");
    const uint64_t erase = reference.erase_command(0x40000);
    ASSERT_NE(erase, 0u);
    EXPECT_FALSE(reference.exists(kJournal));

    CutBench b;
    ASSERT_EQ(b.run(erase + 1).status, 5);
    const std::string cut = b.read("flash.bin");
    EXPECT_EQ(cut.substr(0x40000, 0x1000), std::string(0x1000, '\xFF')) << "the cut left it erased";
    ASSERT_TRUE(b.exists(kJournal));

    // A listing says what the flash keeps and what comes of it, and writes
    // nothing.
    auto listed = b.run(0, {"-l"});
    EXPECT_EQ(listed.status, 0);
    const std::string journal = (b.path() / kJournal).string(), record = (b.path() / kRecord).string();
    EXPECT_NE(listed.out.find("Journal " + journal + " is kept\nIt keeps 1000 bytes at 40000 of 02:00.0 for a write "
                              "of 100 bytes at 40100; the next write of this flash puts them back\nJournal " +
                              record + " is kept\nIt is the update of 02:00.0 with a file of CRC "),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(", at step 3 of 5: finish it with \"ksflash cut.img -newImg -y\", or remove " + record +
                              " to give it up; the flash keeps what it holds now\n"),
              std::string::npos)
        << listed.out;
    EXPECT_TRUE(b.read("flash.bin") == cut) << "a listing writes nothing";
    ASSERT_TRUE(b.exists(kJournal));

    auto r = b.run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Restoring 1000 bytes at 40000 from an interrupted write\n"
                         "Finishing an interrupted update from step 3 of 5\n\nPress \"Y\""),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(b.read("flash.bin") == expected) << "the re-run ends as the uninterrupted run";
    EXPECT_FALSE(b.exists(kJournal));
    EXPECT_FALSE(b.exists(kRecord));
    EXPECT_EQ(b.stats()["adapters"][0]["protocol_errors"], 0);
}

// A journal the program cannot use is never removed and never replayed: a
// damaged one, one for another flash in the slot, one whose sector holds
// other data than the interrupted write left (a journal of another board,
// or one that could not be removed), and a name that is no file. A listing
// mentions it and writes nothing; a write or an erase says why it is kept
// and what to do, touches nothing and fails: the journal may hold the only
// copy of its sector.
TEST(Journal, JournalThatCannotBeUsedIsReportedAndKept) {
    CutBench reference;
    ASSERT_EQ(reference.run().status, 0);
    CutBench cut;
    ASSERT_EQ(cut.run(reference.erase_command(0x40000) + 1).status, 5);
    const std::string journal = cut.read(kJournal);
    const std::string cut_flash = cut.read("flash.bin");

    std::string damaged = journal;
    damaged[100] = char(damaged[100] ^ 1);
    // Another bus, with a CRC that holds: the register is the complement of
    // zlib's CRC-32.
    std::string elsewhere = journal;
    elsewhere[8] = 7;
    const size_t body = elsewhere.size() - 4;
    const uint32_t reg = ~(uint32_t)crc32(0, reinterpret_cast<const Bytef*>(elsewhere.data()), (uInt)body);
    for (int i = 0; i < 4; ++i) elsewhere[body + i] = char(reg >> (8 * i));
    // The sector holds newer data: a byte around the section has a 0 bit
    // where the journal's byte has a 1, so no write of the journal's could
    // have left it there.
    std::string newer = cut_flash;
    newer[0x40000] = 0x00;
    const struct Case {
        const char* name;
        std::string bytes;  // the journal; empty: a FIFO of that name
        std::string flash;
        std::string why;
    } cases[] = {
        {"damaged", damaged, cut_flash, "is damaged"},
        {"cut short", journal.substr(0, 2000), cut_flash, "is damaged"},
        {"for another adapter", elsewhere, cut_flash, "is for another write"},
        {"over newer data", journal, newer, "does not match the flash"},
        {"over the sector as the write left it done", journal, reference.read("flash.bin"), ""},
        {"a FIFO", "", cut_flash, "is not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CutBench b;
        b.write("flash.bin", c.flash);
        if (c.bytes.empty())
            ASSERT_EQ(mkfifo((b.path() / kJournal).c_str(), 0644), 0);
        else
            b.write(kJournal, c.bytes);
        const std::string path = (b.path() / kJournal).string();
        auto listed = b.run(0, {"-l"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_NE(listed.out.find("Journal " + path), std::string::npos) << listed.out;
        EXPECT_TRUE(b.read("flash.bin") == c.flash);
        if (c.why.empty()) {
            // Every byte around the section is the journal's: the write
            // finished but for the journal's removal. It is put back and
            // written again.
            auto r = b.run();
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(b.read("flash.bin") == reference.read("flash.bin"));
            EXPECT_FALSE(b.exists(kJournal));
            continue;
        }
        const std::string line = "Journal " + path + " " + c.why + "; it is kept\nIt ";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"cut.img", "-newImg", "-y"}, {"-erase", "-y"}}) {
            auto r = b.run(0, args);
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("remove " + path + " to give it up; the flash keeps what it holds now\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("Press"), std::string::npos) << "it stops before the question:\n" << r.out;
            EXPECT_TRUE(b.read("flash.bin") == c.flash) << args[0] << ": the flash was touched";
            EXPECT_TRUE(c.bytes.empty() || b.read(kJournal) == c.bytes);
        }
    }
}

// Under "-o" the flash is a file: no journal is written, none is replayed.
TEST(Journal, FileDeviceKeepsNoJournal) {
    CutBench b;
    auto r = b.run(0, {"cut.img", "-newImg", "-y", "-o", "1M"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(b.exists(kJournal));
    EXPECT_FALSE(b.exists(kRecord));
}

// A journal that cannot be put on the disk (the disk takes files of 2 KiB,
// the record but not a journal of a sector) stops the write before the
// erase, and leaves no record.
TEST(Journal, JournalThatCannotBeWrittenStopsTheWrite) {
    CutBench b;
    const std::string before = b.read("flash.bin");
    cli::Result r;
    {
        cli::FileSizeLimit small(2048);
        r = b.run();
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Journal " + (b.path() / "KS020000.TMP").string() + " could not be written; nothing erased\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Flashed Successful"), std::string::npos);
    EXPECT_TRUE(b.read("flash.bin") == before) << "the first write that needs the journal is the first write";
    EXPECT_FALSE(b.exists(kRecord));
}

}  // namespace
