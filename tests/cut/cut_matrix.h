// The power-cut matrix: each write path run once without a cut, then cut at
// points spread over its controller commands and right after each of its
// erases; every cut run is run again without a cut, and the chips are
// compared with those of the uninterrupted run.
//
//   for (const cut::Path& p : cut::paths()) print(cut::measure(p, 40, 0));
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_harness.h"

namespace cut {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr uint32_t kMiB = 0x100000;
// A journal of a flash: "KS" and the flash's PCI place, then ".JNL".
constexpr char kJournalExtension[] = ".JNL";

// What a path's folder holds before a run and how the run goes.
struct Scene {
    std::string binary;
    json machine;                    // without the power cut
    std::vector<std::string> args;
    std::vector<std::string> chips;  // the contents files, compared after the runs
};

struct Path {
    const char* name;
    // Makes the folder's files (chips, images, older contents) once; the
    // runs start from copies of it.
    std::function<Scene(const fs::path& dir)> setup;
};

struct Erase {
    uint64_t command;  // its number among the run's controller commands
    uint32_t address;
};

struct Outcome {
    cli::Result result;
    uint64_t commands = 0;        // that reached a chip
    std::vector<Erase> erases;
    int journal_writes = 0;
};

struct Row {
    std::string path;
    uint64_t commands = 0;  // of the uninterrupted run
    int erases = 0;
    int journal_writes = 0;  // of the uninterrupted run
    int cuts = 0;
    int reruns_ok = 0;  // re-runs that ended with status 0
    int equal = 0;      // re-runs whose chips equal the uninterrupted run's
    uint64_t bytes_lost = 0;
    int double_cuts = 0;  // second cuts inside the run after a cut
    int double_equal = 0;
    uint64_t double_bytes_lost = 0;
    std::string where;                  // the first places where bytes differ, with their cut points
    std::vector<std::string> failures;  // one line per cut point that did not come out whole
};

// Where a path is cut: `spread` points over its commands, the first
// `after_erase` commands after each erase (a cut there finds the unit
// erased or half programmed back), at most `max_points` of them (0: all),
// and `seconds` second cuts inside the run after each spread point's cut.
// The cut points run on `threads` threads, each in a folder of its own.
struct Sweep {
    int spread = 30;
    int after_erase = 40;
    size_t max_points = 0;
    int seconds = 2;
    unsigned threads = 1;
};

// ---- files ----

inline std::string old_bytes(uint32_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = char(0x10 + (x >> 24) % 0xE0);  // never 0xFF, never 0x00
    }
    return s;
}

inline void ksimage(const fs::path& dir, const std::vector<std::string>& args) {
    auto r = cli::run(KSIMAGE_BIN, args, {}, "", dir);
    if (r.status != 0) throw std::runtime_error("ksimage: " + r.err);
}

inline std::string image(const fs::path& dir, const std::string& name, const json& manifest) {
    cli::write_file(dir / (name + ".json"), manifest.dump());
    ksimage(dir, {"build", name + ".json", "-o", name});
    return name;
}

inline void poke(const fs::path& file, uint32_t at, const std::string& bytes) {
    std::string contents = cli::read_file(file);
    contents.replace(at, bytes.size(), bytes);
    cli::write_file(file, contents);
}

inline json spi_machine(const std::string& contents) {
    return {{"adapters", {{{"device_id", "5D07"}, {"flash", {{"jedec", "C22014"}, {"contents", contents}}}}}}};
}

// ---- runs ----

// The command log of KSFLASH_SIM_COMMAND_LOG: the run's commands and its erases.
inline std::vector<Erase> read_command_log(const fs::path& file, uint64_t* commands) {
    std::istringstream log(cli::read_file(file));
    std::vector<Erase> erases;
    std::string word, address;
    uint64_t number = 0;
    while (log >> word >> number) {
        if (word == "commands") {
            *commands = number;
        } else {
            log >> address;
            erases.push_back({number, (uint32_t)std::stoul(address, nullptr, 16)});
        }
    }
    return erases;
}

