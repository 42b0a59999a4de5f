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
// A controller that never answers is a failure, not a chip the table does not know.
const std::string kNoAnswer = "664 timeout\n664 timeout\n664 timeout\nThe flash controller did not answer!!\n";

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
    explicit Bench(const json& faults, bool write_protected = false) {
        cli::write_file(dir_ / "flash.bin", old_contents());
        json flash = {{"jedec", "C22014"}, {"contents", "flash.bin"}};
        if (write_protected) flash["protected"] = true;
        json adapter = {{"device_id", "5D07"}, {"flash", flash}};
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
    std::string link(const std::string& name, const std::string& target) {
        std::filesystem::create_symlink(target, dir_ / name);
        return name;
    }
    std::string rom(const std::string& name, uint32_t size, const std::string& vendor = "0x1E5A") {
        auto r = cli::run(KSIMAGE_BIN,
                          {"rom", "-o", name, "--vendor-id", vendor, "--device-id", "0x5D07", "--size", std::to_string(size)},
                          {}, "", dir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }
    std::string image(const std::string& name, const json& manifest) {
        cli::write_file(dir_ / (name + ".json"), manifest.dump());
        auto r = cli::run(KSIMAGE_BIN, {"build", name + ".json", "-o", name}, {}, "", dir_.path());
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
const json kStuckProtection = {{"protection_stuck", true}};

struct Range {
    uint32_t first, end;
};

struct Row {
    const char* path;
    const char* fault;
    json faults;
    std::function<std::vector<std::string>(Bench&)> setup;  // makes the files, gives the arguments
    std::string failure;  // printed by the engine or the command
    int status;
    std::vector<Range> writing;  // the ranges the command was writing; nothing outside them may change
    bool write_protected = false;  // the chip's protection is set at power-on and the program keeps it
};

std::vector<std::string> raw_write(const std::string& name) {
    return {name, "-forcedid", "5D07", "-raw", "-off", "8000", "-y"};
}
std::vector<std::string> with_letter(std::vector<std::string> args, const char* letter) {
    args.push_back(letter);
    return args;
}
std::vector<std::string> rom_write(const std::string& name) { return {name, "-forcedid", "5D07", "-off", "8000", "-y"}; }
std::vector<std::string> backup_to(const std::string& name) {
    return {"-bkup", "-did", "5D07", "-raw", "-off", "8000", "-len", "2000", "-name", name};
}
const std::vector<std::string> kEraseCommand = {"-erase", "-did", "5D07", "-y"};

// A single image: FIRMWARE at its own address and a HW_CONFIG block for the
// adapter; `stated` makes the FIRMWARE entry claim more than its 0x100 bytes.
json single_image(uint32_t stated = 0) {
    json firmware = {{"name", "FIRMWARE"}, {"placement", "marker"}, {"flash_offset", "0x40000"},
                     {"fill", "A1B2C3D4"}, {"size", stated != 0 ? 0x100 : 0x2000}};
    if (stated != 0) firmware["size_field"] = stated;
    return {{"version", "1.2.3.4"},
            {"sections",
             {firmware,
              {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
               {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
}
const std::vector<Range> kSingleAreas = {{0x20000, 0x23000}, {0x40000, 0x42000}};

json dual_image() {
    json spi = {{"version_num", 2},
                {"firmware_1_offset", "0x30000"},
                {"firmware_2_offset", "0xA0000"},
                {"firmware_size", "0x50000"},
                {"nand_info_offset", "0xD1000"}};
    return {{"image_type", 2},
            {"sections",
             {{{"name", "BOOT_HDR"}, {"placement", "marker"}, {"flash_offset", "0x8D000"}, {"spi_header", spi}},
              {{"name", "FIRMWARE"}, {"placement", "marker"}, {"flash_offset", "image"}, {"fill", "F1F2F3F4"},
               {"size", 0x2000}}}}};
}
const std::vector<Range> kDualAreas = {{0x30000, 0x32000}, {0x8D000, 0x8E000}, {0xA0000, 0xA2000}};

std::vector<std::string> full_update(const std::string& image) { return {image, "-newImg", "-y"}; }
std::vector<std::string> single_update(Bench& b) { return full_update(b.image("single.img", single_image())); }
std::vector<std::string> dual_update(Bench& b) { return full_update(b.image("dual.img", dual_image())); }
// "-b FILE" or "-m FILE" with the single image.
std::vector<std::string> with_file(Bench& b, const char* option, const std::string& file) {
    return {b.image("single.img", single_image()), "-newImg", option, file, "-y"};
}
std::vector<std::string> bios_file(Bench& b) { return with_file(b, "-b", b.rom("rom.bin", 0x2000, "0x1E5B")); }
std::vector<std::string> loader_patch(Bench& b) { return with_file(b, "-m", b.file("patch.bin", raw_data(0x1000))); }

std::vector<Row> rows() {
    auto raw = [](Bench& b) { return raw_write(b.file("raw.bin", raw_data(0x1000))); };
    auto rom = [](Bench& b) { return rom_write(b.rom("rom.bin", 0x2000)); };
    return {
        // Single-file write, raw. A folder is no file to write.
        {"raw", "stuck_bits", stuck_at(kAt + 6), raw, "Verify failed at 08006\n", 1, {{kAt, kAt + 0x1000}}},
        {"raw", "erase_fail", erase_fail_at(kAt), raw, "Oops!! Erase Failed!! Call Help!!\n" + kFailed, 1,
         {{kAt, kAt + 0x1000}}},
        {"raw", "controller_hang", kHang, raw, kNoAnswer, 1, {}},
        {"raw", "missing file", kNoFault, [](Bench&) { return raw_write("missing.bin"); },
         "ROM Image missing.bin not found\n", 1, {}},
        {"raw", "a folder as the file", kNoFault, [](Bench& b) { return raw_write(b.folder("folder.bin")); },
         "folder.bin is not a regular file!!\n", 1, {}},

        // Single-file write, option ROM.
        {"rom", "stuck_bits", stuck_at(kAt + 6), rom, "Verify failed at 08006\n", 1, {{kAt, kAt + 0x2000}}},
        {"rom", "erase_fail", erase_fail_at(kAt + 0x1000), rom, "Oops!! Erase Failed!! Call Help!!\n" + kFailed, 1,
         {{kAt, kAt + 0x2000}}},
        {"rom", "controller_hang", kHang, rom, kNoAnswer, 1, {}},
        {"rom", "file ends early", kNoFault,
         [](Bench& b) { return rom_write(b.file("cut.bin", b.read(b.rom("rom.bin", 0x2000)).substr(0, 0x1000))); },
         " is non-zero\n", 1, {}},
        {"rom", "missing file", kNoFault, [](Bench&) { return rom_write("missing.bin"); },
         "ROM Image missing.bin not found\n", 1, {}},
        {"rom", "a folder as the file", kNoFault, [](Bench& b) { return rom_write(b.folder("folder.bin")); },
         "folder.bin is not a regular file!!\n", 1, {}},

        // Erase command, top down: the sectors above the one that never
        // erases are erased, the ones below it untouched. Stuck bits never
        // show in an erase.
        {"erase", "erase_fail", erase_fail_at(0x80000), [](Bench&) { return kEraseCommand; },
         "Erase at 00081000\n" + kFailed, 1, {{0x80000, kChipSize}}},
        {"erase", "controller_hang", kHang, [](Bench&) { return kEraseCommand; }, kNoAnswer, 1, {}},
        // A board that holds the write-protect pin of a protected chip: the
        // protection that stays is named before anything is erased.
        {"erase", "protection_stuck", kStuckProtection, [](Bench&) { return kEraseCommand; },
         "Erasing...\nFlash sector at 00000 stays protected!!\n" + kFailed, 1, {}, true},
        {"raw -e", "protection_stuck", kStuckProtection,
         [](Bench& b) { return with_letter(raw_write(b.file("raw.bin", raw_data(0x1000))), "-e"); },
         "Erasing...\nFlash sector at 08000 stays protected!!\n" + kFailed, 1, {}, true},
        {"full -e", "protection_stuck", kStuckProtection, [](Bench& b) { return with_letter(single_update(b), "-e"); },
         "Flash sector at 20000 stays protected!!\n" + kFailed, 1, {}, true},

        // Backup: it only reads the flash.
        // A name in the folder that leads to a device, for both binaries.
        {"backup", "a device as the file", kNoFault,
         [](Bench& b) { return backup_to(b.link("full.bin", "/dev/full")); },
         "full.bin is not a regular file!!\n", 1, {}},
        {"backup", "file cannot be created", kNoFault, [](Bench&) { return backup_to("no-folder/backup.bin"); },
         "File no-folder/backup.bin could not be created!!\n", 1, {}},
        {"backup", "controller_hang", kHang, [](Bench&) { return backup_to("backup.bin"); }, kNoAnswer, 1, {}},

        // Full-image update, single image: FIRMWARE to its own address, then
        // the header-relative HW_CONFIG and the rebuilt header to 0x20000. A
        // section the file does not hold is refused before anything is
        // written.
        {"full single", "stuck_bits", stuck_at(0x40006), single_update, "Verify failed at 40006, io_size 10\n", 1, kSingleAreas},
        {"full single", "erase_fail", erase_fail_at(0x40000), single_update,
         "RMW failed at 40000\nFlashing failed!!\n" + kFailed, 1, kSingleAreas},
        {"full single", "controller_hang", kHang, single_update, kNoAnswer, 1, {}},
        {"full single", "section ends past the file", kNoFault,
         [](Bench& b) { return full_update(b.image("long.img", single_image(0x2000))); },
         "Image size 2000 of FIRMWARE lies past the end of the file!!\n" + kFailed, 1, {}},
        {"full single", "file shorter than its header says", kNoFault,
         [](Bench& b) {
             std::string image = b.read(b.image("single.img", single_image()));
             return full_update(b.file("cut.img", image.substr(0, image.size() - 0x1000)));
         },
         "failed CRC\n" + kFailed, 1, {}},
        {"full single", "missing file", kNoFault, [](Bench&) { return full_update("missing.img"); },
         "failed signature2\n" + kFailed, 1, {}},
        {"full single", "a folder as the file", kNoFault, [](Bench& b) { return full_update(b.folder("folder.img")); },
         "folder.img is not a regular file!!\n", 1, {}},

        // Full-image update, dual image: both firmware copies and the boot
        // header.
        {"full dual", "stuck_bits", stuck_at(0x30006), dual_update, "Verify failed at 30006, io_size 10\n", 1, kDualAreas},
        {"full dual", "erase_fail", erase_fail_at(0xA0000), dual_update,
         "RMW failed at A0000\nFlashing failed!!\n" + kFailed, 1, kDualAreas},
        {"full dual", "controller_hang", kHang, dual_update, kNoAnswer, 1, {}},

        // The BIOS file of "-b" goes to its slot at 0x18000.
        {"bios file", "stuck_bits", stuck_at(0x18006), bios_file,
         "Verify failed at 18006, io_size 10\n", 1, {{0x18000, 0x1A000}}},
        {"bios file", "erase_fail", erase_fail_at(0x18000), bios_file,
         "RMW failed at 18000\nFlashing BIOS from file failed!!\n" + kFailed, 1, {{0x18000, 0x1A000}}},
        {"bios file", "controller_hang", kHang, bios_file, kNoAnswer, 1, {}},
        {"bios file", "missing file", kNoFault, [](Bench& b) { return with_file(b, "-b", "missing.bin"); },
         "Incoming file not found missing.bin\n", 1, {}},
        {"bios file", "a folder as the file", kNoFault, [](Bench& b) { return with_file(b, "-b", b.folder("folder.bin")); },
         "folder.bin is not a regular file!!\n", 1, {}},

        // The loader patch of "-m" goes to 0x82000.
        {"loader patch", "stuck_bits", stuck_at(0x82006), loader_patch, "Verify failed at 82006, io_size 10\n", 1,
         {{0x82000, 0x83000}}},
        {"loader patch", "erase_fail", erase_fail_at(0x82000), loader_patch,
         "RMW failed at 82000\nFlashing Loader Patch from file failed!!\n" + kFailed, 1, {{0x82000, 0x83000}}},
        {"loader patch", "controller_hang", kHang, loader_patch, kNoAnswer, 1, {}},
        {"loader patch", "missing file", kNoFault, [](Bench& b) { return with_file(b, "-m", "missing.bin"); },
         "Incoming file not found missing.bin\n", 1, {}},
        {"loader patch", "a folder as the file", kNoFault,
         [](Bench& b) { return with_file(b, "-m", b.folder("folder.bin")); },
         "folder.bin is not a regular file!!\n", 1, {}},
    };
}

TEST(FaultMatrix, EveryFailureIsReportedAndKeepsTheRestOfTheFlash) {
    const std::string before = old_contents();
    for (const Row& row : rows()) {
        SCOPED_TRACE(std::string(row.path) + " / " + row.fault);
        Bench b(row.faults, row.write_protected);
        auto r = b.run(row.setup(b));

        EXPECT_NE(r.out.find(row.failure), std::string::npos) << r.out;
        for (const char* line : kSuccessLines) EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        EXPECT_EQ(r.status, row.status) << r.out;

        const std::string after = b.read("flash.bin");
        ASSERT_EQ(after.size(), before.size());
        for (uint32_t at = 0; at < kChipSize; ++at) {
            bool inside = false;
            for (const Range& range : row.writing) inside = inside || (at >= range.first && at < range.end);
            if (inside || after[at] == before[at]) continue;
            ADD_FAILURE() << "byte " << std::hex << at << " outside the written ranges changed";
            break;
        }
    }
}

}  // namespace
