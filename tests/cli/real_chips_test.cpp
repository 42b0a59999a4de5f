// The program on every part of the emulated PC's catalog, as the real chips
// behind the chip table behave: identified with its real size, written,
// read back, erased whole, at the datasheets' typical and maximum times;
// two adapters with different parts, each served by its own chip
// description; and a controller that stops answering in the middle of a
// write.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_harness.h"
#include "real_chip_parts.h"

namespace {

using nlohmann::json;

using Part = RealPart;
const auto& kParts = kRealParts;

std::string part_name(const Part& p) { return real_part_name(p); }

using cli::random_bytes;

json flash_of(const Part& p, const std::string& contents) {
    json f = {{"jedec", p.jedec}, {"contents", contents}};
    if (p.early) f["revision"] = "early";
    return f;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

// One adapter of a bench: its part, device identifier, contents file and
// faults.
struct Slot {
    Part part;
    const char* device;
    const char* contents;
    json faults = json::object();
};

// A folder with a machine of the given adapters, each chip full of random
// bytes, and a way to run ksflash on it.
class Bench {
public:
    Bench(const std::vector<Slot>& slots, const char* timing) {
        json adapters = json::array();
        uint32_t seed = 7;
        for (const Slot& s : slots) {
            cli::write_file(dir_ / s.contents, random_bytes(s.part.size, seed++));
            json a = {{"device_id", s.device}, {"flash", flash_of(s.part, s.contents)}};
            if (!s.faults.empty()) a["faults"] = s.faults;
            adapters.push_back(a);
        }
        machine_ = cli::write_machine(dir_.path(), {{"adapters", adapters}, {"chip_timing", timing}});
    }
    cli::Result run(const std::vector<std::string>& args) {
        auto r = cli::run(KSFLASH_BIN, args,
                          {{"KSFLASH_MACHINE", machine_.string()}, {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()}},
                          "", dir_.path());
        stats_ = json::parse(cli::read_file(dir_ / "stats.json"));
        return r;
    }
    std::string read(const std::string& name) const { return cli::read_file(dir_ / name); }
    void write(const std::string& name, const std::string& bytes) { cli::write_file(dir_ / name, bytes); }
    const json& stats() const { return stats_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    cli::TempDir dir_;
    std::filesystem::path machine_;
    json stats_;
};

// The first byte where two images differ outside [first, end), or -1.
int64_t changed_outside(const std::string& before, const std::string& after, uint32_t first, uint32_t end) {
    // memcmp tells whether a side changed; only then is the byte looked for.
    for (const auto& [from, to] : {std::pair<size_t, size_t>{0, first}, {end, before.size()}}) {
        if (std::memcmp(before.data() + from, after.data() + from, to - from) == 0) continue;
        for (size_t at = from;; ++at)
            if (before[at] != after[at]) return int64_t(at);
    }
    return -1;
}

class RealChips : public ::testing::TestWithParam<Part> {};

// Identify, raw writes at unaligned offsets (one ending at the chip's last
// byte), backup of the whole chip and whole-chip erase, at typical and at
// maximum chip timing.
TEST_P(RealChips, IdentifiedWrittenReadBackAndErased) {
    const Part& p = GetParam();
    if (!real_part_in_this_build(p)) GTEST_SKIP() << "a large part: the optimised build runs it";
    for (const char* timing : real_part_timings()) {
        SCOPED_TRACE(std::string(timing) + " timing");
        Bench b({{p, "5D07", "chip.bin"}}, timing);

        auto listed = b.run({"-l"});
        EXPECT_EQ(listed.status, 0);
        char size_text[40];
        std::snprintf(size_text, sizeof size_text, "Size:         %8u Bytes", p.size);
        EXPECT_NE(listed.out.find(size_text), std::string::npos) << listed.out;
        char unit_text[40];
        std::snprintf(unit_text, sizeof unit_text, "Sector Size:  %8u Bytes", p.unit);
        EXPECT_NE(listed.out.find(unit_text), std::string::npos) << listed.out;

        // Into random contents: ranges that start and end inside a unit,
        // one spanning more than one unit, one ending at the chip's last
        // byte.
        const struct {
            uint32_t offset, length;
        } writes[] = {{2 * p.unit + 0x1A3, p.unit + p.unit / 2 + 37}, {p.size / 2 - 0x31, 0x1F5}, {p.size - 41, 41}};
        uint32_t seed = 100;
        for (const auto& w : writes) {
            SCOPED_TRACE("raw write at " + hex(w.offset));
            const std::string before = b.read("chip.bin");
            const std::string data = random_bytes(w.length, seed++);
            b.write("data.bin", data);
            auto r = b.run({"data.bin", "-forcedid", "5D07", "-raw", "-off", hex(w.offset), "-y"});
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("flashed successful!!"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("timeout"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
            const std::string after = b.read("chip.bin");
            EXPECT_EQ(after.substr(w.offset, w.length), data);
            // Whatever the part's opcodes erase, no byte outside the range
            // changes.
            EXPECT_EQ(changed_outside(before, after, w.offset, w.offset + w.length), -1);
            const json& a = b.stats()["adapters"][0];
            EXPECT_EQ(a["protocol_errors"], 0);
            // A byte-program part gets one byte per command; a page-program
            // part close to four.
            const uint64_t commands = a["program_commands"], bytes = a["bytes_programmed"];
            if (p.byte_program)
                EXPECT_EQ(commands, bytes);
            else
                EXPECT_GE(bytes, 3 * commands);
        }

        auto backup = b.run({"-bkup", "-did", "5D07", "-raw", "-off", "0", "-len", hex(p.size), "-name", "b.bin"});
        EXPECT_EQ(backup.status, 0) << backup.out;
        EXPECT_EQ(b.read("b.bin"), b.read("chip.bin"));

        b.write("data.bin", random_bytes(16, 1));
        auto erased = b.run({"data.bin", "-forcedid", "5D07", "-raw", "-off", "0", "-y", "-w"});
        EXPECT_EQ(erased.status, 0) << erased.out;
        EXPECT_NE(erased.out.find("Bravo!! Erase Successful!!"), std::string::npos) << erased.out;
        EXPECT_EQ(erased.out.find("timeout"), std::string::npos) << erased.out;
        EXPECT_EQ(b.read("chip.bin"), std::string(p.size, '\xFF'));
        EXPECT_EQ(b.stats()["adapters"][0]["chip_erases"], 1);
        EXPECT_EQ(b.stats()["adapters"][0]["protocol_errors"], 0);
    }
}

// Two adapters with different parts: the one identified first (5D00) is
// written with its own opcodes and units, never those of the one found
// after it; the other chip stays as it was.
TEST_P(RealChips, BesideEveryOtherPartOnASecondAdapter) {
    const Part& p = GetParam();
    if (!real_part_in_this_build(p)) GTEST_SKIP() << "a large part: the optimised build runs it";
    for (const Part& other : kParts) {
        if (std::string(other.jedec) == p.jedec && other.early == p.early) continue;
        if (!real_part_in_this_build(other)) continue;
        SCOPED_TRACE("beside " + part_name(other));
        Bench b({{p, "5D00", "first.bin"}, {other, "5D07", "second.bin"}}, "typical");
        const std::string first = b.read("first.bin"), second = b.read("second.bin");
        const uint32_t offset = p.unit + 0x2F1, length = 300;
        const std::string data = random_bytes(length, 5);
        b.write("data.bin", data);
        auto r = b.run({"data.bin", "-forcedid", "5D00", "-raw", "-off", hex(offset), "-y"});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string after = b.read("first.bin");
        EXPECT_EQ(after.substr(offset, length), data);
        EXPECT_EQ(changed_outside(first, after, offset, offset + length), -1);
        EXPECT_EQ(b.read("second.bin"), second);
        for (const json& a : b.stats()["adapters"]) EXPECT_EQ(a["protocol_errors"], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Catalog, RealChips, ::testing::ValuesIn(kParts),
                         [](const ::testing::TestParamInfo<Part>& info) { return part_name(info.param); });

// The older sibling of 1F 44 01 lacks the table's erase commands: it is
// refused, and nothing is written to it.
TEST(RealChipsRefused, PartWithoutTheTablesEraseCommandsIsNotUsed) {
    const Part old = {"1F4400", false, 0x80000, 0x1000, 0x10000};
    Bench b({{old, "5D07", "chip.bin"}}, "typical");
    const std::string before = b.read("chip.bin");
    b.write("data.bin", random_bytes(64, 9));
    auto r = b.run({"data.bin", "-forcedid", "5D07", "-raw", "-off", "1000", "-y"});
    EXPECT_NE(r.out.find("Flash ID 0000441F is not supported\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("flashed successful"), std::string::npos) << r.out;
    EXPECT_EQ(b.read("chip.bin"), before);
}

// With a 1F 63 adapter beside an EF 40 14 one, the erase of the first used
// the second chip's opcodes: 0x20 is no command of the 1F 63, whose sector
// protection commands then polled for nothing.
TEST(RealChipsTwoAdapters, EraseOfTheFirstChipUsesItsOwnOpcodes) {
    const Part& old = real_part("1F63");
    const Part& newer = real_part("EF4014");
    Bench b({{old, "5D00", "a.bin"}, {newer, "5D07", "b.bin"}}, "typical");
    const std::string second = b.read("b.bin");
    auto r = b.run({"-erase", "-did", "5D00", "-off", "0", "-y"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(b.read("a.bin").substr(0, 0x10000), std::string(0x10000, '\xFF'));
    EXPECT_NE(b.read("a.bin").substr(0x10000), std::string(0x30000, '\xFF'));
    EXPECT_EQ(b.read("b.bin"), second);
    const json& a = b.stats()["adapters"][0];
    EXPECT_EQ(a["erase_counts"], json({{"0x0", 1}}));
    EXPECT_EQ(a["sector_erases"], 1);
    EXPECT_EQ(a["protocol_errors"], 0);
}

// A board that holds the chip's write protection: the sector that stays
// protected fails the write with its address before anything is erased or
// programmed: the first protection sector of the write's range, or of the
// update's.
TEST(RealChipsProtectionStuck, WriteFailsBeforeAnythingIsProgrammed) {
    const json manifest = {{"sections",
                            {{{"name", "FIRMWARE"}, {"placement", "marker"}, {"flash_offset", "0x40000"},
                              {"fill", "A1B2C3D4"}, {"size", 0x100}},
                             {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
                              {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
    for (const char* jedec : {"1F0400", "1F4401"}) {
        SCOPED_TRACE(jedec);
        Bench b({{real_part(jedec), "5D07", "chip.bin", {{"protection_stuck", true}}}}, "typical");
        const std::string before = b.read("chip.bin");
        b.write("data.bin", random_bytes(0x100, 12));
        b.write("image.json", manifest.dump());
        ASSERT_EQ(cli::run(KSIMAGE_BIN, {"build", "image.json", "-o", "full.img"}, {}, "", b.dir()).status, 0);
        const struct {
            std::vector<std::string> args;
            const char* line;
        } runs[] = {
            {{"data.bin", "-forcedid", "5D07", "-raw", "-off", "71000", "-y"}, "Flash sector at 70000 stays protected!!\n"},
            // The rebuilt image at 0x20000 is the lowest range of the update.
            {{"full.img", "-newImg", "-y"}, "Flash sector at 20000 stays protected!!\n"},
        };
        for (const auto& run : runs) {
            SCOPED_TRACE(run.args[0]);
            auto r = b.run(run.args);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(run.line), std::string::npos) << r.out;
            EXPECT_EQ(b.stats()["adapters"][0]["program_commands"], 0);
            EXPECT_EQ(b.stats()["adapters"][0]["sector_erases"], 0);
            EXPECT_EQ(b.read("chip.bin"), before);
        }
    }
}

// A controller that stops answering part-way through a write: the write
// ends within one time limit per step, with a handful of lines.
TEST(RealChipsHungController, WriteEndsWithinOneLimitAndAFewLines) {
    const Part& chip = real_part("C22014");
    Bench b({{chip, "5D07", "chip.bin", {{"controller_hang_after", 2000}}}}, "typical");
    b.write("data.bin", random_bytes(0x1000, 11));
    auto r = b.run({"data.bin", "-forcedid", "5D07", "-raw", "-off", "20000", "-y"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("flashed successful"), std::string::npos) << r.out;
    size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_LT(lines, 30u) << r.out;
    EXPECT_LT(b.stats()["virtual_us"].get<uint64_t>(), 3000000u) << r.out;
}

}  // namespace
