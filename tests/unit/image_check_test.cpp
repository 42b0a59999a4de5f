// The image CRC, the magics and check_flash_image: placement, limits, the
// SPI header and the incoming autoload version.
#include <zlib.h>

#include <cstring>

#include "image_fixture.h"

using namespace image_test;

namespace {

// Each test builds an image with build(), hands it to open_image(), which leaves it open in
// g_ImageFile, and then calls check(). Family and flash size must be set before check(), because
// placement and limits depend on them. Results come back in globals such as g_SectionTable and
// g_SpiHeader, so a test that loops over cases resets those it judges.
class ImageCheck : public ImageTest {
protected:
    int check() { return check_flash_image(&adapter_, &flash_, g_ImageBuffer); }
};

// Byte i is seed + 7 * i modulo 256, so the pattern is repeatable and differs between neighbours;
// filler(3, 3) gives 3, 10, 17.
std::vector<uint8_t> filler(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = (uint8_t)(seed + i * 7);
    return out;
}

// crc32_update() takes and returns the raw register: the caller supplies the starting 0xFFFFFFFF
// and does the final inversion. That is why both expectations XOR the result before comparing it
// with the usual CRC-32.
TEST_F(ImageCheck, CrcRegisterMatchesTheStandardCheckValue) {
    const char* digits = "123456789";
    uint32_t reg = crc32_update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(digits), 9);
    EXPECT_EQ(reg ^ 0xFFFFFFFF, 0xCBF43926u);
    EXPECT_EQ(reg ^ 0xFFFFFFFF, (uint32_t)crc32(0L, reinterpret_cast<const Bytef*>(digits), 9));
}

// The field is always taken as FF FF FF FF, whatever it holds; the image
// spans several 16 KB pieces.
TEST_F(ImageCheck, ImageCrcIgnoresItsOwnFieldAndMatchesZlib) {
    // With a 0x40 header and one 32-byte table entry the file is 0x9060 bytes long, so the CRC has
    // to carry over the boundaries at 0x4000 and 0x8000.
    Image layout;
    layout.sections = {{"FIRMWARE", filler(0x9000, 3)}};
    std::vector<uint8_t> bytes = build(layout);
    // zlib_image_crc() blanks the field in its own copy, so this value holds for every field
    // content tried below. It is the uninverted register, which is also what crc_of_file_range()
    // returns.
    uint32_t expected = zlib_image_crc(bytes, bytes.size());
    for (uint32_t field : {0x00000000u, 0x12345678u, 0xFFFFFFFFu, expected}) {
        put_u32(bytes, 0x28, field);
        open_image(bytes);
        EXPECT_EQ(crc_of_file_range(0xFFFFFFFF, 0, (uint32_t)bytes.size()), expected) << std::hex << field;
    }
}

TEST_F(ImageCheck, PieceStartingWithAMagicIsBlankedOnlyAtA16KBoundary) {
    Image layout;
    std::vector<uint8_t> data = filler(0x9000, 11);
    // Magics in the body: one at image offset 0x4000, one at 0x4100.
    size_t body = 0x40 + 32;
    std::memcpy(data.data() + (0x4000 - body), "FENUIMGF", 8);
    std::memcpy(data.data() + (0x4100 - body), "TULVIMGF", 8);
    layout.sections = {{"FIRMWARE", data}};
    std::vector<uint8_t> bytes = build(layout);

    // The expected value comes from a copy, so that the image under test keeps its real bytes at
    // 0x4028.
    std::vector<uint8_t> oracle = bytes;
    // 0x4028 is the CRC field position 0x28 counted from the piece that starts at 0x4000. The
    // magic at 0x4100 lies inside that piece, so the bytes at 0x4128 go into the CRC unchanged.
    std::memset(oracle.data() + 0x4028, 0xFF, 4);
    uint32_t expected = zlib_image_crc(oracle, oracle.size());
    open_image(bytes);
    EXPECT_EQ(crc_of_file_range(0xFFFFFFFF, 0, (uint32_t)bytes.size()), expected);

    // The checker agrees when the header stores that value.
    put_u32(bytes, 0x28, expected);
    // The file must be written and opened again, since the changed header exists only in the
    // vector. The CRC that build() stored covered the unblanked bytes at 0x4028 and would not
    // match here.
    open_image(bytes);
    EXPECT_EQ(check(), 0);
}