// One run in dir, the power cut before command cut_at (0: none), with more
// in its environment. The journal's creations are counted from the
// folder's own events.
inline Outcome run(const Scene& scene, const fs::path& dir, uint64_t cut_at, const cli::EnvOverrides& more = {}) {
    json machine = scene.machine;
    if (cut_at != 0) machine["power_cut"] = {{"after_commands", cut_at}};
    auto machine_file = cli::write_machine(dir, machine, "cut-machine.json");
    const fs::path log = dir / "cut-commands.log";
    fs::remove(log);
    const int watch = inotify_init1(IN_NONBLOCK);
    if (watch >= 0) inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_DELETE);  // alternating, so never merged

    Outcome o;
    cli::EnvOverrides env = more;
    env["KSFLASH_MACHINE"] = machine_file.string();
    env["KSFLASH_SIM_COMMAND_LOG"] = log.string();
    o.result = cli::run(scene.binary, scene.args, env, "y", dir);
    o.erases = read_command_log(log, &o.commands);
    if (watch >= 0) {
        alignas(inotify_event) char events[65536];
        for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
            for (char* p = events; p < events + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                const std::string name = e->len > 0 ? std::string(e->name) : std::string();
                if ((e->mask & IN_CREATE) && name.size() > 4 && name.substr(name.size() - 4) == kJournalExtension)
                    ++o.journal_writes;
                p += sizeof(inotify_event) + e->len;
            }
        }
        close(watch);
    }
    return o;
}

inline std::string chips_of(const Scene& scene, const fs::path& dir) {
    std::string all;
    for (const std::string& chip : scene.chips) all += cli::read_file(dir / chip);
    return all;
}

// `spread` points over 1..commands, and the first `after_erase` commands
// after every erase.
inline std::vector<uint64_t> cut_points(uint64_t commands, const std::vector<Erase>& erases, int spread,
                                        int after_erase, std::set<uint64_t>* spread_points = nullptr) {
    std::set<uint64_t> points;
    for (int k = 0; k < spread && commands > 0; ++k) {
        const uint64_t at = 1 + (commands - 1) * (uint64_t)k / (uint64_t)(spread > 1 ? spread - 1 : 1);
        points.insert(at);
        if (spread_points != nullptr) spread_points->insert(at);
    }
    for (const Erase& e : erases) {
        for (int after = 1; after <= after_erase; ++after)
            if (e.command + after <= commands) points.insert(e.command + after);
    }
    return {points.begin(), points.end()};
}

inline std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", (unsigned long long)v);
    return text;
}

// What came of one cut point: the run after the cut, and the second cuts
// inside that run.
struct CutOutcome {
    uint64_t point = 0;
    bool rerun_ok = false;
    uint64_t lost = 0, first = 0;
    int seconds = 0, seconds_equal = 0;
    uint64_t seconds_lost = 0;
    std::vector<std::string> failures;
};

inline uint64_t differing(const std::string& expected, const std::string& got, uint64_t* first) {
    uint64_t lost = 0;
    for (size_t i = 0; i < expected.size() && i < got.size(); ++i) {
        if (expected[i] == got[i]) continue;
        if (lost++ == 0) *first = i;
    }
    return lost + (got.size() != expected.size());
}

