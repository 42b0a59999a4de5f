// Option ROM files given with a forced identifier, and the BIOS found on an
// adapter's flash.
#include <cstring>

#include "image/option_rom.h"
#include "image_fixture.h"

using namespace image_test;

namespace {

// Synthetic option ROMs from build_rom go through two checks. check_rom_image takes the file named
// in g_ImageFile, so the file and the name must be in place before the call; it fills the image
// record that print_rom_info then shows, or ends the program with code 1. check_bios_on_adapter
// reads a ROM from the start of the fake flash and reports through its result, the adapter's
// version fields and the console. Each ROM starts from the defaults of one description, with
// single fields changed to cause one fault.
constexpr char kVendorText[] = "Kestrix Semiconductors";

// The defaults describe a ROM that passes, so a test sets just the field it is about.
struct Rom {
    // 33280 bytes, which is 65 units of 512.
    size_t size = 0x8200;
    // Stored low byte first at 0x18, so the 0x1C lands directly behind an 18-character text that
    // starts at offset 6.
    uint16_t pcir = 0x1C;
    uint16_t device_id = 0x5D07;
    const char* text = "KS BIOS v1.02.0003";  // 18 characters at offset 6
    bool vendor = true;
    int sum = 0;  // what the whole ROM adds up to
};

// The order matters: filler first, then the header fields over it, and the checksum byte last,
// since it depends on all the others.
std::vector<uint8_t> build_rom(const Rom& r) {
    std::vector<uint8_t> rom(r.size, 0);
    // Filler starts at 0x80, so header bytes that are not set below stay zero.
    for (size_t i = 0x80; i < r.size; ++i) rom[i] = (uint8_t)(i * 13);
    rom[0] = 0x55;
    rom[1] = 0xAA;
    // The size in units of 512, cut to a byte: 2048 gives 4, 0x8200 gives 65 and 0x40000 wraps to
    // 0.
    rom[2] = (uint8_t)(r.size / 512);
    // At most 58 characters, so the text ends before 0x40 where the version bytes go. A text over
    // 18 characters is partly overwritten by the pointer and PCI data below.
    std::memcpy(rom.data() + 6, r.text, std::min<size_t>(std::strlen(r.text), 58));
    rom[0x18] = (uint8_t)r.pcir;
    rom[0x19] = (uint8_t)(r.pcir >> 8);
    // With a pointer such as 0x9000 in a 0x8200-byte ROM the record would lie outside the vector,
    // so just the pointer is written.
    if ((size_t)r.pcir + 8 <= r.size) {
        std::memcpy(rom.data() + r.pcir, "PCIR", 4);
        // Vendor 1E5A, low byte first, as the device identifier after it.
        rom[r.pcir + 4] = 0x5A;
        rom[r.pcir + 5] = 0x1E;
        rom[r.pcir + 6] = (uint8_t)r.device_id;
        rom[r.pcir + 7] = (uint8_t)(r.device_id >> 8);
    }
    rom[0x40] = 0x21;
    rom[0x41] = 0x07;
    if (r.vendor) std::memcpy(rom.data() + 0x60, kVendorText, sizeof kVendorText);
    uint8_t sum = 0;
    // The last byte is left out and then set to make up the wanted total: if the others add up to
    // 0xF0, a sum of 0 needs 0x10 and a sum of 1 needs 0x11.
    for (size_t i = 0; i + 1 < rom.size(); ++i) sum = (uint8_t)(sum + rom[i]);
    rom.back() = (uint8_t)(r.sum - sum);  // the last byte sits in a short final piece
    return rom;
}

class OptionRom : public ImageTest {
protected:
    void name_image(const char* name) { std::snprintf(g_ImageFile.name, sizeof g_ImageFile.name, "%s", name); }
};

TEST_F(OptionRom, AcceptedRomFillsTheImageRecordAndIsShown) {
    write_file("rom.bin", build_rom({}));
    name_image("rom.bin");
    EXPECT_EQ(check_rom_image(), 0);
    EXPECT_EQ(console(),
              "##  Verifying requested image checksum                       ##\n"
              "Rom's Checksum is OK \n");
    EXPECT_EQ(g_ImageFile.device_id, 0x5D07);
    EXPECT_EQ(g_ImageFile.size, 0x8200u);
    EXPECT_STREQ(g_ImageFile.rom_version_text, "KS BIOS v1.02.0003");
    // Uses the record filled by check_rom_image above, so it has to come after it.
    EXPECT_EQ(print_rom_info(), 0);
    EXPECT_EQ(console(),
              "---------------Rom Information--------------\n"
              "\tDevId 5D07\tVer 21, SubVer 07\n"
              "\tVersion KS BIOS v1.02.0003\tSize 33280 bytes\n");
}

TEST_F(OptionRom, SizeLimitIsInclusive) {
    Rom at_limit;
    // 262144 bytes. The length byte of this ROM is 0, yet the recorded size is the full one.
    at_limit.size = 0x40000;
    write_file("rom.bin", build_rom(at_limit));
    name_image("rom.bin");
    EXPECT_EQ(check_rom_image(), 0);
    EXPECT_EQ(g_ImageFile.size, 0x40000u);

    // The added byte is zero, so the checksum still comes out at 0 and the size alone is wrong.
    std::vector<uint8_t> over = build_rom(at_limit);
    over.push_back(0);
    write_file("big.bin", over);
    name_image("big.bin");
    // The call runs in a child process, where its exit does not end the test run. Console text is
    // sent to standard error first because that is the stream EXPECT_EXIT matches.
    EXPECT_EXIT((console_to_stderr(), check_rom_image()), ::testing::ExitedWithCode(1), "^Error - Image too big\n$");
}

TEST_F(OptionRom, RefusedRomsEndTheProgram) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;  // empty: no file at all
        const char* pattern;
    };
    Rom past_end;
    // 36864 lies past the 33280 bytes of the ROM.
    past_end.pcir = 0x9000;
    Rom foreign;
    foreign.device_id = 0x1234;
    Rom bad_sum;
    bad_sum.sum = 1;
    std::vector<uint8_t> short_file = build_rom({});
    // 25 bytes reach offset 0x18, so the file holds the low byte of the pointer but not the high
    // one.
    short_file.resize(0x19);
    const char* seek = "^Error seeking for Device ID in requested ROM image\n$";
    const Case cases[] = {
        {"missing file", {}, "^ROM Image rom.bin not found\n$"},
        {"PCI data past the end", build_rom(past_end), seek},
        {"file ends inside the pointer", short_file, seek},
        {"identifier not in the table", build_rom(foreign),
         "^Error - Device ID in requested ROM image is invalid \\(1234\\)\n$"},
        {"checksum", build_rom(bad_sum),
         "^##  Verifying requested image checksum +##\nError - Image <rom.bin> checksum\\(01\\) is non-zero\n$"},
    };
    for (const Case& c : cases) {
        // Removes the file of the previous case; otherwise a row without bytes could find it.
        std::filesystem::remove("rom.bin");
        if (!c.bytes.empty()) write_file("rom.bin", c.bytes);
        name_image("rom.bin");
        EXPECT_EXIT((console_to_stderr(), check_rom_image()), ::testing::ExitedWithCode(1), c.pattern) << c.what;
    }
}