TEST_F(ImageCheck, SignatureAndCrcFailures) {
    struct Case {
        const char* what;
        std::string magic;
        // Left empty, this and the length are filled in by build() with values that fit the image.
        std::optional<uint32_t> crc;
        std::optional<uint32_t> image_length;
        const char* text;
    };
    const Case cases[] = {
        {"unknown magic", "OKAPIMGX", {}, {}, "failed signature1\n"},
        {"the sentinel", "END     ", {}, {}, "failed signature1\n"},
        // Reported before any CRC: a wrong CRC as well gives the signature line alone.
        {"magic and crc wrong", "XXXXXXXX", 0x1234u, {}, "failed signature1\n"},
        {"crc wrong", "OKAPIMGF", 0x1234u, {}, "failed CRC\n"},
        {"range past the end of the file", "OKAPIMGF", {}, 0x10000u, "failed CRC\n"},
    };
    for (const Case& c : cases) {
        Image layout;
        layout.magic = c.magic;
        layout.crc = c.crc;
        layout.image_length = c.image_length;
        layout.sections = {{"FIRMWARE", filler(64, 1)}};
        // The file holds only 0xA0 bytes (0x40 header, 32 table, 64 data) while the header claims
        // 0x10000. A stored CRC that fits those bytes leaves the short file as the only reason for
        // the refusal.
        if (c.image_length) {
            // Let the stored CRC be the one of the bytes the file does hold.
            std::vector<uint8_t> probe = build(layout);
            layout.crc = zlib_image_crc(probe, probe.size());
        }
        // The pattern makes a write visible: a refused image must leave the size of entry 0 at
        // 0xABABABAB.
        std::memset(g_SectionTable, 0xAB, sizeof g_SectionTable);
        open_image(build(layout));
        EXPECT_EQ(check(), -1) << c.what;
        EXPECT_EQ(console(), c.text) << c.what;
        EXPECT_EQ(g_SectionTable[0].size, 0xABABABABu) << c.what << ": table untouched";
    }
}

TEST_F(ImageCheck, EveryMagicIsAcceptedAndTheVersionLineIsPrinted) {
    struct Case {
        const char* magic;
        uint32_t version;
        const char* text;
    };
    // The version word packs four numbers, starting at bits 26, 20, 14 and 0, so this one reads
    // 1.1.1.1. A word of all ones means that there is no version.
    const uint32_t ones = 1u << 26 | 1u << 20 | 1u << 14 | 1u;
    const Case cases[] = {
        {"OKAPIMGF", 0xFFFFFFFF, "Incoming Image has no Version.\n"},
        {"FENUIMGF", ones, "Incoming Image Version is         1.1.1.1, total 1 section(s).\n"},
        {"TULVIMGF", 63u << 26 | 2u << 20 | 5u << 14 | 2600u,
         "Incoming Image Version is         63.2.5.2600, total 1 section(s).\n"},
    };
    for (const Case& c : cases) {
        Image layout;
        layout.magic = c.magic;
        layout.version = c.version;
        layout.sections = {{"FIRMWARE", filler(32, 0)}};
        open_image(build(layout));
        EXPECT_EQ(check(), 0) << c.magic;
        // console() also empties the captured text, so each case is compared with its own output
        // alone.
        EXPECT_EQ(console(), c.text) << c.magic;
    }
}

TEST_F(ImageCheck, SpecialFlashOffsetsAreResolved) {
    flash_.size = 0x80000;
    Image layout;
    // This offset lies beyond the 0x80000 flash, and the check still passes: it is copied to the
    // first section as it stands.
    layout.image_flash_offset = 0xA0000;
    layout.sections = {
        {"FIRMWARE", filler(32, 0), 0xFFFFFFFF},
        {"LASTBLK", filler(32, 0), 0xFFFF0000},
        {"NEARLY", filler(32, 0), 0xFFFF0001},
        {"PLAIN", filler(32, 0), 0x12000},
    };
    open_image(build(layout));
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(g_SectionTable[0].flash_offset, 0xA0000u);
    // 0xFFFF0000 stands for the last 64 KB of the flash: 0x80000 - 0x10000 = 0x70000. Only the
    // exact value counts, so 0xFFFF0001 in the next entry stays as it is.
    EXPECT_EQ(g_SectionTable[1].flash_offset, 0x70000u);
    EXPECT_EQ(g_SectionTable[2].flash_offset, 0xFFFF0001u);
    EXPECT_EQ(g_SectionTable[3].flash_offset, 0x12000u);
    // The data of the fourth section follows the header, four table entries and three sections of
    // 32 bytes, which need no padding: 0x40 + 0x80 + 0x60 = 0x120.
    EXPECT_EQ(g_SectionTable[3].file_offset, 0x40u + 4 * 32 + 3 * 32);
}

