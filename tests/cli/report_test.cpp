// The run's report (KSFLASH_REPORT) against what the chips and the
// emulated PC's counters say: for runs that did what was asked, for the
// file it is written to, and for the first cut of every path of the power
// cut matrix and the run that makes it whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_harness.h"
#include "cli/report_check.h"
#include "cut/cut_matrix.h"

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

constexpr uint32_t kChip = 0x100000;
constexpr char kReport[] = "RUN.JSN";

// Two adapters, 5D07 at 02:00.0 and 5D03 at 03:00.0, on chips of random bytes.
class Rack {
public:
    Rack() {
        cli::write_file(dir_ / "a.bin", cli::random_bytes(kChip, 1));
        cli::write_file(dir_ / "b.bin", cli::random_bytes(kChip, 2));
        json adapters = json::array();
        for (const auto& [device, chip] : {std::pair{"5D07", "a.bin"}, std::pair{"5D03", "b.bin"}})
            adapters.push_back({{"device_id", device}, {"flash", {{"jedec", "C22014"}, {"contents", chip}}}});
        machine_ = cli::write_machine(dir_.path(), {{"adapters", adapters}}).string();
    }
    cli::Result run(const Args& args, const std::string& keys = "y", const std::string& report = kReport) {
        return cli::run(KSFLASH_BIN, args,
                        {{"KSFLASH_MACHINE", machine_},
                         {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()},
                         {"KSFLASH_REPORT", report}},
                        keys, dir_.path());
    }
    json stats() const { return json::parse(cli::read_file(dir_ / "stats.json")); }
    std::string read(const std::string& name) const { return cli::read_file(dir_ / name); }
    void write(const std::string& name, const std::string& bytes) const { cli::write_file(dir_ / name, bytes); }
    const cli::fs::path& path() const { return dir_.path(); }

private:
    cli::TempDir dir_;
    std::string machine_;
};

// The bytes an adapter's chip erased, from the emulated PC's counters.
uint64_t erased_bytes(const json& counters) {
    return counters["sector_erases"].get<uint64_t>() * 0x1000 + counters["block_erases"].get<uint64_t>() * 0x10000 +
           counters["chip_erases"].get<uint64_t>() * kChip;
}

std::string version_text(uint32_t v) {
    return std::to_string(v >> 26) + "." + std::to_string(v >> 20 & 0x3F) + "." + std::to_string(v >> 14 & 0x3F) +
           "." + std::to_string(v & 0x3FFF);
}

