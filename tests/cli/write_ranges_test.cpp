// Every write path end to end on chips full of random bytes, at offsets and
// sizes that start and end inside an erase unit: 4 KiB sectors, 64 KiB
// sectors (1F 63) and the 128 KiB blocks of a parallel chip. After the run
// every byte the command was asked to write holds what it was given, and
// every other byte holds what it held before.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_harness.h"
#include "cli/full_image_bench.h"

namespace {

using nlohmann::json;
using full_image_bench::boot_header;
using full_image_bench::hw_config;
using full_image_bench::round16;
using full_image_bench::section;

// The chip as the run must leave it: the old bytes with what each write
// puts into its range. A loose byte may hold anything (a header the update
// builds itself).
struct Model {
    std::string bytes;
    std::vector<bool> loose;

    void put(uint32_t at, const std::string& data) { bytes.replace(at, data.size(), data); }
    void copy(uint32_t from, uint32_t to, uint32_t n) { put(to, bytes.substr(from, n)); }
    void any(uint32_t at, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) loose[at + i] = true;
    }
};

struct Chip {
    const char* binary;
    uint32_t size;
    json adapter;  // its contents file is "chip.bin"
    std::vector<std::string> select;  // the words that pick the adapter and flash of a raw write
};

const Chip kSectors4k{KSFLASH_BIN, 0x100000,
                      {{"device_id", "5D07"}, {"flash", {{"jedec", "C22014"}, {"contents", "chip.bin"}}}},
                      {"-forcedid", "5D07"}};
const Chip kSectors64k{KSFLASH_BIN, 0x40000,
                       {{"device_id", "5D07"}, {"flash", {{"jedec", "1F63"}, {"contents", "chip.bin"}}}},
                       {"-forcedid", "5D07"}};
const Chip kParallel{KSFLASH_LAB_BIN, 0x400000,
                     {{"device_id", "3C21"},
                      {"interface", "parallel"},
                      {"parallel", {{{"cs", 3}, {"id", "8916"}, {"contents", "chip.bin"}}}}},
                     {"-forcedid", "3C21", "-cs", "3"}};
const Chip kFamily6{KSFLASH_LAB_BIN, 0x100000,
                    {{"device_id", "6C01"},
                     {"subclass", "80"},
                     {"interface", "window_64k"},
                     {"flash", {{"jedec", "C22014"}, {"contents", "chip.bin"}}}},
                    {"-forcedid", "6C01"}};

using cli::random_bytes;

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

// A folder with the chip and the files of one run.
class Bench {
public:
    Bench(const Chip& chip, uint32_t seed) : chip_(chip) {
        model.bytes = random_bytes(chip.size, seed);
        model.loose.assign(chip.size, false);
        cli::write_file(dir_ / "chip.bin", model.bytes);
    }
    std::string file(const std::string& name, const std::string& bytes) {
        cli::write_file(dir_ / name, bytes);
        return name;
    }
    std::string read(const std::string& name) { return cli::read_file(dir_ / name); }
    void tool(const std::vector<std::string>& args) {
        auto r = cli::run(KSIMAGE_BIN, args, {}, "", dir_.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string image(const std::string& name, const json& manifest) {
        file(name + ".json", manifest.dump());
        tool({"build", name + ".json", "-o", name});
        return name;
    }
    // ksimage's view of an image, key by key.
    std::map<std::string, std::string> info(const std::string& name) {
        auto r = cli::run(KSIMAGE_BIN, {"info", name}, {}, "", dir_.path());
        std::map<std::string, std::string> keys;
        std::istringstream lines(r.out);
        for (std::string key, value; lines >> key && std::getline(lines >> std::ws, value);) keys[key] = value;
        return keys;
    }
    cli::Result run(const char* binary, const std::vector<std::string>& args) {
        auto machine = cli::write_machine(dir_.path(), {{"adapters", json::array({chip_.adapter})}});
        return cli::run(binary, args, {{"KSFLASH_MACHINE", machine.string()}}, "", dir_.path());
    }

    const Chip& chip_;
    Model model;

private:
    cli::TempDir dir_;
};

uint32_t number(const std::map<std::string, std::string>& keys, const std::string& key) {
    auto found = keys.find(key);
    return found == keys.end() ? 0 : (uint32_t)std::stoul(found->second, nullptr, 0);
}

// A section's bytes as the update writes them: its size raised to 16.
std::string section_bytes(const std::string& file, uint32_t at, uint32_t size) {
    std::string bytes = file.substr(at, round16(size));
    bytes.resize(round16(size), '\xFF');
    return bytes;
}

// A single image: the rebuilt header at the image's offset, each section at
// its own address or behind the header (its offset in the rebuilt image).
void single_image_writes(Bench& b, const std::string& name) {
    const auto keys = b.info(name);
    const std::string file = b.read(name);
    const uint32_t count = number(keys, "header.section_count"), entry = number(keys, "header.entry_size");
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < count; ++i) dropped += number(keys, "section." + std::to_string(i) + ".placement") == 0xFFFFFFFF;
    const uint32_t image_at = number(keys, "header.image_flash_offset");
    b.model.any(image_at, 64 + (count - dropped) * entry);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string s = "section." + std::to_string(i) + ".";
        const uint32_t file_offset = number(keys, s + "file_offset");
        uint32_t address = number(keys, s + "flash_offset");
        if (address == 0xFFFFFFFF) address = image_at;  // "image": where the image goes
        if (number(keys, s + "placement") != 0xFFFFFFFF) address += file_offset - dropped * entry;
        b.model.put(address, section_bytes(file, file_offset, number(keys, s + "size")));
    }
}

