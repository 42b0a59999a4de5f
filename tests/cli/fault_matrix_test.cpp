// Every write path against every fault it can meet, end to end on the
// emulated PC: the run prints its failure, never a success line, ends with
// the status of a failure, and the flash outside the range the command was
// writing keeps every byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;

constexpr uint32_t kChipSize = 0x100000;  // C22014
constexpr uint32_t kAt = 0x8000;          // where the single files go

const std::string kFailed = "\nFlash Failed!!\n";
const std::string kNoFlash = "664 timeout\n664 timeout\n664 timeout\nNo supported flash found!!\n";

// The last line of each way a run reports success.
const char* const kSuccessLines[] = {
    "Data is flashed perfectly!!", "flashed successful!!", "Flashed Successful!!", "complete!!",
    "Data comparison succeeded",   "Erase Only. Gotta go now.",
};

// What the flash holds before every run: no byte is 0xFF or 0x00, so both
// an erase and a program show.
std::string old_contents() {
    std::string s(kChipSize, '\0');
    for (uint32_t i = 0; i < kChipSize; ++i) s[i] = char(0x11 + (i * 7 + (i >> 9)) % 0xE0);
    return s;
}

// Raw data whose bytes are never 0xFF, so that a stuck byte fails.
std::string raw_data(uint32_t n) {
    std::string s(n, '\0');
    for (uint32_t i = 0; i < n; ++i) s[i] = char(i & 0x7F);
    return s;
}

class Bench {
public:
    explicit Bench(const json& faults) {
        cli::write_file(dir_ / "flash.bin", old_contents());
        json adapter = {{"device_id", "5D07"}, {"flash", {{"jedec", "C22014"}, {"contents", "flash.bin"}}}};
        if (!faults.empty()) adapter["faults"] = faults;
        machine_ = cli::write_machine(dir_.path(), {{"adapters", json::array({adapter})}});
    }

