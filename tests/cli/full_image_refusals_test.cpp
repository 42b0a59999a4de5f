// Images the full-image update refuses before its question: every byte it
// would write lies in the file and under the CRC, every place in the chip,
// nothing over anything else, and a dual image's SPI header names areas of
// their own. Each refusal is one line naming the field, status 1, and the
// flash exactly as it was.
#include <gtest/gtest.h>

#include <random>

#include "cli/full_image_bench.h"

namespace {

using namespace full_image_bench;

// A single image: a section behind the rebuilt header, one at its own
// address, a boot header with a version-2 SPI header and a DDR_TEST, so
// that the production bytes may move.
json single_image() {
    json spi = {{"version_num", 2}, {"production_byte_offset", "0xD0000"}};
    return {{"version", "2.3.0.2705"},
            {"sections",
             {section("FIRMWARE", "image", "C0DEF00D", 0x1234), section("OWNDATA", "0x40100", "A1B2C3D4", 0x345, true),
              boot_header(spi), section("DDR_TEST", "0xC0000", "D0D1D2D3", 0x400, true), hw_config()}}};
}

json dual_image() {
    json spi = dual_areas({{"version_num", 2},
                           {"firmware_1_offset", "0x30000"},
                           {"firmware_2_offset", "0xA0000"},
                           {"firmware_size", "0x20000"},
                           {"DDR_test_image_offset", "0xC0000"},
                           {"DDR_test_image_size", "0x1000"},
                           {"production_byte_offset", "0xD0000"}});
    return {{"image_type", 2},
            {"sections",
             {boot_header(spi), section("FIRMWARE", "image", "F1F2F3F4", 0x4000, true),
              section("DDR_TEST", 0, "D0D1D2D3", 0x400, true), section("OWNDATA", "0x8C000", "A1B2C3D4", 0x100, true)}}};
}

constexpr uint32_t kOldRelease = 2u << 26 | 1u << 20 | 2600;  // 2.1.0.2600

// Random bytes around an older single image at 0x20000: its version and
// its type; the word at 0x80004 puts the first firmware copy in first. A
// dual image over it moves every data area after that copy is written, and
// the production bytes move too.
std::string random_chip(uint32_t held_type = 0) {
    std::mt19937 random(24);
    std::string bytes(kMiB, '\0');
    for (char& c : bytes) c = char(random());
    put_u32(bytes, 0x20008, kOldRelease);
    put_u32(bytes, 0x20030, held_type);
    put_u32(bytes, 0x80004, 0);
    return bytes;
}

// The images the refusals start from are sound: written, and called sound.
TEST(FullImageRefusals, ImagesTheCasesStartFromAreWritten) {
    for (const json& image : {single_image(), dual_image()}) {
        Bench b;
        const std::string img = b.image("good.img", image);
        b.use(json::array({b.adapter("5D07", "flash0.bin")}));
        b.write("flash0.bin", random_chip());
        auto r = b.run({img, "-newImg", "-y"});
        EXPECT_EQ(r.status, 0) << r.out;
        auto info = cli::run(KSIMAGE_BIN, {"info", img}, {}, "", b.path());
        EXPECT_EQ(info.status, 0) << info.out;
    }
}

TEST(FullImageRefusals, RefusedImageWritesNothing) {
    struct Case {
        const char* name;
        json image;
        std::string line;
    };
    auto single = [](const std::function<void(json&)>& change) {
        json m = single_image();
        change(m);
        return m;
    };
    auto dual = [](const std::function<void(json&)>& change) {
        json m = dual_image();
        change(m);
        return m;
    };
    auto spi = [&](const char* field, const char* value) {
        return dual([=](json& m) { m["sections"][0]["spi_header"][field] = value; });
    };
    const Case cases[] = {
        // The CRC holds over 64 bytes, so every section's bytes would go in unchecked.
        {"short image_length", single([](json& m) { m["image_length"] = 64; }),
         "Image image_length 40 of the header does not cover every section!!"},
        {"section past the file", single([](json& m) { m["sections"][1]["size_field"] = 0x100000; }),
         "Image size 100000 of OWNDATA lies past the end of the file!!"},
        {"section table pointing past the file", single([](json& m) { m["sections"][1]["file_offset_field"] = 0x200000; }),
         "Image file_offset 200000 of OWNDATA lies past the end of the file!!"},
        {"flash offset past the chip", single([](json& m) { m["sections"][1]["flash_offset"] = "0x1FF000"; }),
         "Image flash_offset 1FF000 of OWNDATA lies past the end of the flash!!"},
        {"section running past the chip", single([](json& m) { m["sections"][1]["flash_offset"] = "0xFFF00"; }),
         "Image size 350 of OWNDATA lies past the end of the flash!!"},
        // FIRMWARE, behind the rebuilt header, goes in after the own-address sections.
        {"sections over each other", single([](json& m) { m["sections"][1]["flash_offset"] = "0x20400"; }),
         "Image flash_offset 20080 of FIRMWARE overlaps OWNDATA!!"},
        {"production bytes over a section", single([](json& m) {
             m["sections"][2]["spi_header"]["production_byte_offset"] = "0xC0010";
         }),
         "Image production_byte_offset C0010 of the SPI header overlaps DDR_TEST!!"},
        {"dual without an SPI header", dual([](json& m) { m["sections"].erase(0); }),
         "Image image_type 2 of the header has no SPI header in BOOT_HDR!!"},
        {"both firmware copies at one place", spi("firmware_2_offset", "0x30000"),
         "Image firmware_2_offset 30000 of FIRMWARE overlaps FIRMWARE!!"},
        {"firmware copy past the chip", spi("firmware_1_offset", "0xFF000"),
         "Image size 4000 of FIRMWARE lies past the end of the flash!!"},
        // The boot header goes in after DDR_TEST.
        {"DDR_TEST under the boot header", spi("DDR_test_image_offset", "0x8D100"),
         "Image flash_offset 8D000 of BOOT_HDR overlaps DDR_TEST!!"},
        {"zero nand_info_offset", spi("nand_info_offset", "0"),
         "Image nand_info_offset 0 of the SPI header overlaps the autoload!!"},
        {"erase counts over the option ROM slot", spi("erase_cnt_offset", "0x18000"),
         "Image erase_cnt_offset 18000 of the SPI header overlaps an option ROM slot!!"},
        {"erase count copy over the header slot", spi("erase_cnt_copy_offset", "0x20000"),
         "Image erase_cnt_copy_offset 20000 of the SPI header overlaps an image header slot!!"},
        {"defect list over the firmware", spi("defect_list_offset", "0xA1000"),
         "Image firmware_2_offset A0000 of FIRMWARE overlaps defect_list_offset!!"},
        {"defect list copy under the events", spi("defect_list_copy_offset", "0xD6080"),
         "Image event_offset D6000 of the SPI header overlaps defect_list_copy_offset!!"},
        {"events past the chip", spi("event_offset", "0xFFF00"),
         "Image max_event_size 1000 of the SPI header lies past the end of the flash!!"},
        {"oversized max_event_size", spi("max_event_size", "0xFFFFFFFF"),
         "Image max_event_size FFFFFFFF of the SPI header lies past the end of the flash!!"},
        {"max_event_size longer than its area", spi("max_event_size", "0x9000"),
         "Image max_event_size 9000 of the SPI header is longer than its area!!"},
        {"max_erase_cnt_size longer than its area", spi("max_erase_cnt_size", "0xB000"),
         "Image max_erase_cnt_size B000 of the SPI header is longer than its area!!"},
        {"max_defect_list_size longer than its area", spi("max_defect_list_size", "0x10100"),
         "Image max_defect_list_size 10100 of the SPI header is longer than its area!!"},
        {"firmware over an area still to be moved", spi("firmware_1_offset", "0x70000"),
         "Image firmware_1_offset 70000 of FIRMWARE overlaps data moved after it!!"},
    };
    const std::string chip = random_chip();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img = b.image("bad.img", c.image);
        b.use(json::array({b.adapter("5D07", "flash0.bin")}));
        b.write("flash0.bin", chip);
        auto r = b.run({img, "-newImg", "-y"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\n" + c.line + "\n" + kFailed), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Press"), std::string::npos) << "refused before the question";
        EXPECT_TRUE(b.read("flash0.bin") == chip) << "the flash was touched";
        EXPECT_FALSE(std::filesystem::exists(b.path() / "KS020000.PLN"));
        // ksimage, which knows the format on its own, does not call it sound either.
        auto info = cli::run(KSIMAGE_BIN, {"info", img}, {}, "", b.path());
        EXPECT_EQ(info.status, 1) << info.out;
    }
}

}  // namespace

