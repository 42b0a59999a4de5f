// The files a write keeps for a flash are its own: one set per flash, named
// by its adapter's PCI place, in the machine's place (for the emulated PC
// the folder of its machine file), never followed through a link, never
// replayed unless a write of this flash made them; a cut write leaves its
// intent, which a different command does not write past; protection is
// lifted by the chip's own means or the write is refused before anything
// is erased.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_harness.h"
#include "cut/cut_matrix.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr uint32_t kMiB = 0x100000;

json spi_adapter(const std::string& jedec, const std::string& contents, json flash_extra = json::object(),
                 json faults = json::object()) {
    json flash = {{"jedec", jedec}, {"contents", contents}};
    flash.update(flash_extra);
    json adapter = {{"device_id", "5D07"}, {"flash", flash}};
    if (!faults.empty()) adapter["faults"] = faults;
    return adapter;
}

json parallel_adapter(json chip_extra = json::object()) {
    json chip = {{"cs", 3}, {"id", "8916"}, {"contents", "p.bin"}};
    chip.update(chip_extra);
    return {{"device_id", "3C21"}, {"interface", "parallel"}, {"parallel", {chip}}};
}

uint32_t size_of(const std::string& jedec) { return jedec == "C22014" ? kMiB : jedec == "1F63" ? 0x40000 : 0x80000; }

// One machine in a folder of its own: its files, its runs, its counters.
class Bench {
public:
    explicit Bench(json adapters = json::array({spi_adapter("C22014", "chip.bin")}), std::string binary = KSFLASH_BIN)
        : adapters_(std::move(adapters)), binary_(std::move(binary)) {
        for (const json& a : adapters_) {
            if (a.contains("flash")) write(a["flash"]["contents"], cut::old_bytes(size_of(a["flash"]["jedec"]), 7));
            if (a.contains("parallel")) write(a["parallel"][0]["contents"], cut::old_bytes(4 * kMiB, 8));
        }
    }

    // A run in the folder (or in cwd), the power cut before the given
    // command (0: none).
    cli::Result run(const Args& args, uint64_t cut_at = 0, const std::string& keys = "",
                    const fs::path& cwd = fs::path()) {
        json machine = {{"adapters", adapters_}};
        if (cut_at != 0) machine["power_cut"] = {{"after_commands", cut_at}};
        const fs::path file = cli::write_machine(dir_.path(), machine);
        return cli::run(binary_, args,
                        {{"KSFLASH_MACHINE", file.string()}, {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()},
                         {"KSFLASH_SIM_COMMAND_LOG", (dir_ / "commands.log").string()}},
                        keys, cwd.empty() ? dir_.path() : cwd);
    }
    // The first command after the erase of the unit at address in the last run.
    uint64_t after_erase(uint32_t address) {
        uint64_t commands = 0;
        for (const cut::Erase& e : cut::read_command_log(dir_ / "commands.log", &commands))
            if (e.address == address) return e.command + 1;
        return 0;
    }
    uint64_t commands() {
        uint64_t n = 0;
        cut::read_command_log(dir_ / "commands.log", &n);
        return n;
    }
    json stats(int adapter = 0) { return json::parse(read("stats.json"))["adapters"][adapter]; }
    // Erase and program commands of the last run.
    int writes(int adapter = 0) {
        const json s = stats(adapter);
        return s["sector_erases"].get<int>() + s["block_erases"].get<int>() + s["chip_erases"].get<int>() +
               s["program_commands"].get<int>();
    }
    std::string read(const std::string& name) { return cli::read_file(dir_ / name); }
    void write(const std::string& name, const std::string& bytes) { cli::write_file(dir_ / name, bytes); }
    bool exists(const std::string& name) { return fs::exists(fs::symlink_status(dir_ / name)); }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    std::string image(const std::string& name, const json& manifest) { return cut::image(dir_.path(), name, manifest); }
    // Names of the files the runs kept for their flashes.
    std::vector<std::string> kept() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("KS", 0) == 0 && name.size() == 12) names.push_back(name);
        }
        return names;
    }
    const fs::path& path() const { return dir_.path(); }
    json& adapters() { return adapters_; }

private:
    cli::TempDir dir_;
    json adapters_;
    std::string binary_;
};

const std::string kJnl = "KS020000.JNL", kPln = "KS020000.PLN", kTmp = "KS020000.TMP";

Args raw_at(const std::string& file, const std::string& offset) {
    return {file, "-forcedid", "5D07", "-raw", "-off", offset, "-y"};
}