    std::string file(const std::string& name, const std::string& bytes) {
        cli::write_file(dir_ / name, bytes);
        return name;
    }
    std::string folder(const std::string& name) {
        std::filesystem::create_directory(dir_ / name);
        return name;
    }
    std::string rom(const std::string& name, uint32_t size) {
        auto r = cli::run(KSIMAGE_BIN, {"rom", "-o", name, "--device-id", "0x5D07", "--size", std::to_string(size)}, {},
                          "", dir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }
    std::string read(const std::string& name) { return cli::read_file(dir_ / name); }

    cli::Result run(const std::vector<std::string>& args) {
        return cli::run(KSFLASH_BIN, args, {{"KSFLASH_MACHINE", machine_.string()}}, "", dir_.path());
    }

private:
    cli::TempDir dir_;
    std::filesystem::path machine_;
};

json stuck_at(uint32_t address) { return {{"stuck_bits", {{{"address", address}, {"mask", 0xFF}}}}}; }
json erase_fail_at(uint32_t address) { return {{"erase_fail", {address}}}; }
const json kHang = {{"controller_hang", true}};
const json kNoFault = json::object();

struct Row {
    const char* path;
    const char* fault;
    json faults;
    std::function<std::vector<std::string>(Bench&)> setup;  // makes the files, gives the arguments
    std::string failure;  // printed by the engine or the command
    int status;
    uint32_t first, end;  // the range the command was writing; nothing outside it may change
};

std::vector<std::string> raw_write(const std::string& name) {
    return {name, "-forcedid", "5D07", "-raw", "-off", "8000", "-y"};
}
std::vector<std::string> rom_write(const std::string& name) { return {name, "-forcedid", "5D07", "-off", "8000", "-y"}; }
std::vector<std::string> backup_to(const std::string& name) {
    return {"-bkup", "-did", "5D07", "-raw", "-off", "8000", "-len", "2000", "-name", name};
}
const std::vector<std::string> kEraseCommand = {"-erase", "-did", "5D07", "-y"};

std::vector<Row> rows() {
    auto raw = [](Bench& b) { return raw_write(b.file("raw.bin", raw_data(0x1000))); };
    auto rom = [](Bench& b) { return rom_write(b.rom("rom.bin", 0x2000)); };
    return {
        // Single-file write, raw. A folder opens but has no readable bytes;
        // its far end puts it beyond the flash.
        {"raw", "stuck_bits", stuck_at(kAt + 6), raw, "Verify failed at 08006\n", 1, kAt, kAt + 0x1000},
        {"raw", "erase_fail", erase_fail_at(kAt), raw, "Oops!! Erase Failed!! Call Help!!\n" + kFailed, 1, kAt,
         kAt + 0x1000},
        {"raw", "controller_hang", kHang, raw, kNoFlash, 0, 0, 0},
        {"raw", "missing file", kNoFault, [](Bench&) { return raw_write("missing.bin"); },
         "ROM Image missing.bin not found\n", 1, 0, 0},
        {"raw", "unreadable file", kNoFault, [](Bench& b) { return raw_write(b.folder("folder.bin")); },
         "Offset is over range : 32768!!\n", 0, 0, 0},

        // Single-file write, option ROM.
        {"rom", "stuck_bits", stuck_at(kAt + 6), rom, "Verify failed at 08006\n", 1, kAt, kAt + 0x2000},
        {"rom", "erase_fail", erase_fail_at(kAt + 0x1000), rom, "Oops!! Erase Failed!! Call Help!!\n" + kFailed, 1,
         kAt, kAt + 0x2000},
        {"rom", "controller_hang", kHang, rom, kNoFlash, 0, 0, 0},
        {"rom", "file ends early", kNoFault,
         [](Bench& b) { return rom_write(b.file("cut.bin", b.read(b.rom("rom.bin", 0x2000)).substr(0, 0x1000))); },
         " is non-zero\n", 1, 0, 0},
        {"rom", "missing file", kNoFault, [](Bench&) { return rom_write("missing.bin"); },
         "ROM Image missing.bin not found\n", 1, 0, 0},
        {"rom", "unreadable file", kNoFault, [](Bench& b) { return rom_write(b.folder("folder.bin")); },
         "Error seeking for Device ID in requested ROM image\n", 1, 0, 0},

        // Erase command, top down: the sectors above the one that never
        // erases are erased, the ones below it untouched. Stuck bits never
        // show in an erase.
        {"erase", "erase_fail", erase_fail_at(0x80000), [](Bench&) { return kEraseCommand; },
         "Erase at 00081000\n" + kFailed, 1, 0x80000, kChipSize},
        {"erase", "controller_hang", kHang, [](Bench&) { return kEraseCommand; }, kNoFlash, 0, 0, 0},

        // Backup: it only reads the flash.
        {"backup", "file cannot be written", kNoFault, [](Bench&) { return backup_to("/dev/full"); },
         "Write failed at 32768!!\n", 1, 0, 0},
        {"backup", "file cannot be created", kNoFault, [](Bench&) { return backup_to("no-folder/backup.bin"); },
         "File no-folder/backup.bin could not be created!!\n", 0, 0, 0},
        {"backup", "controller_hang", kHang, [](Bench&) { return backup_to("backup.bin"); }, kNoFlash, 0, 0, 0},
    };
}

TEST(FaultMatrix, EveryFailureIsReportedAndKeepsTheRestOfTheFlash) {
    const std::string before = old_contents();
    for (const Row& row : rows()) {
        SCOPED_TRACE(std::string(row.path) + " / " + row.fault);
        Bench b(row.faults);
        auto r = b.run(row.setup(b));

        EXPECT_NE(r.out.find(row.failure), std::string::npos) << r.out;
        for (const char* line : kSuccessLines) EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_EQ(r.status, row.status) << r.out;

        const std::string after = b.read("flash.bin");
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(after.compare(0, row.first, before, 0, row.first) == 0) << "changed below the range";
        EXPECT_TRUE(after.compare(row.end, std::string::npos, before, row.end, std::string::npos) == 0)
            << "changed above the range";
    }
}

}  // namespace