// The body's total is the sum of sizes of the sections at 0xFFFFFFFF.
TEST_F(ImageCheck, FirmwareLimitsOf256KAnd512KFlash) {
    struct Case {
        uint32_t flash_size;
        uint32_t total;
        const char* refusal;  // null: passes
    };
    const Case cases[] = {
        {0x40000, 0x20000, nullptr},
        {0x40000, 0x20001, "firmware size is too big for spi of 256K\n"},
        {0x80000, 0x50000, nullptr},
        {0x80000, 0x50001, "firmware size is too big for spi of 512K\n"},
        {0x100000, 0x90000, nullptr},
    };
    for (const Case& c : cases) {
        flash_.size = c.flash_size;
        Image layout;
        // The two body sections add up to exactly c.total, which puts the cases on the limit and
        // one byte above it. For 0x20001 the sizes are 0x1FF01 and 0x100, so neither section
        // exceeds the limit alone.
        Section first{"FIRMWARE", filler(c.total - 0x100, 0)};
        Section second{"DDR_TEST", filler(0x100, 0)};
        Section elsewhere{"OWNPLACE", filler(0x30000, 0), 0x10000};  // own address: not part of the body
        layout.sections = {first, second, elsewhere};
        open_image(build(layout));
        if (c.refusal == nullptr) {
            EXPECT_EQ(check(), 0) << std::hex << c.flash_size << " " << c.total;
        } else {
            // The refusal ends the process with status 1, so it runs in a child process.
            // EXPECT_EXIT matches the text against stderr, hence the console is redirected first.
            EXPECT_EXIT((console_to_stderr(), check()), ::testing::ExitedWithCode(1), c.refusal);
        }
        console();
    }
}

// The inner header and table use the same field positions as build(): count at 0x18, first entry
// at 0x40, its placement at +0x10 and its data offset at +0x18. That offset counts from the start
// of this section, not of the image file.
Section spi_boot_header(uint32_t flash_offset, uint32_t marker_word) {
    // A boot header: its own header, one inner entry holding the SPI header at 0x60.
    std::vector<uint8_t> data(0x60 + 256, 0);
    put_u32(data, 0x18, 1);
    put_u32(data, 0x40 + 0x10, 0xFFFFFFFF);
    put_u32(data, 0x40 + 0x18, 0x60);
    put_u32(data, 0x60, 2);             // version_num
    put_u32(data, 0x60 + 0x20, marker_word);  // firmware_1_offset
    return {"BOOT_HDR", data, flash_offset};
}

TEST_F(ImageCheck, SpiHeaderComesFromBootHeaderAtItsTwoPlaces) {
    struct Case {
        int family;
        uint32_t flash_offset;
        bool loaded;
    };
    const Case cases[] = {
        {5, 0x8D000, true}, {1, 0x2000, true}, {5, 0x3000, false}, {3, 0x2000, false},
    };
    for (const Case& c : cases) {
        set_family(c.family);
        flash_.size = 0x80000;
        // The header is global and would keep the values of the previous case, hiding a case in
        // which nothing is loaded.
        g_SpiHeader = SpiHeader{};
        Image layout;
        // The second entry is there to show that the table survives the reading of the boot
        // header. Family 3 moves it to 0x80000 - 0x30000 = 0x50000; the other families leave it at
        // 0x1000.
        layout.sections = {spi_boot_header(c.flash_offset, 0x30000), {"FWLOADER", filler(32, 0), 0x1000}};
        open_image(build(layout));
        ASSERT_EQ(check(), 0) << c.family << " " << std::hex << c.flash_offset;
        EXPECT_EQ(g_SpiHeader.version_num, c.loaded ? 2u : 0u) << c.family << " " << std::hex << c.flash_offset;
        EXPECT_EQ(g_SpiHeader.firmware_1_offset, c.loaded ? 0x30000u : 0u);
        // The image head was read again after the boot header: the next entry is intact.
        EXPECT_EQ(g_SectionTable[1].flash_offset, c.family == 3 ? 0x50000u : 0x1000u);
    }
}