std::vector<std::string> raw(Bench& b, uint32_t at, uint32_t length, uint32_t seed) {
    const std::string data = random_bytes(length, seed);
    b.model.put(at, data);
    std::vector<std::string> args{b.file("raw.bin", data)};
    args.insert(args.end(), b.chip_.select.begin(), b.chip_.select.end());
    args.insert(args.end(), {"-raw", "-off", hex(at), "-y"});
    return args;
}

std::vector<std::string> option_rom(Bench& b, uint32_t at, uint32_t size) {
    b.tool({"rom", "-o", "rom.bin", "--vendor-id", "0x1E5A", "--device-id", "0x5D07", "--size", std::to_string(size)});
    b.model.put(at, b.read("rom.bin"));
    return {"rom.bin", "-forcedid", "5D07", "-off", hex(at), "-y"};
}

// A family-5 image whose AUTOLOAD is 24 bytes at 0 (erased first, written
// last), with a section of its own inside a sector and one behind the
// header.
std::vector<std::string> family5_image(Bench& b, uint32_t own_at) {
    json manifest = {{"version", "2.3.0.2705"},
                     {"sections",
                      {{{"name", "AUTOLOAD"},
                        {"placement", "marker"},
                        {"flash_offset", 0},
                        {"autoload", {{"entries", {"0x00100007", "0x5D071E5B", "0x12345678"}}, {"version", "0x0207"}}}},
                       section("FIRMWARE", "image", "C0DEF00D", 0x1234),
                       section("OWNDATA", hex(own_at), "A1B2C3D4", 0x1234, true), hw_config()}}};
    single_image_writes(b, b.image("f5.img", manifest));
    return {"f5.img", "-newImg", "-y"};
}

// Family 6: the header at the slot of 0x20000, whose block the update
// erases as one; the sections behind it rewrite their own sectors.
std::vector<std::string> family6_image(Bench& b) {
    json manifest = {{"sections", {section("FIRMWARE", "image", "CAFEF00D", 0x2300), hw_config("6C01")}}};
    single_image_writes(b, b.image("f6.img", manifest));
    return {"f6.img", "-newImg", "-y"};
}