// An image of a section inside the sector at 0x40000 and one at the header
// slot: the first write journals that sector's kept bytes.
std::string section_image(Bench& b, const std::string& name = "sec.img", const std::string& fill = "A1B2C3D4",
                          const std::string& at = "0x40100") {
    return b.image(name, {{"sections",
                           {{{"name", "OWNDATA"}, {"placement", "marker"}, {"flash_offset", at},
                             {"fill", fill}, {"size", 0x100}},
                            {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
                             {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}});
}

// A link at each name the program chooses for a flash (to nothing, to a
// file, to a folder) on a write, an erase and an update, and at the device
// file of "-o" and the read-out file: it is reported, nothing is written
// through it or anywhere else, and no erase or program goes out.
TEST(KeptFiles, LinkAtAnOwnNameIsReportedAndNothingIsWritten) {
    struct Target {
        const char* name;
        const char* to;  // below the folder "away"
    } targets[] = {{"to nothing", "none"}, {"to a file", "victim.bin"}, {"to a folder", "dir"}};
    struct Command {
        const char* name;
        Args (*args)(Bench&);
    } commands[] = {
        {"raw write", [](Bench& b) { b.write("raw.bin", cut::old_bytes(0x2345, 2)); return raw_at("raw.bin", "8010"); }},
        {"erase", [](Bench&) { return Args{"-erase", "-off", "40000", "-size", "2000", "-y"}; }},
        {"update", [](Bench& b) { return Args{section_image(b), "-newImg", "-y"}; }},
    };
    struct Name {
        const char* file;
        Args (*args)(Bench&);  // null: every command above
        std::string line;      // without the path of the flash's place
    } names[] = {
        {"KS020000.JNL", nullptr, " is a link; it is kept\n"},
        {"KS020000.PLN", nullptr, " is a link; it is kept\n"},
        {"KS020000.TMP", nullptr, " is a link; it is kept\n"},
        {"0f6ffc79", [](Bench& b) { return Args{section_image(b), "-newImg", "-y", "-o", "1M"}; },
         "0f6ffc79 is a link; it is kept\n"},
        {"imag_rb.bin", [](Bench& b) { return Args{section_image(b), "-newImg", "-r", "-y"}; },
         "imag_rb.bin is a link; it is kept\n"},
    };
    for (const Name& n : names) {
        for (const Command& c : commands) {
            if (n.args != nullptr && &c != commands) continue;
            for (const Target& t : targets) {
                SCOPED_TRACE(std::string(n.file) + " " + t.name + ", " + (n.args != nullptr ? "its command" : c.name));
                Bench b;
                fs::create_directories(b.path() / "away" / "dir");
                b.write("away/victim.bin", "the victim's own bytes");
                fs::create_symlink(b.path() / "away" / t.to, b.path() / n.file);
                const std::string before = b.read("chip.bin");
                auto r = b.run(n.args != nullptr ? n.args(b) : c.args(b));
                EXPECT_EQ(r.status, 1) << r.out;
                const std::string line = n.args != nullptr ? n.line : "Journal " + b.at(n.file) + n.line;
                EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
                EXPECT_EQ(b.writes(), 0);
                EXPECT_TRUE(b.read("chip.bin") == before);
                EXPECT_TRUE(fs::is_symlink(b.path() / n.file));
                EXPECT_EQ(b.read("away/victim.bin"), "the victim's own bytes");
                EXPECT_FALSE(fs::exists(b.path() / "away" / "none"));
                EXPECT_TRUE(fs::is_empty(b.path() / "away" / "dir"));
                EXPECT_TRUE(b.kept().empty() || b.kept() == std::vector<std::string>{n.file});
            }
        }
    }
}

// The room probe never passes for a journal: one a cut left behind (of any
// content, here a journal of a unit that a write over erased flash would
// take as an erase in progress) is removed by the next write, never
// replayed; and the journal of another flash, or of this flash's place
// over erased flash, is no evidence of anything.
TEST(KeptFiles, LeftOverProbeIsRemovedAndErasedFlashRestoresNothing) {
    Bench cut_bench;
    const std::string img = section_image(cut_bench);
    ASSERT_EQ(cut_bench.run({img, "-newImg", "-y"}).status, 0);
    const uint64_t at = cut_bench.after_erase(0x40000);
    Bench cut;
    ASSERT_EQ(cut.run({section_image(cut), "-newImg", "-y"}, at).status, 5);
    const std::string journal = cut.read(kJnl);

    for (const std::string& name : {kTmp, kJnl}) {
        SCOPED_TRACE(name);
        Bench b;
        b.write("chip.bin", std::string(kMiB, '\xFF'));
        b.write(name, journal);
        b.write("raw.bin", cut::old_bytes(0x100, 3));
        auto r = b.run(raw_at("raw.bin", "40100"));
        EXPECT_EQ(r.out.find("Restoring"), std::string::npos) << r.out;
        std::string expected(kMiB, '\xFF');
        expected.replace(0x40100, 0x100, b.read("raw.bin"));
        if (name == kTmp) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(b.read("chip.bin") == expected);
            EXPECT_TRUE(b.kept().empty());
        } else {
            // A blank board in place of the one the journal is for.
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("Journal " + b.at(kJnl) + " does not match the flash; it is kept\n"
                                 "It keeps 1000 bytes at 40000 of 02:00.0 for a write of 100 bytes at 40100: remove " +
                                 b.at(kJnl) + " to give it up; the flash keeps what it holds now\n"),
                      std::string::npos)
                << r.out;
            EXPECT_TRUE(b.read("chip.bin") == std::string(kMiB, '\xFF'));
            EXPECT_EQ(b.read(kJnl), journal);
        }
    }
}

// A refused and a declined update leave no plan, nor any other file, and
// the next update with another image goes ahead without a file removed by
// hand; a listing mentions what a cut keeps and changes nothing.
TEST(KeptFiles, RefusedOrDeclinedUpdateLeavesNoPlan) {
    Bench stuck(json::array({spi_adapter("C22014", "chip.bin", {{"protected", true}}, {{"protection_stuck", true}})}));
    const std::string before = stuck.read("chip.bin");
    auto r = stuck.run({section_image(stuck), "-newImg", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Flash sector at 20000 stays protected!!\n"), std::string::npos) << r.out;
    EXPECT_TRUE(stuck.kept().empty());
    EXPECT_TRUE(stuck.read("chip.bin") == before);

    Bench b;
    r = b.run({section_image(b), "-newImg"}, 0, "n");
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(b.kept().empty());
    r = b.run({section_image(b, "other.img", "01020304"), "-newImg", "-y"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(b.kept().empty());
}

// Only a folder with room for the journal of the largest unit beside the
// record lets the update begin: here the record fits, the journal after it
// does not. The machine's place is a small file system of its own.
TEST(KeptFiles, NoRoomForTheJournalBesideThePlanStopsTheUpdateBeforeTheFirstErase) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a file system of a few pages";
    Bench b(json::array({spi_adapter("C22014", "../chip.bin")}));
    b.write("chip.bin", cut::old_bytes(kMiB, 7));
    const fs::path place = b.path() / "place";
    fs::create_directory(place);
    if (mount("ksflash", place.c_str(), "tmpfs", 0, "size=16k") != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    // The machine file and a filler leave two pages: the record takes one,
    // a journal of a 4 KiB sector two.
    const fs::path machine = cli::write_machine(place, {{"adapters", b.adapters()}});
    struct statvfs fsinfo {};
    statvfs(place.c_str(), &fsinfo);
    const uint64_t free_bytes = fsinfo.f_bavail * fsinfo.f_frsize;
    cli::write_file(place / "filler", std::string(free_bytes - 2 * 4096, 'f'));
    const std::string img = section_image(b);
    const std::string before = b.read("chip.bin");
    auto r = cli::run(KSFLASH_BIN, {img, "-newImg", "-y"},
                      {{"KSFLASH_MACHINE", machine.string()}, {"KSFLASH_SIM_STATS", (b.path() / "stats.json").string()}},
                      "", b.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Journal " + (place / kTmp).string() + " could not be written; nothing erased\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(place / kPln));
    EXPECT_FALSE(fs::exists(place / kTmp));
    EXPECT_EQ(b.writes(), 0);
    EXPECT_TRUE(b.read("chip.bin") == before);
    umount(place.c_str());
}

// "-p" belongs to a kept plan: a cut update with it is finished only with
// it, one without it only without it, on the parallel adapter that can
// protect; the other way round is refused with the line that finishes it.
TEST(KeptFiles, CutUpdateIsFinishedOnlyWithItsOwnProtection) {
    json manifest = {{"sections",
                      {{{"name", "FIRMWARE"}, {"flash_offset", "image"}, {"fill", "5A5AA5A5"}, {"size", 0x3456}},
                       {{"name", "FWLOADER"}, {"placement", "marker"}, {"flash_offset", 0}, {"fill", "10203040"},
                        {"size", 0x1234}},
                       {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
                        {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"3C21"}}}})}}}}};
    for (bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "cut with -p" : "cut without -p");
        Args with = {"p.img", "-newImg", "-y", "-p"}, without = {"p.img", "-newImg", "-y"};
        const Args& cut_args = protect ? with : without;
        Bench reference(json::array({parallel_adapter()}), KSFLASH_LAB_BIN);
        reference.image("p.img", manifest);
        ASSERT_EQ(reference.run(cut_args).status, 0);
        const uint64_t at = reference.commands() / 2;

        Bench b(json::array({parallel_adapter()}), KSFLASH_LAB_BIN);
        b.image("p.img", manifest);
        ASSERT_EQ(b.run(cut_args, at).status, 5);
        const std::string chip = b.read("p.bin");
        const std::string plan = b.read("KS020003.PLN");
        auto r = b.run(protect ? without : with);
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string path = b.at("KS020003.PLN");
        EXPECT_NE(r.out.find("Journal " + path + " is for another write; it is kept\nIt is the update of 02:00.0 "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(": finish it with \"ksflash-lab p.img -newImg -y" + std::string(protect ? " -p" : "") +
                             "\", or remove " + path + " to give it up; the flash keeps what it holds now\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(b.read("p.bin") == chip);
        EXPECT_EQ(b.read("KS020003.PLN"), plan);

        r = b.run(cut_args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("Protecting") != std::string::npos, protect) << r.out;
        EXPECT_TRUE(b.read("p.bin") == reference.read("p.bin"));
        EXPECT_TRUE(b.kept().empty());
    }
}

// A cut single-to-dual update and the boards it may meet after it. The
// first board's chip, the second board's (the same older image and
// production bytes, its own data areas), and what the update makes of each.
struct Boards {
    std::string first, second, first_done, second_done;
    std::vector<uint64_t> cuts;
};

const Boards& boards() {
    static const Boards b = [] {
        Boards out;
        Bench first;
        cut::chip_holding(first.path(), cut::older_single());
        out.first = first.read("chip.bin");
        out.second = out.first;
        for (uint32_t at : {0x70000u, 0x76000u, 0x11000u, 0xA0000u, 0xB0000u, 0xE0000u, 0xF0000u})
            out.second.replace(at, 0x100, cut::old_bytes(0x100, at));
        EXPECT_EQ(first.run({first.image("dual.img", cut::dual()), "-newImg", "-y"}).status, 0);
        out.first_done = first.read("chip.bin");
        const uint64_t commands = first.commands();
        for (int k = 1; k <= 3; ++k) out.cuts.push_back(commands * k / 4);
        Bench second;
        second.write("chip.bin", out.second);
        EXPECT_EQ(second.run({second.image("dual.img", cut::dual()), "-newImg", "-y"}).status, 0);
        out.second_done = second.read("chip.bin");
        return out;
    }();
    return b;
}

// The first board after the cut at point, with the image in its folder.
void cut_first_board(Bench& b, uint64_t point) {
    b.write("chip.bin", boards().first);
    b.image("dual.img", cut::dual());
    ASSERT_EQ(b.run({"dual.img", "-newImg", "-y"}, point).status, 5);
}

// Run from another folder (a DOS boot stick against C:), the update finds
// its plan in the machine's place and finishes it exactly.
TEST(KeptFiles, CutUpdateIsFinishedFromAnotherFolder) {
    for (uint64_t point : boards().cuts) {
        SCOPED_TRACE("cut at " + std::to_string(point));
        Bench b;
        cut_first_board(b, point);
        fs::create_directory(b.path() / "elsewhere");
        auto r = b.run({"../dual.img", "-newImg", "-y"}, 0, "", b.path() / "elsewhere");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(b.read("chip.bin") == boards().first_done);
        EXPECT_TRUE(b.kept().empty());
    }
}

// Another board of the same model with the same older image and
// production bytes, or a blank one, in the slot: refused with the lines
// that say what to do, or (cut before anything had changed) updated as its
// own run would. None ends 0 with wrong bytes.
TEST(KeptFiles, CutUpdateOnAnotherBoardOrABlankOneIsRefused) {
    for (uint64_t point : boards().cuts) {
        for (bool blank : {false, true}) {
            SCOPED_TRACE("cut at " + std::to_string(point) + (blank ? ", a blank board" : ", another board"));
            Bench b;
            cut_first_board(b, point);
            b.write("chip.bin", blank ? std::string(kMiB, '\xFF') : boards().second);
            auto r = b.run({"dual.img", "-newImg", "-y"});
            if (r.status == 0) {
                EXPECT_TRUE(!blank && b.read("chip.bin") == boards().second_done) << r.out;
                EXPECT_TRUE(b.kept().empty());
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(" does not match the flash; it is kept\nIt "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("to give it up; the flash keeps what it holds now\n"), std::string::npos) << r.out;
            EXPECT_TRUE(b.read("chip.bin") == (blank ? std::string(kMiB, '\xFF') : boards().second));
            EXPECT_EQ(b.writes(), 0);
        }
    }
}

// A cut raw write leaves its intent: a different command on that flash says
// what was never finished and how to finish it, and writes nothing, unless
// it writes over all of that range; the same command finishes it.
TEST(KeptFiles, CutRawWriteKeepsOtherCommandsOffItsRange) {
    Bench reference;
    reference.write("raw.bin", cut::old_bytes(0x3000, 2));
    ASSERT_EQ(reference.run(raw_at("raw.bin", "8000")).status, 0);
    const uint64_t at = reference.after_erase(0x9000) + 40;  // the second sector half programmed

    struct Case {
        const char* name;
        Args args;
        bool refused;
    } cases[] = {
        {"a raw write elsewhere", raw_at("other.bin", "40000"), true},
        {"an erase elsewhere", {"-erase", "-off", "40000", "-y"}, true},
        {"an update", {"sec.img", "-newImg", "-y"}, true},
        {"an erase over all of it", {"-erase", "-off", "8000", "-size", "3000", "-y"}, false},
        {"the same write", raw_at("raw.bin", "8000"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.write("raw.bin", reference.read("raw.bin"));
        b.write("other.bin", cut::old_bytes(0x100, 4));
        section_image(b);
        ASSERT_EQ(b.run(raw_at("raw.bin", "8000"), at).status, 5);
        ASSERT_TRUE(b.exists(kPln));
        const std::string torn = b.read("chip.bin");
        auto r = b.run(c.args);
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("Journal " + b.at(kPln) +
                                 " is for another write; it is kept\nIt is the write of 3000 bytes at 08000 of 02:00.0 "
                                 "with a file of CRC "),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find(": finish it with \"ksflash raw.bin -forcedid 5D07 -raw -off 8000 -y\", or remove " +
                                 b.at(kPln) + " to give it up; the flash keeps what it holds now\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(b.writes(), 0);
            EXPECT_TRUE(b.read("chip.bin") == torn);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(b.kept().empty());
        if (c.args[0] == "raw.bin") {
            EXPECT_TRUE(b.read("chip.bin") == reference.read("chip.bin"));
        }
    }
}

// Two adapters of one kind, cut while the second is written: each flash
// has its own files, so the run again finishes the second and leaves the
// first as it is.
TEST(KeptFiles, TwoAdaptersCutWhileTheSecondIsWrittenEndWhole) {
    const json two = json::array({spi_adapter("C22014", "a.bin"), spi_adapter("C22014", "b.bin")});
    Bench reference(two);
    const std::string img = section_image(reference);
    ASSERT_EQ(reference.run({img, "-newImg", "-y"}).status, 0);
    const uint64_t commands = reference.commands();
    for (uint64_t point : {commands * 3 / 5, commands * 4 / 5, commands - 100}) {
        SCOPED_TRACE("cut at " + std::to_string(point));
        Bench b(two);
        section_image(b);
        ASSERT_EQ(b.run({img, "-newImg", "-y"}, point).status, 5);
        auto r = b.run({img, "-newImg", "-y"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(b.read("a.bin") == reference.read("a.bin"));
        EXPECT_TRUE(b.read("b.bin") == reference.read("b.bin"));
        EXPECT_TRUE(b.kept().empty());
    }
}

// The three writes of every protection test, on an SPI chip of 256 KiB or
// more, or on the parallel one; what stays protected is reported at the
// range's first address (its protection sector's on the parts that protect
// by sector).
struct Command {
    const char* name;
    Args (*args)(Bench&, bool parallel);
    uint32_t at;
};
const Command kProtectedWrites[] = {
    {"raw write",
     [](Bench& b, bool p) {
         b.write("raw.bin", cut::old_bytes(0x345, 2));
         return p ? Args{"raw.bin", "-forcedid", "3C21", "-raw", "-cs", "3", "-off", "41100", "-y"}
                  : raw_at("raw.bin", "31010");
     },
     0x31010},
    {"range erase",
     [](Bench&, bool p) {
         return p ? Args{"-erase", "-off", "20000", "-size", "20000", "-cs", "3", "-y"}
                  : Args{"-erase", "-off", "20000", "-size", "10000", "-y"};
     },
     0x20000},
    {"image update",
     [](Bench& b, bool p) {
         if (!p) return Args{section_image(b, "sec.img", "A1B2C3D4", "0x30100"), "-newImg", "-y"};
         json manifest = {{"sections",
                           {{{"name", "FIRMWARE"}, {"flash_offset", "image"}, {"fill", "5A5AA5A5"}, {"size", 0x456}},
                            {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
                             {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"3C21"}}}})}}}}};
         return Args{b.image("p.img", manifest), "-newImg", "-y"};
     },
     0x20000},
};

// Protect bits a user set, on every kind of protection (block-protect bits
// written after write enable or after 0x50, protection sectors with and
// without a global unprotect, the parallel chip's lock bits): a raw write,
// a range erase and an image update lift them by the part's own means and
// write exactly what an unprotected chip gets; no four-byte program is
// blamed on the controller. (1F 63, whose 64 KiB sectors take long on
// dospc, has the status bits of C2 20 14; the unit test of the close puts
// both kinds' bits back.)
TEST(KeptFiles, UserSetProtectionIsLiftedAndTheWriteIsExact) {
    for (const char* jedec : {"C22014", "BF258D", "1F0400", "1F4401", "parallel"}) {
        const bool parallel = std::string(jedec) == "parallel";
        const std::string binary = parallel ? KSFLASH_LAB_BIN : KSFLASH_BIN, chip = parallel ? "p.bin" : "chip.bin";
        for (const Command& c : kProtectedWrites) {
            SCOPED_TRACE(std::string(jedec) + ", " + c.name);
            const json adapter =
                parallel ? parallel_adapter({{"locked", true}}) : spi_adapter(jedec, "chip.bin", {{"protected", true}});
            Bench b(json::array({adapter}), binary);
            const Args args = c.args(b, parallel);
            std::string expected = b.read(chip);
            if (c.args == kProtectedWrites[0].args) {
                expected.replace(std::stoul(args[parallel ? 7 : 5], nullptr, 16), 0x345, b.read("raw.bin"));
            } else if (c.args == kProtectedWrites[1].args) {
                expected.replace(0x20000, parallel ? 0x20000 : 0x10000, std::string(parallel ? 0x20000 : 0x10000, '\xFF'));
            } else {
                json plain = adapter;
                if (parallel)
                    plain["parallel"][0]["locked"] = false;
                else
                    plain["flash"]["protected"] = false;
                Bench unprotected(json::array({plain}), binary);
                c.args(unprotected, parallel);
                ASSERT_EQ(unprotected.run(args).status, 0);
                expected = unprotected.read(chip);
            }
            auto r = b.run(args);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(b.read(chip) == expected);
            EXPECT_EQ(r.out.find("did not read back"), std::string::npos) << r.out;
            EXPECT_EQ(b.stats()["protocol_errors"], 0);
            EXPECT_TRUE(b.kept().empty());
        }
    }
}

// A protection that cannot be lifted (a board that holds the write-protect
// pin) on each kind of it stops the run before anything is erased, with the
// line that names it, and leaves no record.
TEST(KeptFiles, ProtectionThatStaysIsRefusedBeforeAnyErase) {
    for (const char* jedec : {"C22014", "1F63", "BF258D", "1F0400", "1F4401"}) {
        for (const Command& c : kProtectedWrites) {
            SCOPED_TRACE(std::string(jedec) + ", " + c.name);
            Bench b(json::array({spi_adapter(jedec, "chip.bin", {{"protected", true}}, {{"protection_stuck", true}})}));
            const Args args = c.args(b, false);
            const std::string before = b.read("chip.bin");
            auto r = b.run(args);
            char line[64];
            const bool sectors = std::string(jedec) == "1F0400" || std::string(jedec) == "1F4401";
            std::snprintf(line, sizeof line, "Flash sector at %5.5X stays protected!!\n", sectors ? c.at & ~0xFFFFu : c.at);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
            EXPECT_EQ(b.writes(), 0);
            EXPECT_TRUE(b.read("chip.bin") == before);
            EXPECT_TRUE(b.kept().empty());
        }
    }
}

}  // namespace