class BiosOnAdapter : public ImageTest {
protected:
    void SetUp() override {
        ImageTest::SetUp();
        set_family(1);
    }
    void put_rom(const std::vector<uint8_t>& rom) { std::copy(rom.begin(), rom.end(), g_Fake.bytes.begin()); }
};

TEST_F(BiosOnAdapter, ChecksumVendorTextAndVersionBytes) {
    struct Case {
        const char* what;
        Rom rom;
        int result;
        uint8_t version;
        uint8_t subversion;
        const char* text;
    };
    Rom plain;
    // Four units of 512, matching the length byte of 4 that build_rom stores.
    plain.size = 2048;
    Rom other_vendor = plain;
    // Without the vendor text the ROM still passes and its text is printed, but both version
    // fields become 0xFF.
    other_vendor.vendor = false;
    Rom bad_sum = plain;
    bad_sum.sum = 0x80;
    // The text fills the 64-byte record with no terminator: it stops with the record.
    Rom unterminated = plain;
    unterminated.text = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // The 18-character text has no NUL of its own: it runs on into the low
    // byte of the PCI data pointer at 0x18.
    const Case cases[] = {
        {"vendor text", plain, 0, 0x21, 0x07, "\tBios Version On Adapter: KS BIOS v1.02.0003\x1C\n"},
        {"other vendor", other_vendor, 0, 0xFF, 0xFF, "\tBios Version On Adapter: KS BIOS v1.02.0003\x1C\n"},
        {"bad checksum", bad_sum, -1, 0x21, 0x07, "Bad chksum of BIOS on adapter!!\n"},
        {"unterminated text", unterminated, 0, 0x21, 0x07,
         "\tBios Version On Adapter: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"},
    };
    for (const Case& c : cases) {
        // Wipes the previous ROM, so what lies behind the new one reads as erased.
        g_Fake.bytes.assign(0x100000, 0xFF);
        std::vector<uint8_t> rom = build_rom(c.rom);
        // True just for the long text. The fill also covers the pointer and the PCI data but stops
        // before the version bytes at 0x40.
        if (std::strlen(c.rom.text) > 18) {
            // Nothing after the record may look like a terminator either.
            std::fill(rom.begin() + 6, rom.begin() + 64, 'A');
            // The fill changed the byte total, so the last byte is worked out again for a sum of
            // zero.
            uint8_t sum = 0;
            for (size_t i = 0; i + 1 < rom.size(); ++i) sum = (uint8_t)(sum + rom[i]);
            rom.back() = (uint8_t)-sum;
        }
        put_rom(rom);
        // Cleared before each call, so the versions compared below must have been written by that
        // call.
        adapter_.rom_version = adapter_.rom_subversion = 0;
        EXPECT_EQ(check_bios_on_adapter(&adapter_, &flash_), c.result) << c.what;
        EXPECT_EQ(adapter_.rom_version, c.version) << c.what;
        EXPECT_EQ(adapter_.rom_subversion, c.subversion) << c.what;
        EXPECT_EQ(console(), c.text) << c.what;
    }
}