// Of two inner entries the last one wins, unless its 256 bytes would run
// past the 16 KB piece.
TEST_F(ImageCheck, SpiHeaderOutsideItsPieceIsNotCopied) {
    std::vector<uint8_t> data(0x4000, 0);
    put_u32(data, 0x18, 2);
    put_u32(data, 0x40 + 0x10, 0xFFFFFFFF);
    put_u32(data, 0x40 + 0x18, 0x100);
    put_u32(data, 0x60 + 0x10, 0xFFFFFFFF);
    // The second entry starts at 0x3F01, so its 256 bytes would end at 0x4001, one byte past the
    // piece. The header from the first entry, at 0x100, must therefore remain.
    put_u32(data, 0x60 + 0x18, 0x4000 - 255);
    put_u32(data, 0x100, 2);
    put_u32(data, 0x100 + 0x20, 0x30000);
    Image layout;
    // 0x8D000 is the place where family 5, the fixture's default, looks for a boot header.
    layout.sections = {{"BOOT_HDR", data, 0x8D000}};
    open_image(build(layout));
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(g_SpiHeader.version_num, 2u);
    EXPECT_EQ(g_SpiHeader.firmware_1_offset, 0x30000u);
}

TEST_F(ImageCheck, FamilyThreeFirmwareLoaderGoesBelowTheTop) {
    set_family(3);
    flash_.size = 0x80000;
    Image layout;
    // Both sections ask for 0x7000 and their names differ only in the last letter, so the move
    // must depend on the whole name. The new place is 0x30000 below the top of the flash.
    layout.sections = {{"FWLOADER", filler(32, 0), 0x7000}, {"FWLOADEX", filler(32, 0), 0x7000}};
    open_image(build(layout));
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(g_SectionTable[0].flash_offset, 0x50000u);
    EXPECT_EQ(g_SectionTable[1].flash_offset, 0x7000u);
}

TEST_F(ImageCheck, IncomingAutoloadVersion) {
    struct Case {
        const char* what;
        int family;
        bool verbose;
        std::vector<uint8_t> data;
        uint32_t version;  // g_IncomingAutoloadVersion afterwards
        const char* text;  // after the image version line
        uint32_t stated_size = 0;  // 0: the data's size
    };
    // The terminator fills the word at 0x3FFC, so the version word that follows it begins at
    // 0x4000, in the next piece. It is not picked up, and the global keeps its old value.
    std::vector<uint8_t> beyond_piece(0x4000, 0);  // terminator in the piece's last word
    put_u32(beyond_piece, 0x3FFC, 0xFFFFFFFF);
    beyond_piece.push_back(5);
    beyond_piece.resize(0x4010, 0);
    const Case cases[] = {
        {"family 5, verbose", 5, true, words({0xA5A5A5A5, 0xFFFFFFFF, 0x00000105}), 0x105,
         "Incoming Autoload Version is           105 - PT_AHCI_5100\n"},
        {"family 5, quiet", 5, false, words({0xA5A5A5A5, 0xFFFFFFFF, 0x00000105}), 0x105, ""},
        {"unknown variant", 5, true, words({0xFFFFFFFF, 0x00000020}), 0x20,
         "Incoming Autoload Version is            20 \n"},
        {"family 6 ends the line also when quiet", 6, false, words({0xFFFFFFFF, 0x00000105}), 0x105, "\n"},
        {"no version", 5, true, words({0x1, 0xFFFFFFFF, 0xFFFFFFFF}), 0xFFFFFFFF,
         "Incoming Autoload has no Version "},
        {"no terminator", 5, true, words({0x1, 0x2, 0x3}), 0x77777777, ""},
        // The terminator lies past the section's size: not part of the data.
        {"terminator past the size", 5, true, words({0x1, 0xFFFFFFFF, 0x5}), 0x77777777, "", 4},
        {"version beyond the first piece", 5, true, beyond_piece, 0x77777777, ""},
    };
    for (const Case& c : cases) {
        set_family(c.family);
        g_ModeFlags = c.verbose ? (uint32_t)MODE_VERBOSE : 0u;
        // This value tells "nothing was stored" apart from a stored 0xFFFFFFFF, which is what an
        // autoload without a version leaves behind.
        g_IncomingAutoloadVersion = 0x77777777;
        Section autoload{"AUTOLOAD", c.data, 0};
        // Only the table entry shrinks; the full data stays in the file. With a stated size of 4
        // the terminator at byte 4 is present but just outside the section.
        if (c.stated_size != 0) autoload.size = c.stated_size;
        Image layout;
        layout.sections = {autoload, {"FIRMWARE", filler(32, 0)}};
        open_image(build(layout));
        ASSERT_EQ(check(), 0) << c.what;
        EXPECT_EQ(console(), std::string("Incoming Image has no Version.\n") + c.text) << c.what;
        EXPECT_EQ(g_IncomingAutoloadVersion, c.version) << c.what;
        EXPECT_EQ(g_SectionTable[1].flash_offset, 0x20000u) << c.what << ": head read again";
    }
}

