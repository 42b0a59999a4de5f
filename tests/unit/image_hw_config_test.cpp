// Matching the "HW_CONFIG" block of an image against the adapters present
// and the device the image is meant for.
#include "families/adapter_table.h"
#include "image/hw_config.h"
#include "image_fixture.h"

using namespace image_test;

namespace {

// Builds small images in memory, opens them and checks both the byte check_hw_config returns and
// the exact console text. SetUp puts one adapter in the global table and names the same device as
// the image's target, so the block's text decides the result. check_block wraps a block in a
// two-section image and opens it before the check, because the check needs both the open file and
// the head in g_ImageBuffer. The other tests open images directly to reach the checks that come
// before the block is parsed. Each comparison with console() expects just the text printed since
// the previous one.
class HwConfig : public ImageTest {
protected:
    void SetUp() override {
        ImageTest::SetUp();
        // The table is global, so the whole entry is cleared before the two identifiers are set;
        // other fields cannot carry over from an earlier test.
        g_AdapterTable[0] = AdapterInfo{};
        g_AdapterTable[0].vendor_id = 0x1E5A;
        g_AdapterTable[0].device_id = 0x5D07;
        g_AdapterCount = 1;
        g_ImageFile.device_id = 0x5D07;
    }

    uint8_t check_block(const std::string& block) {
        Image layout;
        // HW_CONFIG is the second section, which is why the test looks for its flash offset
        // 0x9F000 in entry 1 of g_SectionTable.
        layout.sections = {{"FIRMWARE", std::vector<uint8_t>(64, 1)}, {"HW_CONFIG", text_bytes(block), 0x9F000}};
        open_image(build(layout));
        return check_hw_config(&adapter_, g_ImageBuffer);
    }
};

TEST_F(HwConfig, BlockDecidesWhetherTheAdapterIsSupported) {
    const std::string unsupported = "Input ROM didn't support current adapter.\n";
    struct Case {
        const char* what;
        std::string block;
        uint8_t result;
        std::string text;
    };
    // A vendor match alone does not settle the result. With lists 5D01 and then 5D02,5D07 the
    // first pair lacks 5D07, so parsing goes on and the second pair gives 0. A match placed after
    // [END] does not count.
    const Case cases[] = {
        {"device in the list", "VENDOR_ID = 1E5A\r\nDEVICE_ID_LIST = 5D01,5D07\r\n[END]\r\n", 0,
         "ROM support VID 1E5A DevID 5D07\n"},
        {"vendor of no adapter", "VENDOR_ID = 1E5B\r\nDEVICE_ID_LIST = 5D07\r\n[END]\r\n", 0xFF, unsupported},
        {"second vendor matches", "VENDOR_ID = 1E5B,1E5A\r\nDEVICE_ID_LIST = 5D07\r\n[END]\r\n", 0,
         "ROM support VID 1E5A DevID 5D07\n"},
        {"first pair without the device",
         "VENDOR_ID = 1E5A\r\nDEVICE_ID_LIST = 5D01\r\nVENDOR_ID = 1E5A\r\nDEVICE_ID_LIST = 5D02,5D07\r\n[END]\r\n", 0,
         "ROM support VID 1E5A DevID 5D07\n"},
        {"device list of an unmatched vendor is skipped",
         "VENDOR_ID = 1E5B\r\nDEVICE_ID_LIST = 5D07\r\nDEVICE_ID_LIST = 5D07\r\n[END]\r\n", 0xFF, unsupported},
        {"end before the device list", "VENDOR_ID = 1E5A\r\n[END]\r\nDEVICE_ID_LIST = 5D07\r\n", 0xFF, unsupported},
        {"block ends without [END]", "VENDOR_ID = 1E5A\r\nDEVICE_ID_LIST = 5D01", 0xFF, unsupported},
        {"block ends inside a token", "VENDOR_ID = 1E5A\r\nDEVICE_ID_LI", 0xFF, unsupported},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_block(c.block), c.result) << c.what;
        EXPECT_EQ(console(), c.text) << c.what;
        EXPECT_EQ(g_SectionTable[1].flash_offset, 0x9F000u) << c.what;
    }
}

