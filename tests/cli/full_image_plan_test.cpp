// KSFLASH.PLN, the plan of a full-image update kept on the disk from before
// its first erase to after its last verify: a run after a cut finishes it
// with its decisions; a plan that cannot be finished here is reported and
// kept, and nothing is written; a plan that cannot be put on the disk stops
// the update before its first erase.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include "cut/cut_matrix.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kPlan[] = "KSFLASH.PLN";

// A full single image over an older one, whose production bytes the update
// moves: a re-run that read its decisions from the half-written flash would
// leave them behind.
class PlanBench {
public:
    PlanBench() {
        cut::chip_holding(dir_.path(), cut::older_single());
        image_ = cut::image(dir_.path(), "new.img", cut::newer_single());
        json other = cut::newer_single();
        other["version"] = "2.3.0.2706";
        other_ = cut::image(dir_.path(), "other.img", other);
    }

    cli::Result run(uint64_t cut_at, std::vector<std::string> args = {}) {
        if (args.empty()) args = {image_, "-newImg", "-y"};
        json machine = cut::spi_machine("chip.bin");
        if (cut_at != 0) machine["power_cut"] = {{"after_commands", cut_at}};
        auto file = cli::write_machine(dir_.path(), machine);
        return cli::run(KSFLASH_BIN, args,
                        {{"KSFLASH_MACHINE", file.string()}, {"KSFLASH_SIM_COMMAND_LOG", (dir_ / "log").string()}}, "",
                        dir_.path());
    }
    // The command after the erase of the unit at address in the last run.
    uint64_t after_erase(uint32_t address) {
        uint64_t commands = 0;
        for (const cut::Erase& e : cut::read_command_log(dir_ / "log", &commands))
            if (e.address == address) return e.command + 1;
        return 0;
    }
    std::string read(const std::string& name) { return cli::read_file(dir_ / name); }
    void write(const std::string& name, const std::string& bytes) { cli::write_file(dir_ / name, bytes); }
    bool exists(const std::string& name) { return fs::exists(dir_ / name); }
    const fs::path& path() const { return dir_.path(); }
    const std::string& image() const { return image_; }
    const std::string& other() const { return other_; }

private:
    cli::TempDir dir_;
    std::string image_, other_;
};

// A dual image whose first firmware copy goes over the header slot, where
// the next run would read the flash's image type: after a cut there, only
// the kept plan knows that the flash held a single image and that its
// areas are still to be moved. The plan is gone afterwards.
TEST(KeptPlan, RunAfterACutFinishesThePlanWithItsDecisions) {
    json dual = cut::dual();
    dual["sections"][0]["spi_header"]["firmware_1_offset"] = "0x20000";
    auto dual_run = [&](PlanBench& b, uint64_t cut_at) {
        return b.run(cut_at, {cut::image(b.path(), "dual.img", dual), "-newImg", "-y", "-v"});
    };
    PlanBench reference;
    ASSERT_EQ(dual_run(reference, 0).status, 0);
    EXPECT_FALSE(reference.exists(kPlan));
    const uint64_t cut_at = reference.after_erase(0x20000);  // the first copy, before the areas move
    ASSERT_NE(cut_at, 0u);

    PlanBench b;
    ASSERT_EQ(dual_run(b, cut_at).status, 5);
    ASSERT_TRUE(b.exists(kPlan));
    auto r = dual_run(b, 0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Finishing an interrupted update from step "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Going from Single Image to Dual.  Update Info\n"), std::string::npos) << r.out;
    EXPECT_TRUE(b.read("chip.bin") == reference.read("chip.bin"));
    EXPECT_FALSE(b.exists(kPlan));
}