TEST_F(ImageCheck, SectionTableTheProgramCannotHoldIsRefused) {
    struct Case {
        uint32_t count;
        uint32_t entry_size;
        const char* text;
    };
    const Case cases[] = {
        {11, 32, "Image has 11 sections, at most 10 are supported\n"},
        {0xFFFFFFFF, 32, "Image has 4294967295 sections, at most 10 are supported\n"},
        {2, 31, "Image section entry size 31 is not 32\n"},
    };
    for (const Case& c : cases) {
        Image layout;
        // All eleven entries really exist in the file, so the first case is refused for the
        // table's capacity and not for missing data.
        for (int i = 0; i < 11; ++i) layout.sections.push_back({"PART", filler(16, (uint8_t)i), 0x1000});
        layout.section_count = c.count;
        layout.entry_size = c.entry_size;
        std::memset(g_SectionTable, 0xAB, sizeof g_SectionTable);
        open_image(build(layout));
        EXPECT_EQ(check(), -1) << c.count;
        std::string text = console();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(g_SectionTable[0].size, 0xABABABABu);
    }
    // Ten entries are the table's capacity and fit.
    Image ten;
    // Each section gets its own address, 0x1000 * i, so the last entry shows 0x9000 only if all
    // ten were taken over in order.
    for (int i = 0; i < 10; ++i) ten.sections.push_back({"PART", filler(16, (uint8_t)i), 0x1000u * i});
    open_image(build(ten));
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(g_SectionTable[9].flash_offset, 0x9000u);
}

TEST_F(ImageCheck, OpeningTheImage) {
    std::snprintf(g_ImageFile.name, sizeof g_ImageFile.name, "missing.bin");
    EXPECT_EQ(open_image_file(&g_ImageFile), 1);
    EXPECT_EQ(g_ImageFile.file, nullptr);
    EXPECT_TRUE(mode_is(MODE_IMAGE_MISSING));
    EXPECT_EQ(console(), "ROM Image missing.bin not found\n");

    // The assignment also drops the MODE_IMAGE_MISSING flag set by the first attempt. With
    // MODE_OPT_R the missing file still returns 1, but no message is printed.
    g_ModeFlags = MODE_OPT_R;
    EXPECT_EQ(open_image_file(&g_ImageFile), 1);
    EXPECT_EQ(console(), "");

    open_image(std::vector<uint8_t>(1234, 0));
    EXPECT_EQ(g_ImageFile.size, 1234u);
}

TEST_F(ImageCheck, OptionRomSectionsAreRecognisedByTheirSignature) {
    std::vector<uint8_t> rom(600, 0);
    rom[0] = 0x55;
    rom[1] = 0xAA;
    std::vector<uint8_t> swapped = rom;
    std::swap(swapped[0], swapped[1]);
    Image layout;
    layout.sections = {{"BIOS", rom, 0x90000}, {"BIOS2", swapped, 0x98000}};
    open_image(build(layout));
    ASSERT_EQ(check(), 0);
    // The result is 0 for an option ROM and 1 otherwise, the reverse of a truth value. The section
    // must begin with 55 AA in that order; the swapped pair does not count.
    EXPECT_EQ(section_is_option_rom(&g_SectionTable[0]), 0);
    EXPECT_EQ(section_is_option_rom(&g_SectionTable[1]), 1);
    // The copied entry points far beyond the end of this small file, so its signature cannot be
    // read, and that counts as no option ROM.
    SectionEntry past_end = g_SectionTable[0];
    past_end.file_offset = 0x100000;
    EXPECT_EQ(section_is_option_rom(&past_end), 1);
}

// Numbers without a name, here 0, 15 and 255, still end the line, so the caller need not print a
// newline itself.
TEST_F(ImageCheck, AutoloadVariantTexts) {
    const std::pair<int, const char*> cases[] = {
        {0, "\n"}, {1, "- CPU_AHCI_5100\n"}, {9, "- CPU_AHCI_5100_NO_MATH_NO_PATA\n"},
        {14, "- PT_AHCI_5100_NDO_NP\n"}, {15, "\n"}, {255, "\n"},
    };
    for (auto [variant, text] : cases) {
        print_autoload_variant((uint8_t)variant);
        EXPECT_EQ(console(), text) << variant;
    }
}

}  // namespace