// The parse buffer holds 255 bytes of the block; the rest is not looked at.
TEST_F(HwConfig, OversizedBlockIsCutToTheBuffer) {
    // The two lines take 18 and 23 bytes, 41 together; the paddings below are worked out from
    // that.
    const std::string lists = "VENDOR_ID = 1E5A\r\nDEVICE_ID_LIST = 5D07\r\n";
    // 259 spaces follow the lists, so the cut at 255 removes padding and the match is still found.
    std::string early = lists + std::string(300 - lists.size(), ' ');
    EXPECT_EQ(check_block(early), 0);
    EXPECT_EQ(console(), "JL buf size too small, need 300 bytes\nROM support VID 1E5A DevID 5D07\n");

    // 240 + 41 + 7 gives 288 bytes. The first 255 hold just 15 bytes of the lists, ending in
    // "VENDOR_ID = 1E5", so no vendor matches.
    std::string late = std::string(240, ' ') + lists + "[END]\r\n";
    EXPECT_EQ(check_block(late), 0xFF);
    EXPECT_EQ(console(), "JL buf size too small, need 288 bytes\nInput ROM didn't support current adapter.\n");

    // 214 spaces and 41 bytes fill the buffer exactly, and no size message is expected.
    std::string fits = std::string(255 - lists.size(), ' ') + lists;
    EXPECT_EQ(check_block(fits), 0);
    EXPECT_EQ(console(), "ROM support VID 1E5A DevID 5D07\n");
}

TEST_F(HwConfig, ImageChecksComeFirst) {
    Image plain;
    plain.sections = {{"FIRMWARE", std::vector<uint8_t>(64, 1)}};
    open_image(build(plain));
    // An image without an HW_CONFIG section passes silently.
    EXPECT_EQ(check_hw_config(&adapter_, g_ImageBuffer), 0);
    EXPECT_EQ(console(), "");

    plain.crc = 0x1234;
    open_image(build(plain));
    EXPECT_EQ(check_hw_config(&adapter_, g_ImageBuffer), 0xFF);
    EXPECT_EQ(console(), "failed CRC\n");

    // The forced CRC is dropped again, leaving the wrong magic as the fault under test.
    plain.crc.reset();
    plain.magic = "NOTIMAGE";
    open_image(build(plain));
    EXPECT_EQ(check_hw_config(&adapter_, g_ImageBuffer), 0xFF);
    EXPECT_EQ(console(), "failed signature2\n");

    Image crowded;
    for (int i = 0; i < 11; ++i) crowded.sections.push_back({"HW_CONFIG", text_bytes("[END]")});
    open_image(build(crowded));
    EXPECT_EQ(check_hw_config(&adapter_, g_ImageBuffer), 0xFF);
    EXPECT_EQ(console(), "Image has 11 sections, at most 10 are supported\n");
}

// The flash command gets here also when the image could not be opened; a
// head left in the buffer from before must not pass for the image.
TEST_F(HwConfig, WithoutAnOpenImageTheCheckFails) {
    Image plain;
    plain.sections = {{"FIRMWARE", std::vector<uint8_t>(64, 1)}};
    open_image(build(plain));
    // An ASSERT, because the second half proves nothing unless this call first left a valid head
    // in g_ImageBuffer.
    ASSERT_EQ(check_hw_config(&adapter_, g_ImageBuffer), 0);
    fclose(g_ImageFile.file);
    g_ImageFile.file = nullptr;
    EXPECT_EQ(check_hw_config(&adapter_, g_ImageBuffer), 0xFF);
    EXPECT_EQ(console(), "failed signature2\n");
}

}  // namespace