uint32_t word_at(const std::string& bytes, uint32_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// Every run that did what was asked: the adapter asked and how it ended,
// the other one untouched, and the bytes written and erased as the chip
// counted them.
TEST(RunReport, DoneRunsAccountForEveryByteTheChipsCounted) {
    struct Row {
        const char* why;
        std::function<Args(Rack&)> setup;
        const char* asked;         // of the 5D07 at 02:00.0
        const char* result = "done";
        int status = 0;
        std::string keys = "y";
    };
    const std::string raw = cli::random_bytes(5133, 3);
    const Row rows[] = {
        {"a raw write across three sectors",
         [&](Rack& r) {
             r.write("raw.bin", raw);
             return Args{"raw.bin", "-forcedid", "5D07", "-raw", "-off", "11F00", "-y"};
         },
         "flash"},
        {"a full image with its versions",
         [](Rack& r) {
             const json manifest = {
                 {"version", "1.2.3.2461"},
                 {"sections",
                  {{{"name", "AUTOLOAD"}, {"placement", "marker"}, {"flash_offset", 0},
                    {"autoload", {{"entries", {"0x12345678"}}, {"version", "0x0105"}}}},
                   {{"name", "FIRMWARE"}, {"placement", "marker"}, {"flash_offset", "0x40000"}, {"fill", "5A"},
                    {"size", 0x3000}},
                   {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
                    {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
             r.write("new.json", manifest.dump());
             EXPECT_EQ(cli::run_one(KSIMAGE_BIN, {"build", "new.json", "-o", "new.img"}, {}, "", r.path()).status, 0);
             return Args{"new.img", "-newImg", "-aid", "1", "-y"};
         },
         "flash"},
        {"a backup", [](Rack&) { return Args{"-bkup", "-raw", "-did", "5D07", "-len", "1000", "-name", "out.bin"}; },
         "backup"},
        {"an erase of two sectors", [](Rack&) { return Args{"-erase", "-did", "5D07", "-off", "30000", "-size", "2000", "-y"}; },
         "erase"},
        {"an autoload set",
         [](Rack& r) {
             r.write("al.bin", std::string("\xA5\xA5\xA5\xA5\x11\x11\x11\x11\xFF\xFF\xFF\xFF", 12));
             return Args{"-eset", "autoload", "al.bin", "-did", "5D07", "-y"};
         },
         "autoload set"},
        {"the question declined",
         [&](Rack& r) {
             r.write("raw.bin", raw);
             return Args{"raw.bin", "-forcedid", "5D07", "-raw"};
         },
         "flash", "declined", 4, "n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Rack rack;
        const std::string before = rack.read("a.bin"), other = rack.read("b.bin");
        const Args args = row.setup(rack);
        const cli::Result r = rack.run(args, row.keys);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        const json report = report::read(rack.path() / kReport);
        if (!report.is_object()) continue;
        EXPECT_EQ(report["status"], row.status);
        EXPECT_EQ(report["result"], row.result);
        EXPECT_EQ(report["binary"], "emulated");
        EXPECT_EQ(report["command_line"], json(args));
        ASSERT_EQ(report["adapters"].size(), 2u);
        // -l numbers 5D03 first: the table's order.
        const json& mine = report["adapters"][1];
        const json& rest = report["adapters"][0];
        EXPECT_EQ(mine["location"], "02:00.0");
        EXPECT_EQ(mine["device_id"], "5D07");
        EXPECT_EQ(mine["flashes"], json::parse(R"([{"chip_select":0,"id":"C22014","size":1048576,"erase_unit":4096}])"));
        EXPECT_EQ(mine["asked"], row.asked);
        EXPECT_EQ(mine["result"], row.result);
        EXPECT_EQ(rest["asked"], nullptr);
        EXPECT_EQ(rest["result"], nullptr);
        EXPECT_TRUE(rack.read("b.bin") == other) << "the adapter not asked";

        const json counters = rack.stats()["adapters"];
        EXPECT_EQ(mine["bytes_written"], counters[0]["bytes_programmed"]);
        EXPECT_EQ(mine["bytes_erased"], erased_bytes(counters[0]));
        EXPECT_LE(mine["bytes_kept"].get<uint64_t>(), mine["bytes_erased"].get<uint64_t>());
        EXPECT_EQ(mine["journal"], json::array());
        EXPECT_EQ(mine["plan"], json::array());
        if (std::string(row.why) == "a raw write across three sectors") {
            // Random bytes over random bytes: each sector is erased and all
            // of it but the file's bytes put back.
            EXPECT_EQ(mine["bytes_erased"], 3 * 0x1000);
            EXPECT_EQ(mine["bytes_kept"], 3 * 0x1000 - raw.size());
            EXPECT_TRUE(rack.read("a.bin") == std::string(before).replace(0x11F00, raw.size(), raw));
        }
        if (std::string(row.why) == "a full image with its versions") {
            // The versions as the chip held them before and holds them now.
            EXPECT_EQ(mine["versions_before"]["image"], version_text(word_at(before, 0x20008)));
            EXPECT_EQ(mine["versions_before"]["autoload"], nullptr) << "random bytes hold no autoload";
            EXPECT_EQ(mine["versions_after"], json::parse(R"({"image":"1.2.3.2461","autoload":"0x00000105"})"));
            EXPECT_EQ(version_text(word_at(rack.read("a.bin"), 0x20008)), "1.2.3.2461");
        } else {
            EXPECT_EQ(mine["versions_after"], nullptr);
        }
        if (row.status == 4) {
            EXPECT_TRUE(rack.read("a.bin") == before) << "declined, nothing written";
        }
    }
}

// The report replaces what its name held, a link too, and never writes
// through one; one that cannot be written is one line and the status stays.
TEST(RunReport, FileIsReplacedWholeAndNeverFollowed) {
    Rack rack;
    rack.write("victim.txt", "keep me");
    ASSERT_EQ(symlink("victim.txt", (rack.path() / kReport).c_str()), 0);
    cli::Result r = rack.run({"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rack.read("victim.txt"), "keep me");
    EXPECT_FALSE(cli::fs::is_symlink(rack.path() / kReport));
    const json listed = report::read(rack.path() / kReport);
    EXPECT_EQ(listed["adapters"][0]["asked"], "list");

    r = rack.run({"--version"});
    EXPECT_EQ(r.out, "ksflash 1.0.0.2461\n");
    EXPECT_EQ(report::read(rack.path() / kReport)["adapters"], json::array()) << "no hardware reached";

    r = rack.run({"-l"}, "", "none/r.json");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ksflash: report none/r.json cannot be written: No such file or directory\n");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : cli::fs::directory_iterator(rack.path())) ++entries;
    EXPECT_EQ(entries, 6u) << "the chips, machine, statistics, victim and report, and no half-written report";
}

// One case per path of the cut matrix: its first cut after its first
// erase, and the run after it.
class CutReport : public ::testing::TestWithParam<const char*> {};

bool has(const json& list, const char* word) { return std::find(list.begin(), list.end(), word) != list.end(); }

// The adapter the run wrote: the one with a result.
const json& written(const json& report) {
    static const json none;
    for (const json& a : report["adapters"]) {
        if (!a["result"].is_null()) return a;
    }
    ADD_FAILURE() << "no adapter with a result: " << report.dump();
    return none;
}

TEST_P(CutReport, CutAndTheRunAfterItSayWhatTheChipsAndFilesHold) {
    if (std::getenv("KSFLASH_SANITIZED_BUILD") != nullptr) GTEST_SKIP() << "the cut paths run on the optimised build";
    const auto& paths = cut::paths();
    const auto path = std::find_if(paths.begin(), paths.end(),
                                   [&](const cut::Path& p) { return std::strcmp(p.name, GetParam()) == 0; });
    ASSERT_NE(path, paths.end());
    cli::TempDir scratch;
    const cli::fs::path base = scratch / "base", reference = scratch / "reference", dir = scratch / "cut";
    cli::fs::create_directory(base);
    const cut::Scene scene = path->setup(base);
    if (scene.binary != KSFLASH_BIN && scene.binary != KSFLASH_LAB_BIN)
        GTEST_SKIP() << "a driver of the matrix, no run of the program: -eset's report is in RunReport.*";
    cli::fs::copy(base, reference, cli::fs::copy_options::recursive);
    cli::fs::copy(base, dir, cli::fs::copy_options::recursive);
    const cli::EnvOverrides env{{"KSFLASH_REPORT", kReport}};

    const cut::Outcome whole = cut::run(scene, reference, 0, env);
    ASSERT_EQ(whole.result.status, 0) << whole.result.out;
    ASSERT_FALSE(whole.erases.empty());
    EXPECT_EQ(written(report::read(reference / kReport))["result"], "done");

    const uint64_t at = whole.erases.front().command + 1;
    const cut::Outcome cut = cut::run(scene, dir, at, env);
    ASSERT_EQ(cut.result.status, 5);
    const json report = report::read(dir / kReport);
    const std::string line = "ksflash: power cut after " + std::to_string(at) + " controller commands";
    EXPECT_EQ(report["status"], 5);
    EXPECT_EQ(report["result"], "cut");
    EXPECT_EQ(report["line"], line);
    const json adapter = written(report);
    EXPECT_EQ(adapter["result"], "cut");
    EXPECT_EQ(adapter["line"], line);
    // The files a flash keeps beside the machine: "KS", its PCI place, ".JNL" or ".PLN".
    auto kept = [&](const std::string& extension) {
        for (const auto& e : cli::fs::directory_iterator(dir)) {
            if (e.path().extension() == extension) return true;
        }
        return false;
    };
    const bool journal = kept(".JNL"), plan = kept(".PLN");
    EXPECT_EQ(has(adapter["journal"], "left"), journal) << adapter.dump();
    EXPECT_EQ(has(adapter["plan"], "left"), plan) << adapter.dump();

    const cut::Outcome again = cut::run(scene, dir, 0, env);
    ASSERT_EQ(again.result.status, 0) << again.result.out;
    const json after = written(report::read(dir / kReport));
    EXPECT_EQ(after["result"], "done");
    EXPECT_EQ(has(after["journal"], "restored"), journal) << after.dump();
    EXPECT_EQ(has(after["plan"], "resumed"), plan) << after.dump();
    EXPECT_FALSE(has(after["journal"], "left") || has(after["plan"], "left")) << after.dump();
    EXPECT_TRUE(cut::chips_of(scene, dir) == cut::chips_of(scene, reference)) << "the chips, made whole";
}

std::vector<const char*> path_names() {
    std::vector<const char*> names;
    for (const cut::Path& p : cut::paths()) names.push_back(p.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, CutReport, ::testing::ValuesIn(path_names()),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c != '\0'; ++c)
                                 name += std::isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

// The schema catches what a report must not be.
TEST(RunReport, SchemaRefusesWhatAReportMustNotBe) {
    const json good = json::parse(R"({"report_version":1,"program":"ksflash","version":"1.0.0.2461",
        "binary":"dos","command_line":["-l"],"status":0,"result":"done","line":null,"duration_ms":3,
        "adapters":[{"index":0,"location":"02:00.0","vendor_id":"1E5B","device_id":"5D07","family":5,
        "flashes":[{"chip_select":0,"id":"C22014","size":1048576,"erase_unit":4096}],"asked":"list",
        "result":"done","line":"x","bytes_written":0,"bytes_erased":0,"bytes_kept":0,
        "versions_before":{"image":"2.1.0.2600","autoload":null},"versions_after":null,
        "journal":["restored"],"plan":[]}]})");
    EXPECT_EQ(report::problems(good), std::vector<std::string>{});
    const std::vector<std::pair<const char*, std::function<void(json&)>>> bad = {
        {"a key missing", [](json& r) { r.erase("status"); }},
        {"a key more", [](json& r) { r["extra"] = 1; }},
        {"a result no run has", [](json& r) { r["result"] = "ok"; }},
        {"a status past a byte", [](json& r) { r["status"] = 256; }},
        {"a count as text", [](json& r) { r["adapters"][0]["bytes_written"] = "0"; }},
        {"a location of another form", [](json& r) { r["adapters"][0]["location"] = "2:0.0"; }},
        {"an autoload version in decimal", [](json& r) { r["adapters"][0]["versions_before"]["autoload"] = "261"; }},
        {"an event of the journal no run has", [](json& r) { r["adapters"][0]["journal"] = {"lost"}; }},
    };
    for (const auto& [why, change] : bad) {
        json r = good;
        change(r);
        EXPECT_FALSE(report::problems(r).empty()) << why;
    }
}

}  // namespace