namespace {

// The layout check judges the moves the update makes on the flash it
// finds: over a flash that holds a dual image nothing moves, so a dual
// image whose first copy lies where a single image's data would be moved
// from is written there. Over a single image the same image is refused.
TEST(FullImageRefusals, OnlyAMoveTheFlashLeadsToIsRefused) {
    json image = dual_image();
    image["sections"][0]["spi_header"]["version_num"] = 1;
    image["sections"][0]["spi_header"]["firmware_1_offset"] = "0x70000";
    for (const uint32_t held_type : {2u, 0u}) {
        SCOPED_TRACE(held_type);
        Bench b;
        const std::string img = b.image("dual.img", image);
        b.use(json::array({b.adapter("5D07", "flash0.bin")}));
        const std::string chip = random_chip(held_type);
        b.write("flash0.bin", chip);
        auto r = b.run({img, "-newImg", "-e", "-y"});
        if (held_type == 0) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.out.find("\nImage firmware_1_offset 70000 of FIRMWARE overlaps data moved after it!!\n" + kFailed),
                      std::string::npos)
                << r.out;
            EXPECT_TRUE(b.read("flash0.bin") == chip) << "the flash was touched";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("\nErased Successful!!\n"), std::string::npos) << r.out;
        // Each copy's place and the other own-address sections are erased,
        // a version-1 header's fixed sizes, and nothing else.
        std::string expected = chip;
        for (const auto& [at, length] : {std::pair<uint32_t, uint32_t>{0x70000, 0x50000}, {0xA0000, 0x50000},
                                         {0xC0000, 0x8000}, {0x8C000, 0x100}, {0x8D000, 0x100}})
            expected.replace(at, length, length, '\xFF');
        EXPECT_TRUE(b.read("flash0.bin") == expected) << "the erased ranges";
    }
}

}  // namespace