// Runs the path uncut, then cuts it at every point of the sweep; each cut is
// followed by a run without one (and, for the spread points, by runs cut
// again inside it, then a last one), and the chips are compared with those
// of the uninterrupted run.
inline Row measure(const Path& path, const Sweep& sweep) {
    Row row;
    row.path = path.name;
    cli::TempDir scratch;
    const fs::path base = scratch / "base";
    fs::create_directory(base);
    const Scene scene = path.setup(base);

    auto fresh = [&](const fs::path& from, const std::string& name) {
        const fs::path dir = scratch / name;
        fs::remove_all(dir);
        fs::copy(from, dir, fs::copy_options::recursive);
        return dir;
    };
    const fs::path reference_dir = fresh(base, "reference");
    const Outcome reference = run(scene, reference_dir, 0);
    if (reference.result.status != 0) {
        row.failures.push_back("the uninterrupted run ended with status " + std::to_string(reference.result.status) +
                               ":\n" + reference.result.out + reference.result.err);
        return row;
    }
    const std::string expected = chips_of(scene, reference_dir);
    row.commands = reference.commands;
    row.erases = (int)reference.erases.size();
    row.journal_writes = reference.journal_writes;

    std::set<uint64_t> spread;
    std::vector<uint64_t> points = cut_points(reference.commands, reference.erases, sweep.spread, sweep.after_erase, &spread);
    if (sweep.max_points != 0 && points.size() > sweep.max_points) {
        std::vector<uint64_t> some;
        for (size_t i = 0; i < sweep.max_points; ++i) some.push_back(points[i * points.size() / sweep.max_points]);
        points = some;
    }

    auto one_point = [&](size_t index) {
        CutOutcome o;
        o.point = points[index];
        const std::string tag = "cut" + std::to_string(index);
        const fs::path dir = fresh(base, tag);
        const Outcome cut = run(scene, dir, o.point);
        if (cut.result.status != 5) {
            o.failures.push_back("cut at " + std::to_string(o.point) + " did not cut: status " +
                                 std::to_string(cut.result.status));
            return o;
        }
        const bool doubled = spread.count(o.point) != 0 && sweep.seconds > 0;
        const fs::path after_cut = doubled ? fresh(dir, tag + "-after") : fs::path();
        const Outcome again = run(scene, dir, 0);
        o.rerun_ok = again.result.status == 0;
        o.lost = differing(expected, chips_of(scene, dir), &o.first);
        if (!o.rerun_ok || o.lost != 0)
            o.failures.push_back("cut at " + std::to_string(o.point) + ": re-run status " +
                                 std::to_string(again.result.status) + ", " + std::to_string(o.lost) +
                                 " bytes differ, the first at " + hex(o.first));
        if (!doubled) return o;
        // Second cuts inside the run after the cut: right after its first
        // erase, and at its middle.
        std::set<uint64_t> seconds;
        if (!again.erases.empty()) seconds.insert(again.erases.front().command + 1);
        seconds.insert(again.commands / 2 + 1);
        for (uint64_t second : seconds) {
            if ((int)o.seconds == sweep.seconds || second > again.commands) break;
            const fs::path twice = fresh(after_cut, tag + "-twice");
            const Outcome cut2 = run(scene, twice, second);
            ++o.seconds;
            const Outcome last = run(scene, twice, 0);
            uint64_t first = 0;
            const uint64_t lost = differing(expected, chips_of(scene, twice), &first);
            o.seconds_lost += lost;
            const bool whole = cut2.result.status == 5 && last.result.status == 0 && lost == 0;
            o.seconds_equal += whole;
            if (!whole)
                o.failures.push_back("cut at " + std::to_string(o.point) + ", then at " + std::to_string(second) +
                                     " of the run after it: status " + std::to_string(cut2.result.status) + " then " +
                                     std::to_string(last.result.status) + ", " + std::to_string(lost) +
                                     " bytes differ, the first at " + hex(first));
        }
        return o;
    };

    std::vector<CutOutcome> outcomes(points.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < std::max(1u, sweep.threads); ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < points.size();) outcomes[i] = one_point(i);
        });
    for (std::thread& w : workers) w.join();

    int places = 0;
    for (const CutOutcome& o : outcomes) {
        ++row.cuts;
        row.reruns_ok += o.rerun_ok;
        row.bytes_lost += o.lost;
        if (o.lost == 0) ++row.equal;
        if (o.lost != 0 && places++ < 3)
            row.where += (row.where.empty() ? "" : ", ") + hex(o.first) + " (cut " + std::to_string(o.point) + ")";
        row.double_cuts += o.seconds;
        row.double_equal += o.seconds_equal;
        row.double_bytes_lost += o.seconds_lost;
        row.failures.insert(row.failures.end(), o.failures.begin(), o.failures.end());
    }
    return row;
}

// ---- the paths ----

