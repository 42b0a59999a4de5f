// Choosing the machine: machine-file checks, the default machine, the lazy
// load, and what lasts between runs.
#include <sys/stat.h>

#include "sim_test_support.h"

namespace {

using namespace simtest;
using nlohmann::json;

// Offers the simulator machine descriptions that are broken, spelled in different ways, named by
// KSFLASH_MACHINE or absent, and checks the messages, the files left on disk and what the emulated
// hardware then answers. use_machine_json returns its objection as text, while a file named by the
// variable is read at the first hardware access, and a bad one ends the process. The variable must
// therefore be set before such an access, and cases that end the process run in EXPECT_EXIT's
// child.
class MachineFile : public SimTest {};

// The temporary stream closes at the end of its statement, so the file is complete before the path
// is returned. The folder must exist already: a failed open is not reported.
std::string write_file(const fs::path& p, const std::string& body) {
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
}

// PCI configuration through the two ports: the address goes to 0xCF8 first, then the data is read
// at 0xCFC. Bit 31 enables the cycle; bus 2, device 0, function 0, register 0x10 make 0x80020010.
// Nothing is masked, so a device above 31 or a function above 7 would spill into the neighbouring
// field.
uint32_t cfg_read(unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
    sim::port_out32(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | reg);
    return sim::port_in32(0xCFC);
}

TEST_F(MachineFile, RejectsWithTheReason) {
    // Must exist before the cases run: one of them names it as the contents of a 1048576-byte
    // chip.
    write_file(dir_ / "short.bin", std::string(1000, '\xFF'));
    json seventeen = json::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back({{"device_id", 1}});
    // The second entry names no bus, yet the expected clash is at 03:00.0: an adapter in second
    // place falls on bus 3 by default.
    json dup = json::array({{{"device_id", 1}, {"bus", 3}}, {{"device_id", 2}}});
    // 0x900 lies between the powers of two 0x800 and 0x1000, and a PCI BAR's size has to be a
    // power of two.
    json bad_bars = {nullptr, nullptr, nullptr, nullptr, nullptr, {{"base", 0xE0900000u}, {"size", 0x900}}};
    // reason need only occur somewhere in the message, so the long list of catalog identifiers is
    // checked by its beginning alone.
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"adaptors": []})", "unknown key \"adaptors\""},
        {R"({"v86": 1})", "v86: wrong type"},
        {R"({"kbc_output_port": 256})", "kbc_output_port: out of range"},
        {R"({"adapters": {}})", "adapters: wrong type"},
        {json{{"adapters", seventeen}}.dump(), "adapters: more than 16 adapters"},
        {R"({"adapters": [{"vendor_id": 1}]})", "adapters[0].device_id: required"},
        {R"({"adapters": [{"device_id": true}]})", "adapters[0].device_id: wrong type"},
        {R"({"adapters": [{"device_id": 1.5}]})", "adapters[0].device_id: wrong type"},
        {R"({"adapters": [{"device_id": "5DZZ"}]})", "adapters[0].device_id: bad hex string \"5DZZ\""},
        {R"({"adapters": [{"device_id": "0x"}]})", "adapters[0].device_id: bad hex string"},
        {R"({"adapters": [{"device_id": "10000"}]})", "adapters[0].device_id: out of range"},
        {R"({"adapters": [{"device_id": -1}]})", "adapters[0].device_id: out of range"},
        {R"({"adapters": [{"device_id": 1, "device": 32}]})", "adapters[0].device: out of range"},
        {R"({"adapters": [{"device_id": 1, "function": 8}]})", "adapters[0].function: out of range"},
        {R"({"adapters": [{"device_id": 1, "colour": 1}]})", "adapters[0]: unknown key \"colour\""},
        {json{{"adapters", dup}}.dump(), "adapters[1]: PCI location 03:00.0 already used by adapters[0]"},
        {R"({"adapters": [{"device_id": 1, "interface": "serial"}]})", "adapters[0].interface: unknown interface"},
        {R"({"adapters": [{"device_id": 1, "index_mode": "odd"}]})", "adapters[0].index_mode: unknown index mode"},
        {R"({"adapters": [{"device_id": 1, "bars": [null]}]})", "adapters[0].bars: out of range"},
        {json{{"adapters", {{{"device_id", 1}, {"bars", bad_bars}}}}}.dump(), "adapters[0].bars[5].size: out of range"},
        {R"({"adapters": [{"device_id": 1, "bars": [null,null,null,null,null,null]}]})",
         "adapters[0]: bars[5] does not hold the registers of this interface"},
        {R"({"adapters": [{"device_id": 1, "flash": {"contents": "a.bin"}}]})", "adapters[0].flash.jedec: required"},
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "C2201", "contents": "a.bin"}}]})",
         "adapters[0].flash.jedec: bad hex string"},
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "AB12", "contents": "a.bin"}}]})",
         "adapters[0].flash.size: required for a chip not in the catalog"},
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "C22014", "size": 4096, "contents": "a.bin"}}]})",
         "adapters[0].flash.size: does not match the catalog chip"},
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "C22014", "contents": "short.bin"}}]})",
         "short.bin has 1000 bytes, the chip holds 1048576"},
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "C22014", "contents": "no/such/dir/a.bin"}}]})",
         "cannot be created"},
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "C22014", "contents": "a.bin", "wp": true}}]})",
         "adapters[0].flash: unknown key \"wp\""},
        // A chip is named by its whole identifier.
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "BF25", "size": 524288, "contents": "a.bin"}}]})",
         "adapters[0].flash.jedec: \"BF25\" is only the start of catalog identifiers (1F63 1F0400"},
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "C22014", "contents": "a.bin", "revision": "early"}}]})",
         "adapters[0].flash.revision: the catalog has no early revision of this chip"},
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "C22017", "contents": "a.bin", "revision": "first"}}]})",
         "adapters[0].flash.revision: unknown revision \"first\""},
        {R"({"chip_timing": "slow"})", "chip_timing: unknown timing \"slow\" (typical or maximum)"},
        {R"({"chip_timing": 2})", "chip_timing: wrong type"},
        {R"({"adapters": [{"device_id": 1, "faults": {"controller_hang_after": 0}}]})",
         "adapters[0].faults.controller_hang_after: out of range"},
        {R"({"adapters": [{"device_id": 1, "parallel": [{"cs": 0, "id": 1, "contents": "p.bin"}]}]})",
         "adapters[0].parallel: only for interface \"parallel\""},
        {R"({"adapters": [{"device_id": 1, "interface": "parallel", "parallel": [{"cs": 4, "id": 1, "contents": "p"}]}]})",
         "adapters[0].parallel[0].cs: out of range"},
        {R"({"adapters": [{"device_id": 1, "faults": {"stuck": []}}]})", "adapters[0].faults: unknown key \"stuck\""},
        {R"({"adapters": [{"device_id": 1, "spi_max_program_bytes": 0}]})", "adapters[0].spi_max_program_bytes: out of range"},
        {R"({"adapters": [{"device_id": 1, "spi_max_program_bytes": 5}]})", "adapters[0].spi_max_program_bytes: out of range"},
        {R"({"adapters": [{"device_id": 1, "faults": {"protection_stuck": 1}}]})",
         "adapters[0].faults.protection_stuck: wrong type"},
        {R"({"adapters": [{"device_id": 1, "flash": {"jedec": "1F63", "contents": "a.bin"}, "faults": {"erase_fail": [262144]}}]})",
         "adapters[0].faults.erase_fail[0]: out of range"},
    };
    for (const auto& c : cases) {
        std::string why = sim::use_machine_json(c.text, dir_.string());
        // An accepted description gives an empty message, in which no reason can be found, so it
        // fails here too.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << "\n gave: " << why;
    }
    // None of the rejected files left a contents file behind.
    EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
}

