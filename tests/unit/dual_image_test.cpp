// Single/dual conversion on the emulated chip: which areas move where, in
// which direction nothing moves, and the read-out of the whole flash.
#include "commands/dual_image.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "image/image.h"
#include "unit/machine_fixture.h"
#include "unit/print_capture.h"

namespace {

class DualImageTest : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        load(kDefaultMachineJson);
        g_SpiHeader = SpiHeader{};
        g_SpiHeader.nand_info_offset = 0xD1000;
        g_SpiHeader.erase_cnt_offset = 0xD2000;
        g_SpiHeader.erase_cnt_copy_offset = 0xD3000;
        g_SpiHeader.defect_list_offset = 0xD4000;
        g_SpiHeader.defect_list_copy_offset = 0xD5000;
        g_SpiHeader.event_offset = 0xD6000;
        g_SpiHeader.max_erase_cnt_size = 0x10;
        g_SpiHeader.max_defect_list_size = 0x10;
        g_SpiHeader.max_event_size = 0x10;
        // Every source area carries a tag of its own.
        for (const auto& [at, tag] : kSources) put(at, tag);
    }

    void put(uint32_t at, const char* tag) { std::memcpy(chip().data() + at, tag, 8); }
    std::string at(uint32_t address) { return std::string(reinterpret_cast<const char*>(chip().data() + address), 8); }
    std::vector<uint8_t> snapshot() { return {chip().begin(), chip().end()}; }

    static constexpr std::pair<uint32_t, const char*> kSources[] = {
        {0xA0000, "HBAINFO0"}, {0xB0000, "EVENTS00"}, {0xE0000, "DEFECTS0"}, {0x70000, "NANDINFO"},
        {0x76000, "ERASECNT"}, {0xF0000, "ECNTCOPY"}, {0x11000, "DEFECTS1"},
    };
};

TEST_F(DualImageTest, SingleToDualSavesThreeAreasThenMovesSeven) {
    g_CurrentImageType = 0;
    g_ImageHeader.image_type = 2;
    mode_set(MODE_VERBOSE);
    start_capture();
    backup_for_dual(adapter(), flash());
    EXPECT_EQ(captured(), "Going from Single Image to Dual.  Backing up\n");
    EXPECT_EQ(at(0x90000), "HBAINFO0");
    EXPECT_EQ(at(0x98000), "EVENTS00");
    EXPECT_EQ(at(0x1000), "DEFECTS0");

    start_capture();
    update_for_dual(adapter(), flash());
    EXPECT_EQ(captured(), "Going from Single Image to Dual.  Update Info\n");
    EXPECT_EQ(at(0xD1000), "NANDINFO");
    EXPECT_EQ(at(0xD2000), "ERASECNT") << "the erase counts pass through 0x82000";
    EXPECT_EQ(at(0x82000), "ERASECNT");
    EXPECT_EQ(at(0xD3000), "ECNTCOPY");
    EXPECT_EQ(at(0xD4000), "DEFECTS1");
    EXPECT_EQ(at(0xD5000), "DEFECTS0") << "from where the backup put it";
    EXPECT_EQ(at(0xD6000), "EVENTS00") << "from where the backup put it";
    EXPECT_EQ(stats().protocol_errors, 0u);
}

TEST_F(DualImageTest, OtherDirectionsMoveNothing) {
    struct Case {
        const char* name;
        int32_t current;
        uint8_t incoming;
        std::string said;
    } cases[] = {
        {"single to single", 0, 0, ""},
        {"dual to single", 1, 0,
         "Going from Dual Image to Single.  Backing up\nGoing from Dual Image to Single.  Update Info\n"},
        {"a failed type read is not single", -1, 2, ""},
        {"dual to dual", 2, 1, ""},
    };
    mode_set(MODE_VERBOSE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_CurrentImageType = c.current;
        g_ImageHeader.image_type = c.incoming;
        const std::vector<uint8_t> before = snapshot();
        start_capture();
        backup_for_dual(adapter(), flash());
        update_for_dual(adapter(), flash());
        EXPECT_EQ(captured(), c.said);
        EXPECT_TRUE(snapshot() == before);
    }
}

TEST_F(DualImageTest, ProductionBytesGoToTheirNewPlace) {
    g_SpiHeader.production_byte_offset = 0xD7000;
    put(0x80000, "PRODBYTE");
    start_capture();
    CopyProdBytes(adapter(), flash());
    EXPECT_EQ(captured(), "Copy Prod Bytes...\n");
    EXPECT_EQ(at(0xD7000), "PRODBYTE");
    EXPECT_EQ(chip()[0xD7008], 0xFF) << "eight bytes only";
}

class ReadOutTest : public MachineFixture {};

TEST_F(ReadOutTest, WholeFlashLandsInTheReadOutFile) {
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22013", "contents": "a.bin"}}]})");
    ASSERT_EQ(flash()->size, 0x80000u);
    for (size_t i = 0; i < chip().size(); ++i) chip()[i] = uint8_t(i * 13 + (i >> 14));
    EXPECT_EQ(read_out_flash(adapter(), flash()), 0);
    std::ifstream in("imag_rb.bin", std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(file == std::vector<uint8_t>(chip().begin(), chip().end())) << "size " << file.size();
}

TEST_F(ReadOutTest, FolderInThePlaceOfTheFileEndsTheRun) {
    load(kDefaultMachineJson);
    std::filesystem::create_directory("imag_rb.bin");
    PrintCapture out;
    PrintCapture::to_stderr = true;
    EXPECT_EXIT(read_out_flash(adapter(), flash()), ::testing::ExitedWithCode(1),
                "^imag_rb.bin is not a regular file!!\n$");
}

// A move that fails is reported and fails the step, so the update that
// called it cannot end as flashed successfully.
class DualImageMoves : public MachineFixture {};

TEST_F(DualImageMoves, FailedCopyIsReportedAndFailsTheStep) {
    struct Case {
        const char* name;
        uint32_t never_erases;
        int (*step)(AdapterInfo*, FlashInfo*);
        const char* report;
    } cases[] = {
        {"backup", 0x90000, backup_for_dual, "Copy from A0000 to 90000 failed!!\n"},
        {"update", 0xD2000, update_for_dual, "Copy from 82000 to D2000 failed!!\n"},
        {"production bytes", 0xD7000, CopyProdBytes, "Copy from 80000 to D7000 failed!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char machine[256];
        std::snprintf(machine, sizeof machine,
                      R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "%s.bin"},)"
                      R"( "faults": {"erase_fail": ["0x%X"]}}]})",
                      c.name[0] == 'b' ? "b" : c.name[0] == 'u' ? "u" : "p", (unsigned)c.never_erases);
        load(machine);
        // The destination holds data, so the copy has to erase it first.
        std::memset(chip().data() + c.never_erases, 0x00, 16);
        g_CurrentImageType = 0;
        g_ImageHeader.image_type = 2;
        g_SpiHeader = SpiHeader{};
        g_SpiHeader.nand_info_offset = 0xD1000;
        g_SpiHeader.erase_cnt_offset = 0xD2000;
        g_SpiHeader.production_byte_offset = 0xD7000;
        g_SpiHeader.max_erase_cnt_size = 0x10;
        g_SpiHeader.max_defect_list_size = 0x10;
        g_SpiHeader.max_event_size = 0x10;
        start_capture();
        EXPECT_EQ(c.step(adapter(), flash()), -1);
        const std::string said = captured();
        EXPECT_NE(said.find(c.report), std::string::npos) << said;
    }
}

}  // namespace
