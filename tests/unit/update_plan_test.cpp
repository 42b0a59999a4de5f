// The plan of a full-image update, checked without a chip: which steps the
// image and what the flash holds lead to, in which order; and the loop that
// carries a plan out, on the emulated chip, when a move fails.
#include "commands/update/plan.h"

#include <cstring>
#include <sstream>

#include "commands/update/carry_out.h"
#include "commands/update/full_image.h"
#include "image_fixture.h"
#include "unit/machine_fixture.h"

namespace {

using namespace image_test;

// One word per step: N note, E erase, W write, H header, M move, with the
// address (and a move's source).
std::string steps_of(const UpdatePlan& plan) {
    std::ostringstream out;
    for (uint32_t k = 0; k < plan.count; ++k) {
        const PlanStep& s = plan.steps[k];
        out << (k ? " " : "") << "NEWHM"[s.kind];
        if (s.kind == STEP_MOVE) out << std::hex << std::uppercase << s.source << ">";
        if (s.kind != STEP_NOTE) out << std::hex << std::uppercase << s.address;
    }
    return out.str();
}

Section boot_header(uint32_t version_num, std::initializer_list<std::pair<uint32_t, uint32_t>> fields) {
    std::vector<uint8_t> data(0x60 + 256, 0);
    put_u32(data, 0x18, 1);
    put_u32(data, 0x40 + 0x10, 0xFFFFFFFF);
    put_u32(data, 0x40 + 0x18, 0x60);
    put_u32(data, 0x60, version_num);
    for (auto [offset, value] : fields) put_u32(data, 0x60 + offset, value);
    return {"BOOT_HDR", data, 0x8D000, 0xFFFFFFFF};
}

constexpr uint32_t kOwn = 0xFFFFFFFF;

class PlanTest : public ImageTest {
protected:
    std::string plan(const Image& layout, FlashHeld held) {
        open_image(build(layout));
        EXPECT_EQ(check_flash_image(&adapter_, &flash_, g_ImageBuffer), 0) << console();
        UpdatePlan plan;
        plan_full_image(&adapter_, &flash_, held, false, &plan);
        EXPECT_EQ(check_plan(plan, &flash_), 0) << console();
        return steps_of(plan);
    }
};

TEST_F(PlanTest, DecisionsAndTheirOrder) {
    Image dual;
    dual.image_type = 2;
    dual.sections = {boot_header(1, {{0x20, 0x30000}, {0x24, 0xA0000}, {0x1C, 0xD1000}, {0x08, 0xD4000},
                                     {0x10, 0xD5000}, {0x30, 0x100}}),
                     {"FIRMWARE", std::vector<uint8_t>(0x100, 0xF1), 0xFFFFFFFF, kOwn}};
    Image single;
    single.sections = {{"AUTOLOAD", words({0xA5A5A5A5, 0xFFFFFFFF, 0x0207}), 0, kOwn},
                       boot_header(2, {{0x4C, 0xD0000}}),
                       {"FIRMWARE", std::vector<uint8_t>(0x100, 0xC0)},
                       {"DDR_TEST", std::vector<uint8_t>(0x40, 0xD0), 0xC0000, kOwn}};
    const uint32_t old_release = 2u << 26 | 1u << 20 | 2600;
    struct Case {
        const char* name;
        const Image& image;
        FlashHeld held;
        std::string steps;
    } cases[] = {
        // The areas are saved before anything is written and moved right
        // after the first copy, which goes where the copy not in use is.
        {"single to dual, second half erased", dual, {0, 0, 0, 255, false, {}, {}},
         "N MA0000>90000 MB0000>98000 ME0000>1000 WA0000 M70000>D1000 M76000>82000 M82000>0 MF0000>0 M11000>D4000 "
         "M1000>D5000 M98000>0 W30000 W8D000"},
        {"dual to dual, second half in use", dual, {0, 2, 2, 2, false, {}, {}}, "N W30000 WA0000 W8D000"},
        // The autoload is erased first and written last; the production
        // bytes follow DDR_TEST; the boot header, then the rebuilt image
        // (the header and the sections behind it), go after the other
        // sections.
        {"single over an older single", single, {old_release, 0, 0, 0, false, {}, {}},
         "E0 N WC0000 M80000>D0000 W8D000 W201D0 H20000 W0"},
        {"single over a newer single", single, {old_release + 1, 0, 0, 0, false, {}, {}},
         "E0 N WC0000 W8D000 W201D0 H20000 W0"},
        {"single over dual", single, {0, 1, 1, 0, false, {}, {}}, "E0 N N WC0000 W8D000 W201D0 H20000 W0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan(c.image, c.held), c.steps);
    }
}

// The first 32 bytes of a plain-index device and an AUTOLOAD range from 0
// share sector 0: one erase covers both, and both are still reported.
TEST_F(PlanTest, PreEraseOfTheFirstBytesAndTheAutoloadIsOneErase) {
    adapter_.device_id = 0x5D10;
    adapter_.caps = capabilities(0x5D10);
    Image image;
    image.sections = {{"FIRMWARE", std::vector<uint8_t>(0x40, 1)},
                      {"AUTOLOAD", words({0xA5A5A5A5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFF, 0x0207}), 0, kOwn}};
    EXPECT_EQ(plan(image, {0, -1, -1, 0, false, {}, {}}), "E0 E0 N N W20060 H20000 W0");
    UpdatePlan p;
    plan_full_image(&adapter_, &flash_, {0, -1, -1, 0, false, {}, {}}, false, &p);
    EXPECT_EQ(p.steps[0].say, SAY_ALWAYS_ERASE);
    EXPECT_EQ(p.steps[0].length, 0x30u) << "up to the end of the AUTOLOAD range";
    EXPECT_EQ(p.steps[1].say, SAY_FOUND_AUTOLOAD);
    EXPECT_EQ(p.steps[1].length, 0u);
}

// The loop on a chip: a move whose destination does not take its bytes,
// then an erase that shows whether the loop went on.
class PlanLoop : public MachineFixture {
protected:
    int run(uint8_t flags) {
        std::vector<uint8_t> contents(0x100000, 0xFF);
        std::memset(contents.data() + 0xA0000, 0x00, 16);
        std::memset(contents.data() + 0x40000, 0x00, 16);
        write_file("f.bin", contents);
        load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "f.bin"},)"
             R"( "faults": {"stuck_bits": [{"address": "0x90000", "mask": 255}]}}]})");
        UpdatePlan plan{};
        add_move(&plan, SAY_NOTHING, 0xA0000, 0x90000, 0x100, FIELD_NONE, FIELD_NONE)->flags = flags;
        add_step(&plan, STEP_ERASE, SAY_NOTHING, NO_SECTION, 0x40000, 0, 0x10);
        start_capture();
        const int result = carry_out_plan(adapter(), flash(), plan, 0);
        uint8_t piece[16];
        EXPECT_EQ(adapter()->ops.op_read(adapter(), flash(), 0x40000, piece, sizeof piece), 0);
        erased_ = piece[0];
        said_ = captured();
        return result;
    }
    std::string said_;
    uint8_t erased_ = 0;  // the first byte of the erase's range afterwards
};

// A save that fails stops the plan before anything is written over the
// areas it could not save.
TEST_F(PlanLoop, FailedSaveStopsThePlan) {
    EXPECT_EQ(run(STEP_SAVES), -1);
    EXPECT_NE(said_.find("Copy from A0000 to 90000 failed!!\n"), std::string::npos) << said_;
    EXPECT_EQ(erased_, 0x00) << said_;
}

// A move into the new layout that fails is reported; the plan goes on and
// the update ends failed.
TEST_F(PlanLoop, FailedMoveIsReportedAndThePlanGoesOn) {
    EXPECT_EQ(run(0), 1);
    EXPECT_NE(said_.find("Copy from A0000 to 90000 failed!!\n"), std::string::npos) << said_;
    EXPECT_EQ(erased_, 0xFF);
}

}  // namespace