// The first adapter is valid and only the second has an unknown key, so a loader that created
// files while reading adapter by adapter would leave first.bin behind.
TEST_F(MachineFile, ValidationHappensBeforeAnyFileIsCreated) {
    json m = {{"adapters",
               {{{"device_id", 1}, {"flash", {{"jedec", "C22014"}, {"contents", "first.bin"}}}},
                {{"device_id", 2}, {"flash", {{"jedec", "C22014"}, {"contents", "second.bin"}}}, {"bogus", 0}}}}};
    EXPECT_NE(sim::use_machine_json(m.dump(), dir_.string()), "");
    EXPECT_FALSE(fs::exists(dir_ / "first.bin"));
}

TEST_F(MachineFile, NumbersAsIntegersOrHexStrings) {
    // A string is read as hexadecimal with or without 0x, in either letter case; a JSON number is
    // taken at its value.
    for (json id : {json(0x5D07), json("5D07"), json("0x5D07"), json("0X5d07")}) {
        machine({{"adapters", {{{"device_id", id}, {"vendor_id", "1E5A"}, {"bus", "0x10"}, {"device", 3}, {"function", "2"}}}}});
        // Register 0 holds the device in its upper half and the vendor in its lower; the address
        // written is 0x80101A00.
        EXPECT_EQ(cfg_read(0x10, 3, 2, 0), 0x5D071E5Au) << id.dump();
    }
}