// A plan that cannot be finished here: another image or request, a flash
// whose header slot holds other data than the plan was made from, a damaged
// plan, one for another adapter, a name that is no file. A listing does not
// look at it; an update says why, writes nothing and keeps it.
TEST(KeptPlan, PlanThatCannotBeFinishedIsReportedAndKept) {
    PlanBench reference;
    ASSERT_EQ(reference.run(0).status, 0);
    const uint64_t cut_at = reference.after_erase(0xD0000);  // the production bytes' sector

    PlanBench cut;
    ASSERT_EQ(cut.run(cut_at).status, 5);
    const std::string plan = cut.read(kPlan);
    const std::string chip = cut.read("chip.bin");
    std::string damaged = plan;
    damaged[20] = char(damaged[20] ^ 1);
    std::string newer = chip;
    newer[0x20008] = char(newer[0x20008] ^ 0x40);  // the version word the decisions came from
    std::string elsewhere = plan;
    elsewhere[8] = 7;  // the bus, with a CRC that holds
    const uint32_t reg = ~(uint32_t)crc32(0, reinterpret_cast<const Bytef*>(elsewhere.data()), 8 + 1028);
    for (int i = 0; i < 4; ++i) elsewhere[8 + 1028 + i] = char(reg >> (8 * i));

    const struct Case {
        const char* name;
        std::string plan;  // empty: a FIFO of that name
        std::string chip;
        bool other_image;
        std::vector<std::string> extra;
        std::string why;
    } cases[] = {
        {"another image", plan, chip, true, {}, "is for another image or request"},
        {"another request", plan, chip, false, {"-x"}, "is for another image or request"},
        {"a flash changed since", plan, newer, false, {}, "does not match the flash"},
        {"damaged", damaged, chip, false, {}, "is damaged"},
        {"another adapter", elsewhere, chip, false, {}, "is for another adapter or flash"},
        {"a FIFO", "", chip, false, {}, "is not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanBench b;
        b.write("chip.bin", c.chip);
        if (c.plan.empty())
            ASSERT_EQ(mkfifo((b.path() / kPlan).c_str(), 0644), 0);
        else
            b.write(kPlan, c.plan);
        auto listed = b.run(0, {"-l"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.out.find("Journal"), std::string::npos);

        std::vector<std::string> args{c.other_image ? b.other() : b.image(), "-newImg", "-y"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = b.run(0, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Journal KSFLASH.PLN " + c.why + "; it is kept\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Press"), std::string::npos) << "before the question:\n" << r.out;
        EXPECT_TRUE(b.read("chip.bin") == c.chip) << "the flash was touched";
        EXPECT_TRUE(c.plan.empty() || b.read(kPlan) == c.plan);
    }
}

// A plan, or a journal of a unit, that cannot be put on the disk (the name
// leads into a folder that is not there, or to a device) stops the update
// before anything is erased: the family-5 autoload pre-erase included,
// also when that erase needs no journal and a later step would.
TEST(KeptPlan, PlanOrJournalThatCannotBeWrittenStopsTheUpdateBeforeTheFirstErase) {
    struct Case {
        const char* name;
        const char* file;
        const char* target;
        std::string line;
    } cases[] = {
        {"plan: no folder", kPlan, "missing/KSFLASH.PLN", "Journal KSFLASH.PLN could not be written; nothing erased\n"},
        {"plan: a device", kPlan, "/dev/full", "Journal KSFLASH.PLN is not a file; it is kept\n"},
        {"journal: no folder", "KSFLASH.JNL", "missing/KSFLASH.JNL",
         "Journal KSFLASH.JNL could not be written; nothing erased\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanBench b;
        // Sector 0 holds nothing but the autoload: its erase needs no journal.
        std::string before = b.read("chip.bin");
        before.replace(0x20, 0xFE0, std::string(0xFE0, '\xFF'));
        b.write("chip.bin", before);
        fs::create_symlink(c.target, b.path() / c.file);
        auto r = b.run(0);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Erasing section"), std::string::npos) << r.out;
        EXPECT_TRUE(b.read("chip.bin") == before);
    }
}

}  // namespace
