// The bench of the full-image update tests: an emulated PC in a fresh
// folder, images and option ROMs built by ksimage, the console text without
// its progress lines, and the chips' statistics.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace full_image_bench {

using nlohmann::json;

constexpr uint32_t kMiB = 0x100000;

inline const std::string kStart = "\nksflash v1.0.0.2461\n\n";
inline const std::string kLabStart = "\nksflash-lab v1.0.0.2461\n\n";
inline const std::string kProbe = "Turn off CPU access\n";
inline const std::string kFirstPrompt = "\nPress \"Y\" to start, other to skip..\n";
inline const std::string kPrompt = "Press \"Y\" to start, other to skip..\n";
inline const std::string kFlashed = "\nFlashed Successful!!\n";
inline const std::string kFailed = "\nFlash Failed!!\n";

inline uint32_t u32_at(const std::string& bytes, size_t at) {
    auto b = [&](size_t i) { return uint32_t(uint8_t(bytes[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

inline void put_u32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (8 * i));
}

inline uint32_t round16(uint32_t n) { return (n + 15) & ~15u; }

inline std::string adapter_block(const std::string& device, int flash_count = 1) {
    return "----------------------- Adapter 0 Info --------------------------\n"
           "DevId:        " +
           device +
           " DevFunc:        00 Bus:            02 \n"
           "ClassCode:    0104 RevId:          10 Ver:            00 \n"
           "FlashCount      0" +
           std::to_string(flash_count) +
           " SubVer:         00 \n"
           "Location:  02:00.0 \n"
           "-----------------------------------------------------------------\n";
}

// The names of the verbose "Flashing NAME >> /addr = ADDR" lines, in order,
// each as "NAME@ADDR".
inline std::vector<std::string> flashing_lines(const std::string& out) {
    std::vector<std::string> names;
    const std::string key = "Flashing ";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        if (at > 0 && out[at - 1] != '\n') continue;
        const size_t arrow = out.find(" >> /addr = ", at);
        const size_t line_end = out.find('\n', at);
        if (arrow == std::string::npos || arrow > line_end) continue;
        names.push_back(out.substr(at + key.size(), arrow - at - key.size()) + "@" + out.substr(arrow + 12, 8));
    }
    return names;
}

inline json hw_config(const std::string& device = "5D07") {
    return {{"name", "HW_CONFIG"},
            {"flash_offset", "image"},
            {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {device}}}})}};
}

inline json section(const std::string& name, json flash_offset, const std::string& fill, uint32_t size,
                    bool own = false) {
    json s = {{"name", name}, {"flash_offset", flash_offset}, {"fill", fill}, {"size", size}};
    if (own) s["placement"] = "marker";
    return s;
}

// The data areas of a dual layout, each at a place of its own: an image
// check refuses a dual image whose areas lie over anything else.
inline json dual_areas(json spi) {
    json areas = {{"nand_info_offset", "0xD1000"},      {"erase_cnt_offset", "0xD2000"},
                  {"erase_cnt_copy_offset", "0xD3000"}, {"defect_list_offset", "0xD4000"},
                  {"defect_list_copy_offset", "0xD5000"}, {"event_offset", "0xD6000"},
                  {"max_erase_cnt_size", "0x100"},      {"max_defect_list_size", "0x100"},
                  {"max_event_size", "0x1000"}};
    areas.update(spi);
    return areas;
}

inline json boot_header(json spi, json flash_offset = "0x8D000") {
    return {{"name", "BOOT_HDR"}, {"placement", "marker"}, {"flash_offset", flash_offset}, {"spi_header", spi}};
}

// One emulated PC in a fresh folder.
class Bench {
public:
    // chips: one contents file per adapter, filled with `fill`.
    json adapter(const std::string& device, const std::string& contents, uint32_t size = kMiB, char fill = '\xFF',
                 const std::string& jedec = "C22014") {
        cli::write_file(dir_ / contents, std::string(size, fill));
        return {{"device_id", device}, {"flash", {{"jedec", jedec}, {"contents", contents}}}};
    }
    void use(json adapters) { machine_ = cli::write_machine(dir_.path(), {{"adapters", adapters}}); }

    // Builds name from the manifest; ksimage must accept it.
    std::string image(const std::string& name, const json& manifest) {
        cli::write_file(dir_ / (name + ".json"), manifest.dump());
        auto r = cli::run(KSIMAGE_BIN, {"build", name + ".json", "-o", name}, {}, "", dir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }
    std::string rom(const std::string& name, const std::string& device) {
        auto r = cli::run(KSIMAGE_BIN,
                          {"rom", "-o", name, "--vendor-id", "0x1E5B", "--device-id", device, "--pcir-offset", "0x1C"},
                          {}, "", dir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }

    cli::Result run(const std::vector<std::string>& args, const std::string& keys = "", bool lab = false) {
        if (machine_.empty()) use(json::array({adapter("5D07", "flash0.bin")}));
        auto r =
            cli::run(lab ? KSFLASH_LAB_BIN : KSFLASH_BIN, args,
                     {{"KSFLASH_MACHINE", machine_.string()}, {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()}},
                     keys, dir_.path());
        raw_out_ = r.out;
        r.out = cli::without_progress(r.out);
        return r;
    }
    // The last run's console text with its progress lines.
    const std::string& raw_out() const { return raw_out_; }

    const std::filesystem::path& path() const { return dir_.path(); }
    std::string read(const std::string& name) { return cli::read_file(dir_ / name); }
    void write(const std::string& name, const std::string& bytes) { cli::write_file(dir_ / name, bytes); }
    // Changes bytes of a contents file before a run.
    void poke(const std::string& name, uint32_t at, const std::string& bytes) {
        std::string contents = read(name);
        contents.replace(at, bytes.size(), bytes);
        write(name, contents);
    }

    json stats() { return json::parse(read("stats.json")); }
    void expect_no_protocol_errors() {
        const json all = stats();
        for (const json& a : all["adapters"]) EXPECT_EQ(a["protocol_errors"], 0);
    }

private:
    cli::TempDir dir_;
    std::filesystem::path machine_;
    std::string raw_out_;
};

// What the run printed after the first prompt of the update.
inline std::string after_first_prompt(const std::string& out) {
    const size_t at = out.find(kFirstPrompt);
    return at == std::string::npos ? "(no prompt)" : out.substr(at + kFirstPrompt.size());
}

inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    put_u32(s, 0, v);
    return s;
}

}  // namespace full_image_bench
