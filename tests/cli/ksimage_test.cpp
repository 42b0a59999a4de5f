// ksimage makes the fixtures of every other test, so its bytes are checked
// here against the formats directly, with zlib as the CRC oracle.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>

#include "cli/cli_harness.h"

namespace {

// Reads a little-endian word: the bytes 0C 01 00 00 give 0x10C. The cast to uint8_t comes first
// because a signed char such as A5 would otherwise widen to 0xFFFFFFA5. The caller must keep
// offset + 3 inside the string.
uint32_t u32_at(const std::string& bytes, size_t offset) {
    auto b = [&](size_t i) { return uint32_t(uint8_t(bytes[offset + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

uint16_t u16_at(const std::string& bytes, size_t offset) {
    return uint16_t(uint8_t(bytes[offset]) | uint8_t(bytes[offset + 1]) << 8);
}

// The stored image CRC is the CRC-32 register without its closing
// complement, that is the complement of the usual CRC-32.
uint32_t image_style_crc(const std::string& bytes) {
    // For "123456789" zlib returns 0xCBF43926, so this gives 0x340BC6D9.
    return ~uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

// CRC of an image as the program checks it: every 16 KB piece that begins
// with an image magic has its bytes 0x28..0x2B taken as FF.
uint32_t oracle_image_crc(std::string bytes, size_t length) {
    // Cuts the copy to length, so bytes past image_length do not count and the caller's string
    // stays as it was.
    bytes.resize(length);
    // The bound on piece + 8 admits whole magics only; a shorter tail counts unchanged. With
    // length 0x40 only the piece at 0 is looked at.
    for (size_t piece = 0; piece + 8 <= bytes.size(); piece += 0x4000) {
        std::string magic = bytes.substr(piece, 8);
        if (magic == "OKAPIMGF" || magic == "FENUIMGF" || magic == "TULVIMGF") bytes.replace(piece + 0x28, 4, 4, '\xFF');
    }
    return image_style_crc(bytes);
}

struct Built {
    int status;
    std::string err;
    std::string image;
};

// GoogleTest makes a new fixture for each test, so tests share no files. Within a test they are
// shared: build writes manifest.json and image.bin, the tool runs in the same directory and takes
// bare names, and info reads whatever image.bin holds by then, a test's own changes included.
class KsimageTest : public ::testing::Test {
protected:
    cli::TempDir dir;

    cli::Result ksimage(const std::vector<std::string>& args) { return cli::run(KSIMAGE_BIN, args, {}, "", dir.path()); }

    Built build(const nlohmann::json& manifest) {
        cli::write_file(dir / "manifest.json", manifest.dump(2));
        auto r = ksimage({"build", "manifest.json", "-o", "image.bin"});
        // A second build in the same test overwrites the files of the first. After a failed run
        // image.bin may still be the earlier one, so it is read only for status 0.
        return {r.status, r.err, r.status == 0 ? cli::read_file(dir / "image.bin") : ""};
    }

    // info's "key value" lines as a map; "problem" lines gathered under one key.
    std::map<std::string, std::string> info(const std::string& file, int* status) {
        auto r = ksimage({"info", file});
        *status = r.status;
        std::map<std::string, std::string> facts;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            size_t space = line.find(' ');
            // Only the first space splits the line, so a value may hold spaces, as the problem
            // texts do. Without a space, space + 1 wraps to 0 and key and value are both the whole
            // line.
            std::string key = line.substr(0, space), value = line.substr(space + 1);
            if (key == "problem") facts[key] += value + ";";
            else facts[key] = value;
        }
        return facts;
    }
};

// Numbers are given both plain and as hex strings, and special values as words: "marker" and
// "image" read back as 0xFFFFFFFF, "last64k" as 0xFFFF0000, and a placement left out as 0. The
// test below relies on these five sections in this order.
const nlohmann::json kFullManifest = {
    {"magic", "TULVIMGF"},
    {"version", "3.17.42.2461"},
    {"image_type", 2},
    {"image_flash_offset", "0xA0000"},
    {"sections",
     {
         {{"name", "AUTOLOAD"}, {"placement", "marker"}, {"flash_offset", 0},
          {"autoload", {{"entries", {"0x11223344", "0x55667788"}}, {"version", "0x0000010C"}}}},
         {{"name", "BOOT_HDR"}, {"placement", "marker"}, {"flash_offset", "0x8D000"},
          {"spi_header", {{"version_num", 2}, {"firmware_1_offset", "0x30000"}, {"firmware_2_offset", "0xB0000"},
                          {"firmware_size", "0x50000"}, {"DDR_test_image_size", 32768}}}},
         {{"name", "HW_CONFIG"}, {"flash_offset", "image"},
          {"hw_config", {{{"vendors", {"1E5A", "1E5B"}}, {"devices", {"5D00", "0x5D07"}}}}}},
         {{"name", "FIRMWARE"}, {"placement", "marker"}, {"flash_offset", "image"}, {"hex", "DE AD BE EF 01"}},
         {{"name", "OPTROM"}, {"placement", 7}, {"flash_offset", "last64k"}, {"fill", "0x5A"}, {"size", 33}},
     }},
};

TEST_F(KsimageTest, BuildThenInfoRoundTripsEveryField) {
    Built b = build(kFullManifest);
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string& img = b.image;

    // Layout: header, table, then each section at the next 16-byte place.
    ASSERT_EQ(img.size() % 16, 0u);
    EXPECT_EQ(img.substr(0, 8), "TULVIMGF");
    // The version packs into one word as 6, 6, 6 and 14 bits from the top: 3.17.42.2461 is
    // 0x0C000000 + 0x01100000 + 0x000A8000 + 0x99D = 0x0D1A899D.
    EXPECT_EQ(u32_at(img, 0x08), (3u << 26) | (17u << 20) | (42u << 14) | 2461u);
    EXPECT_EQ(u32_at(img, 0x18), 5u);
    EXPECT_EQ(u32_at(img, 0x1C), 32u);
    EXPECT_EQ(u32_at(img, 0x24), 0xA0000u);
    EXPECT_EQ(u32_at(img, 0x2C), img.size());
    EXPECT_EQ(uint8_t(img[0x30]), 2);
    EXPECT_EQ(u32_at(img, 0x28), oracle_image_crc(img.substr(0, 0x28) + "\xFF\xFF\xFF\xFF" + img.substr(0x2C), img.size()));
    uint32_t expected_place = 0x40 + 5 * 32;
    for (int i = 0; i < 5; ++i) {
        uint32_t place = u32_at(img, 0x40 + 32 * i + 0x18);
        EXPECT_EQ(place, expected_place) << "section " << i;
        // An entry holds its size at 0x14 and its place at 0x18. AUTOLOAD starts behind the table
        // at 0xE0, takes 20 bytes and ends at 0xF4, which rounds up to 0x100 for BOOT_HDR. After
        // the last section the same sum must give the padded file size.
        expected_place = (place + u32_at(img, 0x40 + 32 * i + 0x14) + 15) & ~15u;
    }
    EXPECT_EQ(expected_place, img.size());
    uint32_t autoload = u32_at(img, 0x40 + 0x18);
    // Signature, two entries, the FFFFFFFF end word and the version, each little-endian. Without
    // the explicit length 20 the string would stop at the first zero byte of the literal.
    EXPECT_EQ(img.substr(autoload, 20), std::string("\xA5\xA5\xA5\xA5\x44\x33\x22\x11\x88\x77\x66\x55\xFF\xFF\xFF\xFF\x0C\x01\x00\x00", 20));
    uint32_t boot = u32_at(img, 0x40 + 32 + 0x18);
    // BOOT_HDR is an image of its own with header and table, and the places in its table count
    // from its own start, so boot has to be added.
    uint32_t spi = boot + u32_at(img, boot + 0x40 + 0x18);  // inner entry 0
    EXPECT_EQ(u32_at(img, boot + 0x18), 1u);
    EXPECT_EQ(u32_at(img, boot + 0x40 + 0x10), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(img, spi + 0x00), 2u);
    EXPECT_EQ(u32_at(img, spi + 0x20), 0x30000u);
    EXPECT_EQ(u32_at(img, spi + 0x64), 32768u);
    uint32_t hw = u32_at(img, 0x40 + 64 + 0x18);
    EXPECT_EQ(img.substr(hw, u32_at(img, 0x40 + 64 + 0x14)),
              "VENDOR_ID = 1E5A,1E5B\r\nDEVICE_ID_LIST = 5D00,5D07\r\n[END]\r\n");

    // Every field comes back; the layout is not one the flash command
    // writes (a dual image with sections behind a header it does not write,
    // and no place for the NAND information).
    int status = -1;
    auto f = info("image.bin", &status);
    EXPECT_EQ(status, 1);
    const std::map<std::string, std::string> expected = {
        {"header.magic", "TULVIMGF"},
        {"header.magic_valid", "yes"},
        {"header.version", "3.17.42.2461"},
        {"header.section_count", "5"},
        {"header.entry_size", "32"},
        {"header.image_flash_offset", "0x000A0000"},
        {"header.image_type", "2"},
        {"crc.valid", "yes"},
        {"section.0.name", "AUTOLOAD"},
        {"section.0.placement", "0xFFFFFFFF"},
        {"section.0.size", "0x00000014"},
        {"section.0.flash_offset", "0x00000000"},
        {"section.0.autoload.signature", "0xA5A5A5A5"},
        {"section.0.autoload.entries", "2"},
        {"section.0.autoload.version", "0x0000010C"},
        {"section.1.name", "BOOT_HDR"},
        {"section.1.flash_offset", "0x0008D000"},
        {"section.1.spi.version_num", "0x00000002"},
        {"section.1.spi.firmware_1_offset", "0x00030000"},
        {"section.1.spi.firmware_2_offset", "0x000B0000"},
        {"section.1.spi.firmware_size", "0x00050000"},
        {"section.1.spi.DDR_test_image_size", "0x00008000"},
        {"section.1.spi.bios_offset", "0x00000000"},
        {"section.2.name", "HW_CONFIG"},
        {"section.2.placement", "0x00000000"},
        {"section.2.flash_offset", "0xFFFFFFFF"},
        {"section.2.hw_config.0.vendors", "1E5A,1E5B"},
        {"section.2.hw_config.0.devices", "5D00,5D07"},
        {"section.2.hw_config.end", "yes"},
        {"section.3.name", "FIRMWARE"},
        {"section.3.size", "0x00000005"},
        {"section.4.name", "OPTROM"},
        {"section.4.placement", "0x00000007"},
        {"section.4.size", "0x00000021"},
        {"section.4.flash_offset", "0xFFFF0000"},
        {"layout.flash_size", "0x00100000"},
        {"problem",
         "HW_CONFIG of a dual image has no flash address of its own;OPTROM of a dual image has no flash address of "
         "its own;nand_info_offset 0 of the SPI header overlaps the autoload;nand_info_offset 0 of the SPI header "
         "overlaps AUTOLOAD;"},
        {"status", "bad"},
    };
    // Only the listed keys are compared; info may print more. A key that info did not print is
    // created empty by operator[] and fails here as a mismatch.
    for (const auto& [key, value] : expected) EXPECT_EQ(f[key], value) << key;
}

TEST_F(KsimageTest, CrcMatchesTheOracle) {
    // The stored form of the standard check value.
    EXPECT_EQ(image_style_crc("123456789"), ~0xCBF43926u);

    // A section that begins with a magic on a 16 KB boundary has its CRC
    // field blanked too, as the program reads the image in such pieces.
    Built b = build({{"sections",
                      {{{"name", "FILL"}, {"fill", 0}, {"size", 0x4000 - 0x80}},
                       {{"name", "INNER"}, {"hex", "4F4B4150494D474601020304050607080910111213141516171819202122232425"
                                                   "262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F40"}}}}});
    ASSERT_EQ(b.status, 0) << b.err;
    // The table ends at 0x80 and FILL takes 0x3F80 bytes, which puts INNER exactly at 0x4000.
    // Anywhere else its magic would not begin a piece, and the checks below would say nothing
    // about the second blanking.
    ASSERT_EQ(u32_at(b.image, 0x40 + 32 + 0x18), 0x4000u);
    EXPECT_EQ(u32_at(b.image, 0x28), oracle_image_crc(b.image, b.image.size()));
    std::string header_only_blanked = b.image;
    header_only_blanked.replace(0x28, 4, 4, '\xFF');
    // INNER has 2D 2E 2F 30 at its own 0x28..0x2B, where the stored CRC counted FF. CRC-32 always
    // notices a change confined to 32 bits, so the two values cannot agree by chance.
    EXPECT_NE(u32_at(b.image, 0x28), image_style_crc(header_only_blanked));

    // An image_length below the file covers only that much.
    Built short_length = build({{"image_length", 0x40}, {"sections", {{{"name", "X"}, {"hex", "01"}}}}});
    ASSERT_EQ(short_length.status, 0);
    EXPECT_EQ(u32_at(short_length.image, 0x28), oracle_image_crc(short_length.image, 0x40));
}

TEST_F(KsimageTest, InfoRejectsBadImages) {
    // One section puts the table at 0x40..0x5F and the data at 0x60..0xC3, so flip 0x70 hits a
    // data byte and 0x29 the stored CRC.
    const nlohmann::json sections = {{{"name", "FIRMWARE"}, {"fill", "0x11"}, {"size", 100}}};
    struct Case {
        const char* what;
        nlohmann::json overrides;
        size_t flip;  // byte to flip after building, 0 for none
        const char* problem;
    };
    // The builder accepts each override and exits with 0; finding the contradiction is left to
    // info. Nine entries, for example, would end at 0x40 + 9 * 32 = 0x160, past this small file.
    const Case cases[] = {
        {"flipped data byte", {}, 0x70, "CRC does not match"},
        {"flipped CRC byte", {}, 0x29, "CRC does not match"},
        {"crc override", {{"crc", "0x12345678"}}, 0, "CRC does not match"},
        {"raw magic", {{"magic", "OKAPIMGX"}}, 0, "magic is not an image magic"},
        {"table beyond the file", {{"section_count", 9}}, 0, "section table beyond the file"},
        {"more entries than the program holds", {{"section_count", 11}}, 0, "section_count above 10"},
        {"image_length beyond the file", {{"image_length", "0x10000"}}, 0, "beyond the file"},
        // The CRC would hold over the header alone.
        {"image_length short of a section", {{"image_length", "0x40"}}, 0, "section.0: data beyond image_length"},
        {"entry size", {{"entry_size", 40}}, 0, "entry_size is not 32"},
    };
    for (const Case& c : cases) {
        nlohmann::json manifest = c.overrides;
        manifest["sections"] = sections;
        Built b = build(manifest);
        ASSERT_EQ(b.status, 0) << c.what << ": " << b.err;
        if (c.flip) {
            b.image[c.flip] = char(b.image[c.flip] ^ 0x01);
            cli::write_file(dir / "image.bin", b.image);
        }
        int status = 0;
        auto f = info("image.bin", &status);
        EXPECT_EQ(status, 1) << c.what;
        EXPECT_EQ(f["status"], "bad") << c.what;
        EXPECT_NE(f["problem"].find(c.problem), std::string::npos) << c.what << ": " << f["problem"];
    }

    cli::write_file(dir / "short.bin", "OKAPIMGF");
    int status = 0;
    EXPECT_EQ(info("short.bin", &status)["status"], "bad");
    EXPECT_EQ(status, 1);
}

TEST_F(KsimageTest, ManifestMistakesAreRefused) {
    // In order: an unknown section key, two data sources for one section, an unknown SPI header
    // field, a version part that needs seven bits where the top part has six (bits 26 to 31), and
    // a name of 16 characters.
    const nlohmann::json cases[] = {
        {{"sections", {{{"name", "X"}, {"hex", "01"}, {"colour", "red"}}}}},
        {{"sections", {{{"name", "X"}, {"hex", "01"}, {"text", "two sources"}}}}},
        {{"sections", {{{"name", "BOOT_HDR"}, {"spi_header", {{"firmware_3_offset", 1}}}}}}},
        {{"version", "64.0.0.0"}},
        {{"sections", {{{"name", "A_NAME_OF_16_CHR"}, {"hex", "01"}}}}},
    };
    for (const auto& manifest : cases) {
        Built b = build(manifest);
        EXPECT_EQ(b.status, 2) << manifest.dump();
        EXPECT_NE(b.err.find("ksimage: "), std::string::npos) << manifest.dump();
    }
}

TEST_F(KsimageTest, RomHasItsFieldsAndAZeroSum) {
    auto r = ksimage({"rom", "-o", "rom.bin", "--size", "0x1000", "--vendor-id", "0x1E5B", "--device-id", "0x5D07",
                      "--version-text", "2.10.0.7", "--version", "0x12", "--subversion", "0x34"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rom = cli::read_file(dir / "rom.bin");
    ASSERT_EQ(rom.size(), 0x1000u);
    uint8_t sum = 0;
    for (char c : rom) sum = uint8_t(sum + uint8_t(c));
    EXPECT_EQ(sum, 0);
    // The third byte counts units of 512 bytes: 0x1000 / 512 = 8.
    EXPECT_EQ(rom.substr(0, 3), "\x55\xAA\x08");
    // The text field runs from 6 up to the pointer at 0x18, so the eight characters are followed
    // by ten zero bytes.
    EXPECT_EQ(rom.substr(6, 18), std::string("2.10.0.7\0\0\0\0\0\0\0\0\0\0", 18));
    uint16_t pcir = u16_at(rom, 0x18);
    EXPECT_EQ(rom.substr(pcir, 4), "PCIR");
    EXPECT_EQ(u16_at(rom, pcir + 4), 0x1E5B);
    EXPECT_EQ(u16_at(rom, pcir + 6), 0x5D07);
    EXPECT_EQ(u16_at(rom, 0x22), 0x5D07) << "by default the identifier is also where image updates read it";
    EXPECT_EQ(uint8_t(rom[0x40]), 0x12);
    EXPECT_EQ(uint8_t(rom[0x41]), 0x34);
    EXPECT_EQ(rom.substr(0x60, 23), std::string("Kestrix Semiconductors\0", 23));

    // The pointer is written as asked although 0x900 lies outside the 0x800-byte file, so the test
    // compares the word and does not follow it.
    r = ksimage({"rom", "-o", "bad.bin", "--size", "0x800", "--bad-checksum", "--pcir-offset", "0x900"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bad = cli::read_file(dir / "bad.bin");
    sum = 0;
    for (char c : bad) sum = uint8_t(sum + uint8_t(c));
    EXPECT_NE(sum, 0);
    EXPECT_EQ(u16_at(bad, 0x18), 0x900);

    // Sizes beyond what the length byte can say keep the byte at 255.
    r = ksimage({"rom", "-o", "big.bin", "--size", "0x40001"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string big = cli::read_file(dir / "big.bin");
    EXPECT_EQ(big.size(), 0x40001u);
    // 255 units are 0x1FE00 bytes. This file has more than 512 units, and merely cutting 512 to a
    // byte would give 0.
    EXPECT_EQ(uint8_t(big[2]), 255);
}

TEST_F(KsimageTest, AutoloadFileWords) {
    auto r = ksimage({"autoload", "-o", "al.bin", "--entry", "0x01020304", "--entry", "7", "--version", "0x0501"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli::read_file(dir / "al.bin"),
              std::string("\xA5\xA5\xA5\xA5\x04\x03\x02\x01\x07\x00\x00\x00\xFF\xFF\xFF\xFF\x01\x05\x00\x00", 20));

    // Without the end word the padding starts right after the signature, so zeros are expected at
    // offset 4, where an autoload without entries would otherwise have FFFFFFFF.
    r = ksimage({"autoload", "-o", "noeof.bin", "--no-end", "--size", "16384", "--pad", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string noeof = cli::read_file(dir / "noeof.bin");
    EXPECT_EQ(noeof.size(), 16384u);
    EXPECT_EQ(noeof.substr(0, 8), std::string("\xA5\xA5\xA5\xA5\0\0\0\0", 8));

    r = ksimage({"autoload", "-o", "small.bin", "--size", "4"});
    EXPECT_EQ(r.status, 2);
}

}  // namespace