// A single image on the chip going to a dual one: the single layout's
// areas are saved and moved to the places of the new SPI header, none of
// them whole sectors.
std::vector<std::string> single_to_dual(Bench& b) {
    json spi = {{"version_num", 2},
                {"firmware_1_offset", "0x30000"},
                {"firmware_2_offset", "0xA0000"},
                {"firmware_size", "0x10000"},
                {"nand_info_offset", "0xD1010"},
                {"max_erase_cnt_size", "0x130"},
                {"erase_cnt_offset", "0xD2020"},
                {"erase_cnt_copy_offset", "0xD3030"},
                {"max_defect_list_size", "0x140"},
                {"defect_list_offset", "0xD4040"},
                {"defect_list_copy_offset", "0xD5050"},
                {"max_event_size", "0x1100"},
                {"event_offset", "0xD6060"}};
    json manifest = {{"image_type", 2},
                     {"version", "2.3.0.2705"},
                     {"sections",
                      {boot_header(spi), section("FIRMWARE", "image", "F1F2F3F4", 0x4000, true),
                       {{"name", "HW_CONFIG"},
                        {"placement", "marker"},
                        {"flash_offset", "0x8C010"},
                        {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
    const std::string name = b.image("dual.img", manifest);
    b.model.put(0x20030, std::string(4, '\0'));            // the chip holds a single image
    b.model.put(0x80004, std::string("\x78\x56\x34\x12"));  // its first copy is the one in use
    b.file("chip.bin", b.model.bytes);

    const auto keys = b.info(name);
    const std::string file = b.read(name);
    auto field = [&](const char* f) { return number(keys, std::string("section.0.spi.") + f); };
    auto put_section = [&](int i, uint32_t at) {
        const std::string s = "section." + std::to_string(i) + ".";
        b.model.put(at, section_bytes(file, number(keys, s + "file_offset"), number(keys, s + "size")));
    };
    Model& m = b.model;
    m.copy(0xA0000, 0x90000, 0x8000);
    m.copy(0xB0000, 0x98000, field("max_event_size"));
    m.copy(0xE0000, 0x1000, field("max_defect_list_size"));
    put_section(0, 0x8D000);
    put_section(1, field("firmware_1_offset"));
    m.copy(0x70000, field("nand_info_offset"), 0x200);
    m.copy(0x76000, 0x82000, field("max_erase_cnt_size"));
    m.copy(0x82000, field("erase_cnt_offset"), field("max_erase_cnt_size"));
    m.copy(0xF0000, field("erase_cnt_copy_offset"), field("max_erase_cnt_size"));
    m.copy(0x11000, field("defect_list_offset"), field("max_defect_list_size"));
    m.copy(0x1000, field("defect_list_copy_offset"), field("max_defect_list_size"));
    m.copy(0x98000, field("event_offset"), field("max_event_size"));
    put_section(1, field("firmware_2_offset"));
    put_section(2, 0x8C010);
    return {name, "-newImg", "-y"};
}

// Autoload data: the signature, random words and the end word.
std::vector<std::string> autoload_set(Bench& b, uint32_t length) {
    std::string data = random_bytes(length, 77);
    data.replace(0, 4, 4, '\xA5');
    data.replace(length - 4, 4, 4, '\xFF');
    b.model.put(0, data);
    return {"-eset", "autoload", b.file("al.bin", data), "-did", "5D07", "-y"};
}

struct Case {
    const char* name;
    const Chip& chip;
    std::function<std::vector<std::string>(Bench&)> setup;  // the files, the model's writes, the arguments
    const char* binary = nullptr;                           // the chip's, unless given
};
const Case kCases[] = {
    {"raw, inside one sector", kSectors4k, [](Bench& b) { return raw(b, 0x1010, 100, 1); }},
    {"raw, across a sector boundary", kSectors4k, [](Bench& b) { return raw(b, 0x1F80, 0x1100, 2); }},
    {"raw, the last byte of the chip", kSectors4k, [](Bench& b) { return raw(b, 0xFFFFF, 1, 4); }},
    {"raw, 64 KiB sectors", kSectors64k, [](Bench& b) { return raw(b, 0x10000, 0x2000, 5); }},
    {"raw, across a 64 KiB boundary", kSectors64k, [](Bench& b) { return raw(b, 0x1FF00, 0x10300, 6); }},
    {"raw, the last byte of a 64 KiB chip", kSectors64k, [](Bench& b) { return raw(b, 0x3FFFF, 1, 7); }},
    {"parallel raw, inside one block", kParallel, [](Bench& b) { return raw(b, 0x41100, 0x1234, 8); }},
    {"parallel raw, across a block boundary", kParallel, [](Bench& b) { return raw(b, 0x5FF00, 0x300, 9); }},
    {"parallel raw, the last byte", kParallel, [](Bench& b) { return raw(b, 0x3FFFFF, 1, 10); }},
    {"option ROM", kSectors4k, [](Bench& b) { return option_rom(b, 0x10000, 0x4200); }},
    {"option ROM, 64 KiB sectors", kSectors64k, [](Bench& b) { return option_rom(b, 0x8100, 0x2000); }},
    {"family-5 image", kSectors4k, [](Bench& b) { return family5_image(b, 0x40100); }},
    {"family-5 image, 64 KiB sectors", kSectors64k, [](Bench& b) { return family5_image(b, 0x30010); }},
    {"family-6 image at its header slot", kFamily6, family6_image},
    {"single to dual", kSectors4k, single_to_dual},
    {"autoload set", kSectors4k, [](Bench& b) { return autoload_set(b, 0x104); }, KSFLASH_AUTOLOAD_SET_BIN},
};
// One case per path, so that the paths run side by side; each chip has
// its own seed.
class WriteRanges : public ::testing::TestWithParam<size_t> {};

TEST_P(WriteRanges, EveryWritePathKeepsEveryByteOutsideItsRange) {
    const Case& c = kCases[GetParam()];
    Bench b(c.chip, uint32_t(100 + GetParam()));
    const std::vector<std::string> args = c.setup(b);
    auto r = b.run(c.binary != nullptr ? c.binary : c.chip.binary, args);
    EXPECT_EQ(r.status, 0) << cli::without_progress(r.out) << r.err;
    const std::string after = b.read("chip.bin");
    ASSERT_EQ(after.size(), b.model.bytes.size());
    uint64_t wrong = 0;
    for (uint32_t at = 0; at < after.size(); ++at) {
        if (b.model.loose[at] || after[at] == b.model.bytes[at]) continue;
        if (wrong++ == 0) ADD_FAILURE() << "first wrong byte at " << std::hex << at;
    }
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, WriteRanges, ::testing::Range<size_t>(0, std::size(kCases)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (const char* c = kCases[info.param].name; *c != '\0'; ++c)
                                 name += std::isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

}  // namespace
