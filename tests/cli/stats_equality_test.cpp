// Fixed workloads whose emulator statistics, virtual time, console text and
// flash bytes are pinned to numbers taken from a known-good build. Any
// change to the emulated PC or the seam that makes the program issue one
// command, register access or microsecond more or less, or print one byte
// differently, shows up here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace {

using nlohmann::json;

// Bytes that no two workloads share, from a small fixed generator.
std::string noise(size_t n, uint32_t seed) {
    // Sized up front and filled by index; n of 0 gives an empty string.
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on each run. Seed
        // 1 becomes 1664525 + 1013904223 = 1015568748 in the first step.
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator modulo a power of two repeat
        // after a few steps. 1015568748 >> 24 is 60, so seed 1 starts with 0x3C.
        s[i] = char(x >> 24);
    }
    return s;
}

// 64-bit FNV-1a, which lets the table hold one number in place of a whole console text or a 1 MiB
// chip. Empty text gives the starting value unchanged.
uint64_t fnv1a(const std::string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    // Reading each char as unsigned keeps bytes from 0x80 up from being sign-extended, which would
    // flip the upper bits of h as well. The XOR comes before the multiplication; the other order
    // is a different hash.
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// One row of the table: what to set up, what to run, then what must come out. Rows are filled by
// position, so a field added or moved here must be added or moved in each row.
struct Workload {
    const char* name;
    const char* binary;
    json adapters;                        // contents files start as noise, so erases show
    std::vector<std::string> args;        // "@" is replaced by the workload's data file
    size_t data_size;                     // 0: a full image built by ksimage instead
    // What a good build gives.
    size_t out_length;
    uint64_t out_hash;
    // Compared as text, so key order, spacing and the final newline count too. The time_us parts
    // add up to virtual_us: in the first row 769839 + 79001 + 153 + 131214 + 55690 = 1035897.
    std::string stats;                    // the statistics file, whole
    uint64_t flash_hash;                  // adapter 0 of the machine, or the written one
    // Also picks the file name: 1 means flash1.bin, so the contents names in a row must follow the
    // adapters' order.
    int flash_adapter;
};

// The keys of extra are merged at the top level only: an extra "flash" would replace the whole
// flash object, not add to it.
json spi_adapter(const char* device, const char* jedec, const char* contents, json extra = json::object()) {
    json a = {{"device_id", device}, {"flash", {{"jedec", jedec}, {"contents", contents}}}};
    a.update(extra);
    return a;
}

// Makes the option ROM first, since the OPROM section names oprom.bin as its input. Returns a name
// relative to dir, which is also the working directory of the later run.
std::string build_full_image(const cli::TempDir& dir) {
    auto rom = cli::run(KSIMAGE_BIN, {"rom", "-o", "oprom.bin", "--vendor-id", "0x1E5B", "--device-id", "0x5D07",
                                      "--pcir-offset", "0x1C", "--version-text", "STATS BIOS 1.00", "--version", "1",
                                      "--subversion", "0"},
                        {}, "", dir.path());
    // EXPECT rather than ASSERT, because ASSERT works only in functions that return void. After a
    // failure the code goes on, and later checks fail as well.
    EXPECT_EQ(rom.status, 0) << rom.err;
    // These values feed the pinned numbers of the full-image row. The 98304 firmware bytes alone
    // fill 24 sectors of 4 KiB; the header in front pushes them into a 25th, hence erases from
    // 0x20000 to 0x38000.
    json manifest = {
        {"magic", "OKAPIMGF"},
        {"version", "2.3.0.2705"},
        {"image_type", 0},
        {"image_flash_offset", "0x20000"},
        {"sections",
         json::array({
             {{"name", "AUTOLOAD"}, {"placement", "marker"}, {"flash_offset", 0},
              {"autoload", {{"entries", {"0x00100007", "0x5D071E5B"}}, {"version", "0x0207"}}}},
             {{"name", "BOOT_HDR"}, {"placement", "marker"}, {"flash_offset", "0x8D000"},
              {"spi_header", {{"version_num", 1}, {"firmware_1_offset", "0x20000"}}}},
             {{"name", "FIRMWARE"}, {"flash_offset", "image"}, {"fill", "C0DEF00D"}, {"size", 98304}},
             {{"name", "OPROM"}, {"placement", "marker"}, {"flash_offset", "0x18000"}, {"file", "oprom.bin"}},
             {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
              {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}},
         })},
    };
    cli::write_file(dir / "image.json", manifest.dump(2));
    auto built = cli::run(KSIMAGE_BIN, {"build", "image.json", "-o", "full.img"}, {}, "", dir.path());
    EXPECT_EQ(built.status, 0) << built.err;
    return "full.img";
}

TEST(StatsEquality, FixedWorkloadsKeepTheirCountsTimeAndText) {
    // The offsets in the arguments are hexadecimal: "30000" with 0x9000 bytes covers the nine
    // sectors 0x30000 to 0x38000 in that row's erase counts.
    const Workload workloads[] = {
        {"raw write through the flagged index pair, over old bytes",
         KSFLASH_BIN,
         json::array({spi_adapter("5D07", "C22014", "flash0.bin")}),
         {"@", "-forcedid", "5D07", "-raw", "-off", "30000", "-y"},
         0x9000,
         773, 3359051501905828833ull,
         "{\"virtual_us\": 1035897, \"time_us\": {\"chip_busy\": 769839, \"controller\": 79001, \"poll_pauses\": 153, \"other\": 131214, \"registers\": 55690}, \"adapters\": [{\"spi_commands\": 145940, \"read_commands\": 9253, \"program_commands\": 9291, \"bytes_programmed\": 36720, \"sector_erases\": 9, \"block_erases\": 0, \"chip_erases\": 0, \"register_reads\": 711100, \"register_writes\": 173787, \"protocol_errors\": 0, "
         "\"erase_counts\": {\"0x30000\": 1, \"0x31000\": 1, \"0x32000\": 1, \"0x33000\": 1, \"0x34000\": 1, \"0x35000\": 1, \"0x36000\": 1, \"0x37000\": 1, \"0x38000\": 1}}]}\n",
         15370022862291562616ull, 0},
        {"full image update, read-modify-write over old bytes",
         KSFLASH_BIN,
         json::array({spi_adapter("5D07", "C22014", "flash0.bin")}),
         {"@", "-newImg", "-y"},
         0,
         685, 4676214695631664471ull,
         "{\"virtual_us\": 3381125, \"time_us\": {\"chip_busy\": 2660674, \"controller\": 344356, \"poll_pauses\": 493, \"other\": 131282, \"registers\": 244320}, \"adapters\": [{\"spi_commands\": 578133, \"read_commands\": 52035, \"program_commands\": 36933, \"bytes_programmed\": 147252, \"sector_erases\": 29, \"block_erases\": 0, \"chip_erases\": 0, \"register_reads\": 2816741, \"register_writes\": 704066, \"protocol_errors\": 0, "
         "\"erase_counts\": {\"0x0\": 1, \"0x18000\": 1, \"0x20000\": 1, \"0x21000\": 1, \"0x22000\": 1, \"0x23000\": 1, \"0x24000\": 1, \"0x25000\": 1, \"0x26000\": 1, \"0x27000\": 1, \"0x28000\": 1, \"0x29000\": 1, \"0x2A000\": 1, \"0x2B000\": 1, \"0x2C000\": 1, \"0x2D000\": 1, \"0x2E000\": 1, \"0x2F000\": 1, \"0x30000\": 1, \"0x31000\": 1, \"0x32000\": 1, \"0x33000\": 1, \"0x34000\": 1, \"0x35000\": 1, \"0x36000\": 1, \"0x37000\": 1, \"0x38000\": 1, \"0x40000\": 1, \"0x8D000\": 1}}]}\n",
         16645076701628174789ull, 0},
        {"raw write through the 64 KiB window beside plain-index, I/O and C0 adapters",
         KSFLASH_LAB_BIN,
         json::array({spi_adapter("5D10", "C22014", "flash0.bin", {{"index_mode", "plain"}}),
                      spi_adapter("4A01", "C22013", "flash1.bin", {{"interface", "window_64k"}}),
                      spi_adapter("2A01", "C22012", "flash2.bin", {{"interface", "io"}}),
                      spi_adapter("1A01", "C22012", "flash3.bin", {{"interface", "window_c0"}})}),
         {"@", "-forcedid", "4A01", "-raw", "-off", "8000", "-y", "-v"},
         0x3000,
         665, 8419557009130265466ull,
         "{\"virtual_us\": 427678, \"time_us\": {\"chip_busy\": 256684, \"controller\": 30128, \"poll_pauses\": 27, \"other\": 131538, \"registers\": 9301}, \"adapters\": [{\"spi_commands\": 3, \"read_commands\": 0, \"program_commands\": 0, \"bytes_programmed\": 0, \"sector_erases\": 0, \"block_erases\": 0, \"chip_erases\": 0, \"register_reads\": 15, \"register_writes\": 4, \"protocol_errors\": 0, "
         "\"erase_counts\": {}}, "
         "{\"spi_commands\": 55000, \"read_commands\": 3085, \"program_commands\": 3100, \"bytes_programmed\": 12250, \"sector_erases\": 3, \"block_erases\": 0, \"chip_erases\": 0, \"register_reads\": 488794, \"register_writes\": 64289, \"protocol_errors\": 0, "
         "\"erase_counts\": {\"0x8000\": 1, \"0x9000\": 1, \"0xA000\": 1}}, "
         "{\"spi_commands\": 0, \"read_commands\": 0, \"program_commands\": 0, \"bytes_programmed\": 0, \"sector_erases\": 0, \"block_erases\": 0, \"chip_erases\": 0, \"register_reads\": 0, \"register_writes\": 0, \"protocol_errors\": 0, "
         "\"erase_counts\": {}}, "
         "{\"spi_commands\": 0, \"read_commands\": 0, \"program_commands\": 0, \"bytes_programmed\": 0, \"sector_erases\": 0, \"block_erases\": 0, \"chip_erases\": 0, \"register_reads\": 0, \"register_writes\": 0, \"protocol_errors\": 0, "
         "\"erase_counts\": {}}]}\n",
         11501859663400210029ull, 1},
    };
    // Runs on across all rows: the first uses 1 and 2, the second 3, the third 4 to 7 for its
    // chips and 8 for its data. Inserting or reordering rows, or adding an adapter, therefore
    // changes the pinned hashes of the rows behind it; a new row belongs at the end.
    uint32_t seed = 1;
    for (const Workload& w : workloads) {
        SCOPED_TRACE(w.name);
        // A new folder per row, so no chip contents or statistics carry over.
        cli::TempDir dir;
        for (const json& a : w.adapters) {
            std::string jedec = a["flash"]["jedec"];
            // Any other id gets 256 KiB, so a chip of another size needs its own case here.
            size_t size = jedec == "C22014" ? 0x100000 : jedec == "C22013" ? 0x80000 : 0x40000;
            cli::write_file(dir / a["flash"]["contents"].get<std::string>(), noise(size, seed++));
        }
        auto machine = cli::write_machine(dir.path(), {{"adapters", w.adapters}});
        std::string data = w.data_size ? "data.bin" : build_full_image(dir);
        // Drawn after the chips, so the data differs from the old bytes it overwrites.
        if (w.data_size) cli::write_file(dir / data, noise(w.data_size, seed++));
        std::vector<std::string> args = w.args;
        // Only an argument that is exactly "@" is replaced.
        for (std::string& a : args)
            if (a == "@") a = data;

        auto r = cli::run(w.binary, args,
                          {{"KSFLASH_MACHINE", machine.string()}, {"KSFLASH_SIM_STATS", (dir / "stats.json").string()}},
                          "", dir.path());
        // The checks from here on do not stop at a failure, so one run shows every number that
        // moved.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Tells a change in the amount of text apart from one that only the hash notices.
        EXPECT_EQ(r.out.size(), w.out_length);
        EXPECT_EQ(fnv1a(r.out), w.out_hash);
        EXPECT_EQ(cli::read_file(dir / "stats.json"), w.stats);
        std::string flash = cli::read_file(dir / ("flash" + std::to_string(w.flash_adapter) + ".bin"));
        // Covers the whole chip, so a stray change outside the written range fails too.
        EXPECT_EQ(fnv1a(flash), w.flash_hash);
    }
}

}  // namespace
