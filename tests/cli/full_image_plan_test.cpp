// The plan of a full-image update, kept on the disk for its flash from
// before its first erase to after its last verify: a run after a cut
// finishes it with its decisions; a plan that cannot be finished here is
// reported with what it is for and kept, and nothing is written; a plan
// that cannot be put on the disk stops the update before its first erase.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include "cut/cut_matrix.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kPlan[] = "KS020000.PLN";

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
// plan, one for another adapter, a name that is no file. A listing mentions
// it and writes nothing; an update says why and what to do, writes nothing
// and keeps it.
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
    elsewhere[8] = 7;  // the bus, with a CRC that holds: the one behind the record, before the marks of the steps done
    for (size_t end = plan.size() - 4; end + 4 + 48 >= plan.size(); --end) {
        uint32_t stored = 0;
        for (int i = 0; i < 4; ++i) stored |= uint32_t(uint8_t(plan[end + i])) << (8 * i);
        bool marks = true;
        for (size_t k = end + 4; k < plan.size(); ++k) marks = marks && uint8_t(plan[k]) == k - end - 4;
        if (!marks || ~(uint32_t)crc32(0, reinterpret_cast<const Bytef*>(plan.data()), (uInt)end) != stored) continue;
        const uint32_t reg = ~(uint32_t)crc32(0, reinterpret_cast<const Bytef*>(elsewhere.data()), (uInt)end);
        for (int i = 0; i < 4; ++i) elsewhere[end + i] = char(reg >> (8 * i));
        break;
    }

    const struct Case {
        const char* name;
        std::string plan;  // empty: a FIFO of that name
        std::string chip;
        bool other_image;
        std::vector<std::string> extra;
        std::string why;
    } cases[] = {
        {"another image", plan, chip, true, {}, "is for another write"},
        {"another request", plan, chip, false, {"-x"}, "is for another write"},
        {"a flash changed since", plan, newer, false, {}, "does not match the flash"},
        {"damaged", damaged, chip, false, {}, "is damaged"},
        {"another adapter", elsewhere, chip, false, {}, "is for another write"},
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
        const std::string path = (b.path() / kPlan).string();
        auto listed = b.run(0, {"-l"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_NE(listed.out.find("Journal " + path), std::string::npos) << listed.out;
        EXPECT_TRUE(b.read("chip.bin") == c.chip);

        std::vector<std::string> args{c.other_image ? b.other() : b.image(), "-newImg", "-y"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = b.run(0, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Journal " + path + " " + c.why + "; it is kept\nIt "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("remove " + path + " to give it up; the flash keeps what it holds now\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Press"), std::string::npos) << "before the question:\n" << r.out;
        EXPECT_TRUE(b.read("chip.bin") == c.chip) << "the flash was touched";
        EXPECT_TRUE(c.plan.empty() || b.read(kPlan) == c.plan);
    }
}

// A plan, or a journal of a unit beside it, that cannot be put on the disk
// (files of 1 KiB at most: no plan; of 2 KiB: the plan but no journal
// of a sector) stops the update before anything is erased, the family-5
// autoload pre-erase included, also when that erase needs no journal and a
// later step would; no plan is left.
TEST(KeptPlan, PlanOrJournalThatCannotBeWrittenStopsTheUpdateBeforeTheFirstErase) {
    struct Case {
        const char* name;
        rlim_t limit;
        const char* file;
    } cases[] = {{"plan", 1024, kPlan}, {"journal", 2048, "KS020000.TMP"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanBench b;
        // Sector 0 holds nothing but the autoload: its erase needs no journal.
        std::string before = b.read("chip.bin");
        before.replace(0x20, 0xFE0, std::string(0xFE0, '\xFF'));
        b.write("chip.bin", before);
        cli::Result r;
        {
            cli::FileSizeLimit small(c.limit);
            r = b.run(0);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Journal " + (b.path() / c.file).string() + " could not be written; nothing erased\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Erasing section"), std::string::npos) << r.out;
        EXPECT_TRUE(b.read("chip.bin") == before);
        EXPECT_FALSE(b.exists(kPlan));
    }
}

}  // namespace