TEST_F(MachineFile, DefaultMachineCreatesErasedContents) {
    // no KSFLASH_MACHINE: the first access loads the built-in machine
    EXPECT_EQ(cfg_read(2, 0, 0, 0x00), 0x5D071E5Bu);
    // Class 01 and subclass 04, a RAID controller, with revision 0x10 in the low byte.
    EXPECT_EQ(cfg_read(2, 0, 0, 0x08), 0x01040010u);
    // Header type 0, the layout with six BARs, and no multi-function bit.
    EXPECT_EQ(cfg_read(2, 0, 0, 0x0C), 0u);
    // Bit 0 of 0xD001 marks I/O space; the base is 0xD000.
    const uint32_t bars[6] = {0xE0000000, 0, 0xD001, 0, 0xE0800000, 0xE0900000};
    for (int b = 0; b < 6; ++b) EXPECT_EQ(cfg_read(2, 0, 0, 0x10 + 4 * b), bars[b]) << "BAR" << b;
    ASSERT_EQ(fs::file_size(dir_ / "ksflash-sim/adapter0.bin"), 1048576u);
    auto mem = sim::flash_contents(0);
    // Checked first because all_of is true of an empty range.
    ASSERT_EQ(mem.size(), 1048576u);
    EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_FALSE(sim::protection_bits_set(0, 0));
    EXPECT_FALSE(sim::a20_open());
    // Bit 1 is the A20 gate: 0xDD has it clear, matching the closed gate above, where 0xDF would
    // have it set.
    EXPECT_EQ(sim::kbc_output_port(), 0xDD);
}

TEST_F(MachineFile, LazyLoadReadsTheNamedFileOnFirstAccess) {
    // Relative contents paths belong to the machine file's folder, not the
    // current one.
    fs::create_directory(dir_ / "m");
    fs::create_directory(dir_ / "elsewhere");
    std::string path = write_file(dir_ / "m/machine.json", one_adapter("C22014", {{"device_id", "5D01"}}).dump());
    setenv("KSFLASH_MACHINE", path.c_str(), 1);
    // With the current folder moved, a contents path resolved against it would put chip.bin in
    // elsewhere instead of m.
    fs::current_path(dir_ / "elsewhere");
    sim::feed_keys("y");
    EXPECT_EQ(sim::read_key(), 'y');  // keys never load the machine
    EXPECT_FALSE(fs::exists(dir_ / "m/chip.bin"));
    // This first hardware access is what loads the machine and creates chip.bin.
    EXPECT_EQ(cfg_read(2, 0, 0, 0), 0x5D011E5Bu);
    EXPECT_TRUE(fs::exists(dir_ / "m/chip.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere/ksflash-sim"));
}