// An older single image of a release that kept its production bytes where
// newer SPI headers do not look for them, and a newer one.
inline json older_single() {
    return {{"version", "2.1.0.2600"},
            {"sections",
             {{{"name", "AUTOLOAD"}, {"placement", "marker"}, {"flash_offset", 0},
               {"autoload", {{"entries", {"0x00100007"}}, {"version", "0x0105"}}}},
              {{"name", "BOOT_HDR"}, {"placement", "marker"}, {"flash_offset", "0x8D000"},
               {"spi_header", {{"version_num", 1}, {"firmware_1_offset", "0x20000"}}}},
              {{"name", "FIRMWARE"}, {"flash_offset", "image"}, {"fill", "0BADF00D"}, {"size", 0x6000}},
              {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
               {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
}

inline json newer_single() {
    json spi = {{"version_num", 2}, {"firmware_1_offset", "0x20000"}, {"production_byte_offset", "0xD0000"}};
    return {{"version", "2.3.0.2705"},
            {"sections",
             {{{"name", "AUTOLOAD"}, {"placement", "marker"}, {"flash_offset", 0},
               {"autoload", {{"entries", {"0x00100007", "0x5D071E5B"}}, {"version", "0x0207"}}}},
              {{"name", "BOOT_HDR"}, {"placement", "marker"}, {"flash_offset", "0x8D000"}, {"spi_header", spi}},
              {{"name", "FIRMWARE"}, {"flash_offset", "image"}, {"fill", "C0DEF00D"}, {"size", 0x6000}},
              {{"name", "DDR_TEST"}, {"placement", "marker"}, {"flash_offset", "0xC0000"}, {"fill", "D0D1D2D3"},
               {"size", 0x400}},
              {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
               {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
}

inline json dual(uint32_t firmware_size = 0x4000) {
    json spi = {{"version_num", 2},           {"firmware_1_offset", "0x30000"},     {"firmware_2_offset", "0xA0000"},
                {"firmware_size", "0x10000"}, {"nand_info_offset", "0xD1000"},      {"max_event_size", "0x1000"},
                {"event_offset", "0xD6000"},  {"max_erase_cnt_size", "0x100"},      {"erase_cnt_offset", "0xD2000"},
                {"erase_cnt_copy_offset", "0xD3000"}, {"max_defect_list_size", "0x100"},
                {"defect_list_offset", "0xD4000"},    {"defect_list_copy_offset", "0xD5000"}};
    return {{"image_type", 2},
            {"version", "2.3.0.2705"},
            {"sections",
             {{{"name", "BOOT_HDR"}, {"placement", "marker"}, {"flash_offset", "0x8D000"}, {"spi_header", spi}},
              {{"name", "FIRMWARE"}, {"placement", "marker"}, {"flash_offset", "image"}, {"fill", "F1F2F3F4"},
               {"size", firmware_size}},
              {{"name", "HW_CONFIG"}, {"placement", "marker"}, {"flash_offset", "0x8C000"},
               {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
}

// A chip of old bytes with an image of its own written over them, and the
// data a single image keeps outside its sections poked in: behind the SPI
// header in the boot header's sector, after the image end in its last
// sector, the production bytes and the single layout's data areas.
inline void chip_holding(const fs::path& dir, const json& manifest) {
    cli::write_file(dir / "chip.bin", old_bytes(kMiB, 7));
    const std::string held = image(dir, "held.img", manifest);
    auto machine = cli::write_machine(dir, spi_machine("chip.bin"), "held.json");
    auto r = cli::run(KSFLASH_BIN, {held, "-newImg", "-y"}, {{"KSFLASH_MACHINE", machine.string()}}, "", dir);
    if (r.status != 0) throw std::runtime_error("the chip's own image did not go in:\n" + r.out);
    const std::string keep = old_bytes(0x100, 99);
    for (uint32_t at : {0x8D800u, 0x26F00u, 0x70000u, 0x76000u, 0x11000u, 0xA0000u, 0xB0000u, 0xE0000u, 0xF0000u})
        poke(dir / "chip.bin", at, keep);
    poke(dir / "chip.bin", 0x80000, "PRODBYTE");
}

inline Scene spi_scene(const std::vector<std::string>& args) {
    return {KSFLASH_BIN, spi_machine("chip.bin"), args, {"chip.bin"}};
}

inline json parallel_machine() {
    return {{"adapters",
             {{{"device_id", "3C21"},
               {"interface", "parallel"},
               {"parallel", {{{"cs", 3}, {"id", "8916"}, {"contents", "p.bin"}}}}}}}};
}

// A family-5 image over old bytes: a 24-byte AUTOLOAD, erased first and
// written last, and sections that start and end inside sectors.
inline json family5_image() {
    return {{"version", "2.3.0.2705"},
            {"sections",
             {{{"name", "AUTOLOAD"}, {"placement", "marker"}, {"flash_offset", 0},
               {"autoload", {{"entries", {"0x00100007", "0x5D071E5B", "0x12345678"}}, {"version", "0x0207"}}}},
              {{"name", "FIRMWARE"}, {"flash_offset", "image"}, {"fill", "C0DEF00D"}, {"size", 0x1234}},
              {{"name", "OWNDATA"}, {"placement", "marker"}, {"flash_offset", "0x40100"}, {"fill", "A1B2C3D4"},
               {"size", 0x1234}},
              {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
               {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
}

inline std::vector<Path> paths() {
    return {
        {"raw file at an offset",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 1));
             cli::write_file(dir / "raw.bin", old_bytes(0x3000, 2));
             return spi_scene({"raw.bin", "-forcedid", "5D07", "-raw", "-off", "8000", "-y"});
         }},
        {"option ROM",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 3));
             ksimage(dir, {"rom", "-o", "rom.bin", "--vendor-id", "0x1E5A", "--device-id", "0x5D07", "--size", "0x4000"});
             return spi_scene({"rom.bin", "-forcedid", "5D07", "-off", "10000", "-y"});
         }},
        {"erase command",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 4));
             return spi_scene({"-erase", "-off", "40000", "-size", "10000", "-y"});
         }},
        {"full single image over an older one",
         [](const fs::path& dir) {
             chip_holding(dir, older_single());
             return spi_scene({image(dir, "new.img", newer_single()), "-newImg", "-y"});
         }},
        {"single to dual",
         [](const fs::path& dir) {
             chip_holding(dir, older_single());
             return spi_scene({image(dir, "dual.img", dual()), "-newImg", "-y"});
         }},
        // The second copy at 0xA0000 runs past 0xB0000, where the events
        // were saved from.
        {"single to dual, 72 KiB copies",
         [](const fs::path& dir) {
             chip_holding(dir, older_single());
             return spi_scene({image(dir, "dual.img", dual(0x12345)), "-newImg", "-y"});
         }},
        // The first copy goes over the header slot, where a run after a cut
        // would read the image type.
        {"single to dual, first copy at the header slot",
         [](const fs::path& dir) {
             chip_holding(dir, older_single());
             json manifest = dual();
             manifest["sections"][0]["spi_header"]["firmware_1_offset"] = "0x20000";
             return spi_scene({image(dir, "dual.img", manifest), "-newImg", "-y"});
         }},
        {"dual to single",
         [](const fs::path& dir) {
             chip_holding(dir, dual());
             return spi_scene({image(dir, "new.img", newer_single()), "-newImg", "-y"});
         }},
        {"autoload only",
         [](const fs::path& dir) {
             chip_holding(dir, older_single());
             return spi_scene({image(dir, "new.img", newer_single()), "-newImg", "-a", "-y"});
         }},
        {"loader patch",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 18));
             cli::write_file(dir / "patch.bin", old_bytes(0x1234, 19));
             return spi_scene({image(dir, "new.img", newer_single()), "-newImg", "-m", "patch.bin", "-y"});
         }},
        // FWLOADER goes 0x30000 below the top of the chip; each 128 KiB
        // block the image touches keeps the rest of its old bytes.
        {"parallel full image",
         [](const fs::path& dir) {
             cli::write_file(dir / "p.bin", old_bytes(4 * kMiB, 20));
             json manifest = {
                 {"sections",
                  {{{"name", "FIRMWARE"}, {"flash_offset", "image"}, {"fill", "5A5AA5A5"}, {"size", 0x3456}},
                   {{"name", "FWLOADER"}, {"placement", "marker"}, {"flash_offset", 0}, {"fill", "10203040"}, {"size", 0x1234}},
                   {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
                    {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"3C21"}}}})}}}}};
             return Scene{KSFLASH_LAB_BIN, parallel_machine(), {image(dir, "p.img", manifest), "-newImg", "-y"}, {"p.bin"}};
         }},
        // Header, FIRMWARE and HW_CONFIG share the 64 KiB sector at 0x20000.
        {"full image on 64 KiB sectors",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(0x40000, 21));
             json manifest = family5_image();
             manifest["sections"][2]["flash_offset"] = "0x30100";
             json machine = {{"adapters", {{{"device_id", "5D07"}, {"flash", {{"jedec", "1F63"}, {"contents", "chip.bin"}}}}}}};
             return Scene{KSFLASH_BIN, machine, {image(dir, "f5.img", manifest), "-newImg", "-y"}, {"chip.bin"}};
         }},
        {"autoload set",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 5));
             ksimage(dir, {"autoload", "-o", "al.bin", "--entry", "0x00100007", "--entry", "0x5D071E5B", "--version",
                           "0x0207"});
             return Scene{KSFLASH_AUTOLOAD_SET_BIN, spi_machine("chip.bin"),
                          {"-eset", "autoload", "al.bin", "-did", "5D07", "-y"}, {"chip.bin"}};
         }},
        {"parallel raw write",
         [](const fs::path& dir) {
             cli::write_file(dir / "p.bin", old_bytes(4 * kMiB, 6));
             cli::write_file(dir / "raw.bin", old_bytes(0x300, 8));
             return Scene{KSFLASH_LAB_BIN, parallel_machine(),
                          {"raw.bin", "-forcedid", "3C21", "-raw", "-cs", "3", "-off", "40000", "-y"}, {"p.bin"}};
         }},
        // Inside one 128 KiB block: the rest of it is journaled and put back.
        {"parallel raw write at an unaligned offset",
         [](const fs::path& dir) {
             cli::write_file(dir / "p.bin", old_bytes(4 * kMiB, 9));
             cli::write_file(dir / "raw.bin", old_bytes(0x1234, 10));
             return Scene{KSFLASH_LAB_BIN, parallel_machine(),
                          {"raw.bin", "-forcedid", "3C21", "-raw", "-cs", "3", "-off", "41100", "-y"}, {"p.bin"}};
         }},
        {"raw file at an unaligned offset",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 11));
             cli::write_file(dir / "raw.bin", old_bytes(0x2345, 12));
             return spi_scene({"raw.bin", "-forcedid", "5D07", "-raw", "-off", "8010", "-y"});
         }},
        {"raw file on 64 KiB sectors",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(0x40000, 13));
             cli::write_file(dir / "raw.bin", old_bytes(0x2000, 14));
             json machine = {{"adapters", {{{"device_id", "5D07"}, {"flash", {{"jedec", "1F63"}, {"contents", "chip.bin"}}}}}}};
             return Scene{KSFLASH_BIN, machine, {"raw.bin", "-forcedid", "5D07", "-raw", "-off", "10100", "-y"},
                          {"chip.bin"}};
         }},
        // Every sector needs its erase and the chip erase takes less time
        // than theirs: one chip erase.
        {"raw file over a whole chip",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(0x40000, 18));
             cli::write_file(dir / "raw.bin", old_bytes(0x40000, 19));
             json machine = {{"adapters", {{{"device_id", "5D07"}, {"flash", {{"jedec", "C22012"}, {"contents", "chip.bin"}}}}}}};
             return Scene{KSFLASH_BIN, machine, {"raw.bin", "-forcedid", "5D07", "-raw", "-y"}, {"chip.bin"}};
         }},
        // 64 KiB erases where their sectors all need one, sectors around
        // them, the bytes past the range journaled and put back.
        {"raw file over whole blocks",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 20));
             cli::write_file(dir / "raw.bin", old_bytes(0x21800, 21));
             json machine = {{"adapters", {{{"device_id", "5D07"}, {"flash", {{"jedec", "EF4014"}, {"contents", "chip.bin"}}}}}}};
             return Scene{KSFLASH_BIN, machine, {"raw.bin", "-forcedid", "5D07", "-raw", "-off", "F000", "-y"},
                          {"chip.bin"}};
         }},
        {"option ROM at an unaligned offset",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 15));
             ksimage(dir, {"rom", "-o", "rom.bin", "--vendor-id", "0x1E5A", "--device-id", "0x5D07", "--size", "0x4200"});
             return spi_scene({"rom.bin", "-forcedid", "5D07", "-off", "10100", "-y"});
         }},
        {"family-5 image with a 24-byte AUTOLOAD",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 16));
             return spi_scene({image(dir, "f5.img", family5_image()), "-newImg", "-y"});
         }},
        // The header goes to the slot at 0x20000, whose 64 KiB block is
        // erased as one and keeps the bytes past the image.
        {"family-6 image at its header slot",
         [](const fs::path& dir) {
             cli::write_file(dir / "chip.bin", old_bytes(kMiB, 17));
             json manifest = {{"sections",
                               {{{"name", "FIRMWARE"}, {"flash_offset", "image"}, {"fill", "CAFEF00D"}, {"size", 0x2300}},
                                {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
                                 {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"6C01"}}}})}}}}};
             json machine = {{"adapters",
                              {{{"device_id", "6C01"}, {"subclass", "80"}, {"interface", "window_64k"},
                                {"flash", {{"jedec", "C22014"}, {"contents", "chip.bin"}}}}}}};
             return Scene{KSFLASH_LAB_BIN, machine, {image(dir, "f6.img", manifest), "-newImg", "-y"}, {"chip.bin"}};
         }},
    };
}

}  // namespace cut