TEST_F(BiosOnAdapter, NoRomFoundIsSilent) {
    struct Case {
        const char* what;
        int family;
        std::vector<uint8_t> start;  // first bytes of the flash
        bool scratch;
        int result;
        uint8_t version;  // rom_version afterwards (preset 0x12)
    };
    // A checked family without a usable ROM gives -1 and version 0xFF. Families 3 and 5 give 0 and
    // keep the preset 0x12, even on an erased flash.
    const Case cases[] = {
        {"erased flash", 2, {0xFF, 0xFF, 0xFF}, true, -1, 0xFF},
        {"length byte 0", 1, {0x55, 0xAA, 0x00}, true, -1, 0xFF},
        {"no scratch buffer", 1, {0x55, 0xAA, 0x04}, false, -1, 0xFF},
        {"family not checked", 5, {0xFF, 0xFF, 0xFF}, true, 0, 0x12},
        {"family not checked", 3, {0xFF, 0xFF, 0xFF}, true, 0, 0x12},
    };
    for (const Case& c : cases) {
        set_family(c.family);
        // Done after set_family, so the check meets a null buffer in this row.
        if (!c.scratch) adapter_.work_buffer = nullptr;
        g_Fake.bytes.assign(0x100000, 0);
        std::copy(c.start.begin(), c.start.end(), g_Fake.bytes.begin());
        adapter_.rom_version = 0x12;
        EXPECT_EQ(check_bios_on_adapter(&adapter_, &flash_), c.result) << c.what;
        EXPECT_EQ(adapter_.rom_version, c.version) << c.what;
        EXPECT_EQ(console(), "") << c.what;
    }
}

}  // namespace