TEST_F(MachineFile, BadNamedFileEndsTheRunWithStatus3) {
    std::string path = write_file(dir_ / "bad.json", R"({"adapters": [], "turbo": true})");
    setenv("KSFLASH_MACHINE", path.c_str(), 1);
    // The pattern is anchored at both ends, so nothing else may reach stderr. The load happens in
    // the child, which leaves this process free to try another file below.
    EXPECT_EXIT(sim::port_in8(0x64), ::testing::ExitedWithCode(3),
                "^ksflash: machine file " + path + ": unknown key \"turbo\"\n$");
    setenv("KSFLASH_MACHINE", (dir_ / "missing.json").c_str(), 1);
    EXPECT_EXIT(sim::read_cr0(), ::testing::ExitedWithCode(3), "machine file .*missing.json: cannot be read");
}

TEST_F(MachineFile, ContentsLastBetweenRuns) {
    json m = one_adapter("C22014");
    machine(m);
    enter_flat();
    Regs r{"indexed"};
    r.program(0x1234, 0x5A);
    EXPECT_EQ(sim::flash_contents(0)[0x1234], 0x5A);
    sim::reset();
    // A new run: the chip holds what was programmed, the latches are fresh.
    machine(m);
    enter_flat();
    // read4 returns four bytes with the one at 0x1234 lowest; the mask leaves out its neighbours.
    EXPECT_EQ(r.read4(0x1234) & 0xFF, 0x5Au);
    EXPECT_EQ(r.status(), 0x00);
    // The file itself holds the byte: a run that ended abruptly keeps it.
    std::ifstream f(dir_ / "chip.bin", std::ios::binary);
    // The offset in the file is the flash address itself. The machine is still loaded here, so the
    // byte has reached the file without waiting for the exit.
    f.seekg(0x1234);
    EXPECT_EQ(f.get(), 0x5A);
}

TEST_F(MachineFile, StatisticsWrittenAtExit) {
    std::string stats = (dir_ / "stats.json").string();
    setenv("KSFLASH_SIM_STATS", stats.c_str(), 1);
    // The child programs one byte and erases the unit at 0x20000 twice without waiting, then
    // leaves through std::exit; the counts below follow from that.
    EXPECT_EXIT(
        {
            machine(one_adapter("C22014"));
            enter_flat();
            Regs r{"indexed"};
            r.program(0x10, 0x00);
            r.erase(0x20, 0x20000);
            r.erase(0x20, 0x20000);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(stats);
    json s = json::parse(in);
    ASSERT_EQ(s["adapters"].size(), 1u);
    const json& a = s["adapters"][0];
    EXPECT_GT(s["virtual_us"].get<uint64_t>(), 0u);
    EXPECT_EQ(a["program_commands"], 1);
    EXPECT_EQ(a["bytes_programmed"], 1);
    EXPECT_EQ(a["sector_erases"], 1);  // the second came while the first was busy
    EXPECT_EQ(a["protocol_errors"], 2);  // its write enable and its erase
    EXPECT_EQ(a["erase_counts"], json({{"0x20000", 1}}));
    // Counters must appear even when nothing was counted, as with chip_erases in this run.
    for (const char* k : {"spi_commands", "read_commands", "block_erases", "chip_erases", "register_reads", "register_writes"})
        EXPECT_TRUE(a.contains(k)) << k;
    // The five parts must add up to the clock exactly, so a new kind of time has to be added to
    // this list as well.
    uint64_t parts = 0;
    for (const char* k : {"chip_busy", "controller", "poll_pauses", "other", "registers"}) parts += s["time_us"][k].get<uint64_t>();
    EXPECT_EQ(parts, s["virtual_us"].get<uint64_t>());
    // The program's 9 us, and of the erase only what passed before the exit.
    EXPECT_GE(s["time_us"]["chip_busy"].get<uint64_t>(), 9u);
}

// Reading a key loads no machine, so there is nothing to report even though the variable names a
// file.
TEST_F(MachineFile, NoStatisticsWithoutAMachine) {
    std::string stats = (dir_ / "stats.json").string();
    setenv("KSFLASH_SIM_STATS", stats.c_str(), 1);
    EXPECT_EXIT(
        {
            sim::feed_keys("");
            sim::read_key();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(stats));
}

}  // namespace
