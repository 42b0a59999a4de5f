// The full-image update ("-newImg") end to end: images built by ksimage,
// written to the emulated PC, and checked by console text, exit status, the
// bytes of the emulated flash and the chips' statistics.
#include <gtest/gtest.h>
#include <zlib.h>

#include "cli/full_image_bench.h"

namespace {

using namespace full_image_bench;

// header-relative, own address, header-relative: the single image whose
// header the update rebuilds without its middle entry.
json three_entry_image() {
    return {{"version", "1.2.3.4"},
            {"sections",
             {section("HDRDATA", "image", "11223344", 0x30), section("OWNDATA", "0x40000", "A1B2C3D4", 0x104, true),
              hw_config()}}};
}

TEST(FullImageUpdate, SingleImageHeaderIsRebuiltWithoutOwnAddressSections) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool own_written;
    } cases[] = {
        {"every section", {}, true},
        {"-x leaves out own-address sections but FIRMWARE", {"-x"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img = b.image("three.img", three_entry_image());
        const std::string file = b.read(img);
        std::vector<std::string> args{img, "-newImg", "-y"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());

        // The sections behind the header go in with it, after the own-address one.
        auto r = b.run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, kStart + kProbe + adapter_block("5D07") + "ROM support VID 1E5B DevID 5D07\n" +
                             "Incoming Image Version is         1.2.3.4, total 3 section(s).\n" +
                             "Current Image has no Version\n" + kFirstPrompt +
                             (c.own_written ? "Flashing section 1\n" : "") + "Flashing section 0\n" +
                             "Flashing section 2\n" + kFlashed);

        // The rebuilt header: two entries, each 32 bytes nearer the header.
        const std::string flash = b.read("flash0.bin");
        const std::string header = flash.substr(0x20000, 0x80);
        EXPECT_EQ(header.substr(0, 8), "OKAPIMGF");
        EXPECT_EQ(u32_at(header, 0x18), 2u) << "section count";
        const uint32_t hw_size = u32_at(file, 0x40 + 64 + 0x14);
        EXPECT_EQ(u32_at(header, 0x2C), 0x80 + 0x30 + round16(hw_size)) << "image length";
        const uint32_t offsets[] = {u32_at(file, 0x40 + 0x18), u32_at(file, 0x40 + 64 + 0x18)};
        EXPECT_EQ(u32_at(header, 0x40 + 0x18), offsets[0] - 32);
        EXPECT_EQ(u32_at(header, 0x60 + 0x18), offsets[1] - 32);
        EXPECT_EQ(header.substr(0x40, 7), "HDRDATA");
        EXPECT_EQ(header.substr(0x60, 9), "HW_CONFIG");

        // CRC of the new header (its CRC field as FF) and the two kept sections.
        std::string covered = header;
        put_u32(covered, 0x28, 0xFFFFFFFF);
        covered += file.substr(offsets[0], 0x30) + file.substr(offsets[1], round16(hw_size));
        const uint32_t crc = ~uint32_t(crc32(0, reinterpret_cast<const Bytef*>(covered.data()), uInt(covered.size())));
        EXPECT_EQ(u32_at(header, 0x28), crc);

        // Each kept section behind the header, the own-address one at its own place.
        EXPECT_EQ(flash.substr(0x20000 + offsets[0] - 32, 0x30), file.substr(offsets[0], 0x30));
        EXPECT_EQ(flash.substr(0x20000 + offsets[1] - 32, hw_size), file.substr(offsets[1], hw_size));
        const uint32_t own_offset = u32_at(file, 0x40 + 32 + 0x18);
        EXPECT_EQ(flash.substr(0x40000, 0x104) == file.substr(own_offset, 0x104), c.own_written);
        EXPECT_EQ(flash.substr(0x40000, 0x110) == std::string(0x110, '\xFF'), !c.own_written);
        b.expect_no_protocol_errors();
    }
}

TEST(FullImageUpdate, SecondUpdateWithTheSameImageErasesNoSectorTwice) {
    Bench b;
    json manifest = three_entry_image();
    manifest["sections"].push_back({{"name", "AUTOLOAD"},
                                    {"placement", "marker"},
                                    {"flash_offset", 0},
                                    {"autoload", {{"entries", {"0x00100007"}}, {"version", "0x0105"}}}});
    const std::string img = b.image("same.img", manifest);
    ASSERT_EQ(b.run({img, "-newImg", "-y"}).status, 0);
    const std::string first = b.read("flash0.bin");

    auto r = b.run({img, "-newImg", "-y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(b.read("flash0.bin") == first) << "the same image leaves the same bytes";
    const json erase_counts = b.stats()["adapters"][0]["erase_counts"];
    for (const auto& [unit, count] : erase_counts.items()) EXPECT_LE(count.get<int>(), 1) << "erase unit " << unit;
    b.expect_no_protocol_errors();
}

// The same update again costs reads, not writes: the flash holds every byte
// already, so no program command and no erase goes out, and the text after
// the prompt, the bytes and the status are the first run's. A byte changed
// in between is found by those reads and put back.
TEST(FullImageUpdate, IdenticalSecondRunProgramsNothing) {
    Bench b;
    const std::string img = b.image("three.img", three_entry_image());
    auto first = b.run({img, "-newImg", "-y"});
    ASSERT_EQ(first.status, 0);
    const std::string written = b.read("flash0.bin");

    auto again = b.run({img, "-newImg", "-y"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(after_first_prompt(again.out), after_first_prompt(first.out));
    EXPECT_TRUE(b.read("flash0.bin") == written);
    json s = b.stats()["adapters"][0];
    EXPECT_EQ(s["program_commands"], 0);
    EXPECT_EQ(s["sector_erases"], 0);

    b.poke("flash0.bin", 0x20000, "\xFF");  // the header's first byte, put back in place
    b.poke("flash0.bin", 0x40001, std::string(1, '\0'));  // a firmware byte that needs its sector erased
    auto repaired = b.run({img, "-newImg", "-y"});
    EXPECT_EQ(repaired.status, 0);
    EXPECT_TRUE(b.read("flash0.bin") == written);
    s = b.stats()["adapters"][0];
    EXPECT_EQ(s["sector_erases"], 1);
    EXPECT_EQ(s["bytes_programmed"], 1 + 0x104) << "the header byte, then every byte of the rewritten sector";
    b.expect_no_protocol_errors();
}

// A dual image: every section has its own address, FIRMWARE goes twice.
json dual_image(json spi, uint32_t fw_size = 0x1000) {
    return {{"image_type", 2},
            {"sections", {boot_header(dual_areas(spi)), section("FIRMWARE", "image", "F1F2F3F4", fw_size, true)}}};
}

TEST(FullImageUpdate, DualImageWritesBothFirmwareCopiesInTheOrderOfTheSecondHalf) {
    struct Case {
        const char* name;
        std::string word_at_80004;  // empty: erased
        uint32_t first, second;
    } cases[] = {
        {"second half erased", "", 0xA0000, 0x30000},
        {"second half marked 1", le32(1), 0xA0000, 0x30000},
        {"second half holds other data", le32(0x12345678), 0x30000, 0xA0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img = b.image(
            "dual.img",
            dual_image({{"version_num", 1}, {"firmware_1_offset", "0x30000"}, {"firmware_2_offset", "0xA0000"}}));
        b.use(json::array({b.adapter("5D07", "flash0.bin")}));
        if (!c.word_at_80004.empty()) b.poke("flash0.bin", 0x80004, c.word_at_80004);

        // The boot header, which makes the flash a dual one, goes in last.
        auto plain = b.run({img, "-newImg", "-y"});
        EXPECT_EQ(plain.status, 0);
        const std::string tail = plain.out.substr(plain.out.find(kFirstPrompt) + kFirstPrompt.size());
        EXPECT_EQ(tail, "Flashing section 1\nFlashing section 1 2nd copy\nFlashing section 0\n" + kFlashed);
        const std::string flash = b.read("flash0.bin");
        const std::string firmware(0x1000, '\0');
        EXPECT_EQ(flash.substr(0x30000, 4), "\xF1\xF2\xF3\xF4");
        EXPECT_EQ(flash.substr(0xA0000, 4), "\xF1\xF2\xF3\xF4");
        EXPECT_EQ(flash.substr(0x20000, 0x40), std::string(0x40, '\xFF')) << "a dual image writes no header";

        auto verbose = b.run({img, "-newImg", "-y", "-v"});
        char first[40], second[40];
        std::snprintf(first, sizeof first, "FIRMWARE@%8.8X", c.first);
        std::snprintf(second, sizeof second, "FIRMWARE@%8.8X", c.second);
        EXPECT_EQ(flashing_lines(verbose.out), (std::vector<std::string>{first, second, "BOOT_HDR@0008D000"}));
        b.expect_no_protocol_errors();
    }
}

TEST(FullImageUpdate, EraseOnlyDualImageClearsTheFirmwareSizeOfEachCopy) {
    struct Case {
        const char* name;
        json spi;
        uint32_t erased;
    } cases[] = {
        {"SPI header below version 2",
         {{"version_num", 1}, {"firmware_1_offset", "0x20000"}, {"firmware_2_offset", "0xA0000"}},
         0x50000},
        {"version 2 gives firmware_size",
         {{"version_num", 2},
          {"firmware_1_offset", "0x20000"},
          {"firmware_2_offset", "0xA0000"},
          {"firmware_size", "0x30000"}},
         0x30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img = b.image("dual.img", dual_image(c.spi));
        b.use(json::array({b.adapter("5D07", "flash0.bin", kMiB, '\0')}));
        b.poke("flash0.bin", 0, le32(0xA5A5A5A5));  // an autoload, so that no warning follows each erase
        b.poke("flash0.bin", 0x20030, le32(1));     // a dual image already: no data moves

        auto r = b.run({img, "-newImg", "-e", "-y"});
        EXPECT_EQ(r.status, 0);
        const std::string tail = r.out.substr(r.out.find(kFirstPrompt) + kFirstPrompt.size());
        EXPECT_EQ(tail, "Erasing section 1\n" + cli::erase_lines(0x20000, 0x20000 + c.erased) + "Erasing section 1\n" +
                            cli::erase_lines(0xA0000, 0xA0000 + c.erased) + "Erasing section 0\n" +
                            cli::erase_lines(0x8D000, 0x8E000) + "\nErased Successful!!\n");
        const std::string flash = b.read("flash0.bin");
        for (uint32_t base : {0x20000u, 0xA0000u}) {
            EXPECT_EQ(flash.substr(base, c.erased), std::string(c.erased, '\xFF')) << std::hex << base;
            EXPECT_EQ(flash[base + c.erased], '\0') << std::hex << base;
        }
        // The boot header's range, and not the rest of its sector.
        EXPECT_EQ(flash.substr(0x8D000, 0x160), std::string(0x160, '\xFF')) << "BOOT_HDR range";
        EXPECT_EQ(flash.substr(0x8D160, 0xEA0), std::string(0xEA0, '\0')) << "past the BOOT_HDR range";
        EXPECT_EQ(flash.substr(0, 4), le32(0xA5A5A5A5));
        b.expect_no_protocol_errors();
    }
}

TEST(FullImageUpdate, HeaderRelativeSectionInADualImageIsRefusedBeforeTheQuestion) {
    Bench b;
    json manifest =
        dual_image({{"version_num", 1}, {"firmware_1_offset", "0x30000"}, {"firmware_2_offset", "0xA0000"}});
    manifest["sections"].push_back(hw_config());
    const std::string img = b.image("dual.img", manifest);
    auto r = b.run({img, "-newImg", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.find("ROM support")), "ROM support VID 1E5B DevID 5D07\n"
                                                        "Incoming Image has no Version.\n"
                                                        "Current Image has no Version\n"
                                                        "Section HW_CONFIG of a dual image has no flash address of its own!!\n" +
                                                            kFailed);
    EXPECT_TRUE(b.read("flash0.bin") == std::string(kMiB, '\xFF'));
}

TEST(FullImageUpdate, ImageChecksDecideBetweenFailureAndSkip) {
    struct Case {
        const char* name;
        json overrides;
        std::string device;
        std::string message;
        int status;
    } cases[] = {
        {"wrong magic", {{"magic", "BADMAGIC"}}, "5D07", "failed signature2\n" + kFailed, 1},
        {"wrong CRC", {{"crc", "0x12345678"}}, "5D07", "failed CRC\n" + kFailed, 1},
        // The only adapter skipped: nothing of what was asked was done.
        {"HW_CONFIG for another device", json::object(), "5D08", "Input ROM didn't support current adapter.\n" + kFailed,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        json manifest = {{"sections", {section("FIRMWARE", "image", "01020304", 0x100), hw_config(c.device)}}};
        manifest.update(c.overrides);
        const std::string img = b.image("bad.img", manifest);
        auto r = b.run({img, "-newImg", "-y"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kStart + kProbe + adapter_block("5D07") + c.message);
        EXPECT_TRUE(b.read("flash0.bin") == std::string(kMiB, '\xFF')) << "nothing written";
    }

    // Of two adapters, the one the image is not made for is skipped and the
    // other written: the run did what was asked.
    Bench b;
    b.use(json::array({b.adapter("5D07", "flash0.bin"), b.adapter("5D08", "flash1.bin")}));
    const std::string img =
        b.image("one.img", {{"sections", {section("FIRMWARE", "0x40000", "01020304", 0x100, true), hw_config("5D08")}}});
    auto r = b.run({img, "-newImg", "-y"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Input ROM didn't support current adapter.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(b.read("flash0.bin") == std::string(kMiB, '\xFF')) << "the adapter the image is not for";
    EXPECT_EQ(b.read("flash1.bin").substr(0x40000, 4), le32(0x04030201)) << "the adapter it is for";
}

TEST(FullImageUpdate, InformationOnlyOnFamily4WritesNothing) {
    Bench b;
    const std::string img = b.image(
        "fam4.img",
        {{"version", "3.1.0.77"}, {"sections", {section("FIRMWARE", "image", "55667788", 0x200), hw_config("4A01")}}});
    json a = b.adapter("4A01", "flash0.bin", kMiB, '\xFF', "EF4014");
    a["interface"] = "window_64k";
    b.use(json::array({a}));
    b.write("hba_info.txt", "SERIAL_NUMBER = SN0042 \r\nMODEL = X1\r\nMAX_PARTITIONS = 4\r\n");

    auto r = b.run({img, "-newImg", "-d", "-y"}, "", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(r.out.find("ROM support")),
              "ROM support VID 1E5B DevID 4A01\n"
              "Incoming Image Version is         3.1.0.77, total 2 section(s).\n"
              "Current Image has no Version\n" +
                  kFirstPrompt + "max partition recorded\n");
    EXPECT_TRUE(b.read("flash0.bin") == std::string(kMiB, '\xFF'));
    EXPECT_EQ(b.stats()["adapters"][0]["program_commands"], 0);
    b.expect_no_protocol_errors();
}

TEST(FullImageUpdate, Family6EraseAsksForCapitalYEvenWithAssumeYes) {
    struct Case {
        const char* name;
        std::string keys;
        bool erased;
    } cases[] = {
        {"lowercase y cancels", "y", false},
        {"end of input cancels", "", false},
        {"capital Y erases", "Y", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img =
            b.image("fam6.img", {{"sections", {section("FIRMWARE", "image", "0A0B0C0D", 0x100), hw_config("6C01")}}});
        json a = b.adapter("6C01", "flash0.bin", kMiB, '\0');
        a["subclass"] = "80";
        a["interface"] = "window_64k";
        b.use(json::array({a}));

        auto r = b.run({img, "-newImg", "-e", "-y"}, c.keys, true);
        EXPECT_EQ(r.status, c.erased ? 0 : 4);
        const std::string after_prompt = r.out.substr(r.out.find(kFirstPrompt) + kFirstPrompt.size());
        const std::string question =
            "\nAre you sure you want to do erase operation\nPress Capital \"Y\" to start, other to skip..\n";
        if (c.erased) {
            EXPECT_EQ(after_prompt.substr(0, question.size()), question);
            EXPECT_NE(after_prompt.find("Do not power off or reboot computer!\n"), std::string::npos);
            EXPECT_EQ(b.read("flash0.bin").substr(0x20000, 4), "\xFF\xFF\xFF\xFF");
        } else {
            EXPECT_EQ(after_prompt, question + "Flash Cancelled!!  Make sure to press Capital \"Y\" to continue\n");
            EXPECT_TRUE(b.read("flash0.bin") == std::string(kMiB, '\0'));
        }
        EXPECT_NE(
            r.out.find("\nWarning!! Erase command might erase autoload!\nTulvo might not work without autoload!\n\n"),
            std::string::npos);
        b.expect_no_protocol_errors();
    }
}

// The adapter holds a single image of an old release; a dual image with a
// version-2 SPI header comes in.
TEST(FullImageUpdate, SingleToDualMovesTheDataAreasAndTheProductionBytes) {
    Bench b;
    json spi = {{"version_num", 2},
                {"firmware_1_offset", "0x30000"},
                {"firmware_2_offset", "0xA0000"},
                {"firmware_size", "0x10000"},
                {"DDR_test_image_offset", "0xC0000"},
                {"DDR_test_image_size", "0x1000"},
                {"nand_info_offset", "0xD1000"},
                {"production_byte_offset", "0xD0000"}};
    const std::string img =
        b.image("dual.img", {{"image_type", 2},
                             {"sections",
                              {boot_header(spi), section("FIRMWARE", "image", "F1F2F3F4", 0x1000, true),
                               section("DDR_TEST", 0, "D0D1D2D3", 0x400, true)}}});
    b.use(json::array({b.adapter("5D07", "flash0.bin")}));
    std::string old_header = "OKAPIMGF" + le32((2u << 26) | (1u << 20) | 2600) + std::string(0x34, '\0');
    put_u32(old_header, 0x30, 0);  // single
    b.poke("flash0.bin", 0x20000, old_header);
    b.poke("flash0.bin", 0x80000, "PRODBYTE");
    b.poke("flash0.bin", 0x70000, "NANDINFO");

    auto r = b.run({img, "-newImg", "-y", "-v"});
    EXPECT_EQ(r.status, 0);
    const std::string& out = r.out;
    const size_t backup = out.find("Going from Single Image to Dual.  Backing up\n");
    const size_t update = out.find("Going from Single Image to Dual.  Update Info\n");
    const size_t first_copy = out.find("Flashing FIRMWARE >> /addr = 00030000");
    const size_t second_copy = out.find("Flashing FIRMWARE >> /addr = 000A0000");
    ASSERT_NE(backup, std::string::npos) << out;
    ASSERT_NE(update, std::string::npos);
    EXPECT_LT(backup, first_copy);
    EXPECT_LT(first_copy, update) << "the data moves right after the first copy";
    EXPECT_LT(update, second_copy);
    EXPECT_NE(out.find("Flashing DDR_TEST >> /addr = 000C0000"), std::string::npos);
    EXPECT_NE(out.find("CopyProdBytes() ...\nCopy Prod Bytes...\n"), std::string::npos);

    const std::string flash = b.read("flash0.bin");
    EXPECT_EQ(flash.substr(0xD0000, 8), "PRODBYTE");
    EXPECT_EQ(flash.substr(0xD1000, 8), "NANDINFO");
    EXPECT_EQ(flash.substr(0xC0000, 4), "\xD0\xD1\xD2\xD3");
    b.expect_no_protocol_errors();
}

// A copy is one step of the conversion: when its destination held other
// bytes, its read-modify-write prints no progress lines of its own, while
// the engine's writes still do.
TEST(FullImageUpdate, SingleToDualCopiesPrintNoProgressLines) {
    Bench b;
    json spi = dual_areas(
        {{"version_num", 2}, {"firmware_1_offset", "0x30000"}, {"firmware_2_offset", "0xA0000"}, {"firmware_size", "0x10000"}});
    const std::string img =
        b.image("dual.img", {{"image_type", 2},
                             {"sections", {boot_header(spi), section("FIRMWARE", "image", "F1F2F3F4", 0x1000, true)}}});
    b.use(json::array({b.adapter("5D07", "flash0.bin", kMiB, '\0')}));
    std::string old_header = "OKAPIMGF" + le32((2u << 26) | (1u << 20) | 2600) + std::string(0x34, '\0');
    b.poke("flash0.bin", 0x20000, old_header);  // a single image
    b.poke("flash0.bin", 0xA0000, "OLDINFO!");
    b.poke("flash0.bin", 0xB0000, "EVENTLOG");
    b.poke("flash0.bin", 0x70000, "NANDINFO");

    auto r = b.run({img, "-newImg", "-y", "-v"});
    EXPECT_EQ(r.status, 0);
    const std::string& raw = b.raw_out();
    const size_t backup = raw.find("Going from Single Image to Dual.  Backing up\n");
    const size_t first_copy = raw.find("Flashing FIRMWARE >> /addr = 00030000");
    const size_t update = raw.find("Going from Single Image to Dual.  Update Info\n");
    const size_t second_copy = raw.find("Flashing FIRMWARE >> /addr = 000A0000");
    const size_t after_backup = raw.find("Flashing ", backup);
    ASSERT_TRUE(backup < after_backup && first_copy < update && update < second_copy) << r.out;
    EXPECT_EQ(raw.substr(backup, after_backup - backup).find("Write at"), std::string::npos);
    EXPECT_EQ(raw.substr(update, second_copy - update).find("Write at"), std::string::npos);
    EXPECT_NE(raw.substr(first_copy, update - first_copy).find("       Write at 30FF0\r"), std::string::npos)
        << "the engine's own write-back still shows";

    const std::string flash = b.read("flash0.bin");
    EXPECT_EQ(flash.substr(0x90000, 8), "OLDINFO!");
    EXPECT_EQ(flash.substr(0x98000, 8), "EVENTLOG");
    EXPECT_EQ(flash.substr(0xD1000, 8), "NANDINFO");
    b.expect_no_protocol_errors();
}

// With -o the flash is a file: the steps that move data on the real chip
// after a section write are left out, the backup step still runs.
TEST(FullImageUpdate, WriteToFileLeavesOutTheDualUpdate) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool to_file;
    } cases[] = {
        {"the chip", {}, false},
        {"-o", {"-o", "1M"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img = b.image(
            "single.img", {{"sections", {section("FIRMWARE", "0x40000", "F1F2F3F4", 0x100, true), hw_config()}}});
        std::vector<std::string> args{img, "-newImg", "-y", "-v"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());

        auto r = b.run(args);
        EXPECT_EQ(r.status, 0);
        // An erased flash holds no valid image type, which counts as not single.
        EXPECT_NE(r.out.find("Going from Dual Image to Single.  Backing up\n"), std::string::npos);
        EXPECT_EQ(r.out.find("Going from Dual Image to Single.  Update Info\n") == std::string::npos, c.to_file);
        const std::string written = b.read(c.to_file ? "0f6ffc79" : "flash0.bin");
        EXPECT_EQ(written.substr(0x40000, 4), "\xF1\xF2\xF3\xF4");
        if (c.to_file) {
            EXPECT_TRUE(b.read("flash0.bin") == std::string(kMiB, '\xFF')) << "the chip is left alone";
        }
        b.expect_no_protocol_errors();
    }
}

TEST(FullImageUpdate, WholeChipEraseReportsByFamily) {
    const std::string bravo = "\nBravo!! Erase Successful!!\nErase Only. Gotta go now.\n";
    const std::string chip = "Erase at 00000000\n";                       // one chip erase
    const std::string blocks = cli::erase_lines(0, 0x400000, 0x20000);  // block by block
    struct Case {
        const char* name;
        json adapter;  // without its contents
        std::string contents;
        uint32_t size;
        bool verbose;
        std::string after;  // what follows the erase line
    } cases[] = {
        {"family 5: no autoload check",
         {{"device_id", "5D07"}, {"flash", {{"jedec", "C22014"}}}},
         "flash",
         kMiB,
         false,
         chip + bravo},
        {"family 4: the autoload is gone",
         {{"device_id", "4A01"}, {"interface", "window_64k"}, {"flash", {{"jedec", "EF4014"}}}},
         "flash",
         kMiB,
         false,
         chip + bravo + "\nAutoload is not found!!\nFlash autoload using go -a or flash full image go -y \n"
                 "Do not reboot or power cycle before flashing autoload!\n"},
        {"family 3: silent",
         {{"device_id", "3C21"}, {"interface", "parallel"}, {"parallel", {{{"cs", 3}, {"id", "8916"}}}}},
         "parallel",
         0x400000,
         false,
         blocks},
        {"family 3, verbose",
         {{"device_id", "3C21"}, {"interface", "parallel"}, {"parallel", {{{"cs", 3}, {"id", "8916"}}}}},
         "parallel",
         0x400000,
         true,
         blocks + bravo + "-------Shutdown flash id     8916-------\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img = b.image("any.img", {{"sections", {section("FIRMWARE", "image", "01020304", 0x100)}}});
        json a = c.adapter;
        b.write("chip.bin", std::string(c.size, '\0'));
        if (c.contents == "flash")
            a["flash"]["contents"] = "chip.bin";
        else
            a["parallel"][0]["contents"] = "chip.bin";
        b.use(json::array({a}));
        std::vector<std::string> args{img, "-newImg", "-w", "-y"};
        if (c.verbose) args.push_back("-v");

        auto r = b.run(args, "", true);
        EXPECT_EQ(r.status, 0);
        const std::string erasing = "Erasing the Whole SPI Chip...Please Wait\n";
        const size_t at = r.out.find(erasing);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(at + erasing.size()), c.after);
        EXPECT_TRUE(b.read("chip.bin") == std::string(c.size, '\xFF'));
        b.expect_no_protocol_errors();
    }
}

// Identifier A reports the controller in AHCI mode: the adapter has no flash
// record, the update asks and then ends the command with 2.
TEST(FullImageUpdate, AhciModeEndsTheCommandWithTwoAfterThePrompts) {
    Bench b;
    const std::string img =
        b.image("f6.img", {{"sections", {section("FIRMWARE", "image", "01020304", 0x100), hw_config("6B01")}}});
    json identifier_a = {{"device_id", "6A01"}, {"subclass", 6}, {"prog_if", 1}};
    json adapter = b.adapter("6B01", "flash0.bin");
    adapter.update({{"bus", 2}, {"device", 1}, {"subclass", "80"}, {"interface", "window_64k"}});
    b.use(json::array({identifier_a, adapter}));

    auto r = b.run({img, "-newImg"}, "y", true);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kLabStart + "Current mode is AHCI mode.\n" +
                         "----------------------- Adapter 0 Info --------------------------\n"
                         "DevId:        6B01 DevFunc:        08 Bus:            02 \n"
                         "ClassCode:    0180 RevId:          10 Ver:            00 \n"
                         "FlashCount      00 SubVer:         00 \n"
                         "Location:  02:01.0 \n"
                         "-----------------------------------------------------------------\n"
                         "ROM support VID 1E5B DevID 6B01\nIncoming Image has no Version.\n" +
                         kFirstPrompt);
    EXPECT_TRUE(b.read("flash0.bin") == std::string(kMiB, '\xFF'));
}

constexpr uint32_t packed(uint32_t major, uint32_t minor, uint32_t release, uint32_t build) {
    return major << 26 | minor << 20 | release << 14 | build;
}

TEST(FullImageUpdate, ProductionBytesAreCopiedOnlyFromOldReleases) {
    struct Case {
        const char* name;
        uint32_t held;  // image version on the adapter; 0xFFFFFFFF: erased
        int spi_version;
        bool copied;
    } cases[] = {
        {"2.1.x.2600", packed(2, 1, 63, 2600), 2, true},
        {"0.0.0.1", packed(0, 0, 0, 1), 2, true},
        {"build 2601", packed(2, 1, 0, 2601), 2, false},
        {"minor 2", packed(2, 2, 0, 100), 2, false},
        {"major 3", packed(3, 0, 0, 100), 2, false},
        {"SPI header below version 2", packed(2, 1, 0, 2600), 1, false},
        {"no image on the adapter", 0xFFFFFFFF, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img =
            b.image("ddr.img", {{"sections",
                                 {boot_header({{"version_num", c.spi_version}, {"production_byte_offset", "0xD0000"}}),
                                  section("DDR_TEST", "0xC0000", "D0D1D2D3", 0x400, true), hw_config()}}});
        b.use(json::array({b.adapter("5D07", "flash0.bin")}));
        if (c.held != 0xFFFFFFFF) b.poke("flash0.bin", 0x20000, "OKAPIMGF" + le32(c.held));
        b.poke("flash0.bin", 0x80000, "PRODBYTE");

        auto r = b.run({img, "-newImg", "-y"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("Flashing section 1\nCopyProdBytes() ...\nCopy Prod Bytes...\n") != std::string::npos,
                  c.copied);
        EXPECT_EQ(b.read("flash0.bin").substr(0xD0000, 8) == "PRODBYTE", c.copied);
        b.expect_no_protocol_errors();
    }
}

TEST(FullImageUpdate, ReadOutSavesTheFlashOrFailsTheRun) {
    struct Case {
        const char* name;
        bool blocked;  // a folder stands where the file should go
    } cases[] = {{"saved", false}, {"file cannot be created", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img = b.image("any.img", {{"sections", {section("FIRMWARE", "image", "01020304", 0x100)}}});
        b.use(json::array({b.adapter("5D07", "flash0.bin")}));
        b.poke("flash0.bin", 0x12345, "held bytes");
        if (c.blocked) std::filesystem::create_directory(b.path() / "imag_rb.bin");

        auto r = b.run({img, "-newImg", "-r", "-y"});
        EXPECT_EQ(r.status, c.blocked ? 1 : 0);
        EXPECT_EQ(after_first_prompt(r.out), c.blocked ? "imag_rb.bin is not a regular file!!\n"
                                                       : "Read out SPI Only. Gotta go now.\n");
        if (!c.blocked) {
            EXPECT_TRUE(b.read("imag_rb.bin") == b.read("flash0.bin"));
        }
        EXPECT_EQ(b.stats()["adapters"][0]["program_commands"], 0);
    }
}

TEST(FullImageUpdate, MissingImageFailsTheRunWithNothingWritten) {
    Bench b;
    auto r = b.run({"absent.img", "-newImg", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStart + kProbe + "ROM Image absent.img not found\n" + adapter_block("5D07") +
                         "failed signature2\n" + kFailed);
    EXPECT_TRUE(b.read("flash0.bin") == std::string(kMiB, '\xFF'));
}

TEST(FullImageUpdate, FailedEraseOrWriteEndsTheCommand) {
    const std::string oops = "Oops!! Erase Failed!! Call Help!!\n";
    struct Case {
        const char* name;
        json faults;
        std::vector<std::string> extra;
        std::string ending;  // the output ends with this
        bool sections_written;
    } cases[] = {
        {"AUTOLOAD pre-erase", {{"erase_fail", {0}}}, {}, "Erasing section 3\n" + oops + kFailed, false},
        {"whole-chip erase", {{"erase_fail", {0}}}, {"-w"}, "Please Wait\n" + oops + kFailed, false},
        // The header goes in after the sections, so that a run after a cut
        // still finds the old one.
        {"the rebuilt header", {{"stuck_bits", {{{"address", "0x20000"}, {"mask", 0xFF}}}}}, {},
         "\nFlashing failed!!\n" + kFailed, true},
        {"a section", {{"stuck_bits", {{{"address", "0x40000"}, {"mask", 0xFF}}}}}, {},
         "\nFlashing failed!!\n" + kFailed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        json manifest = three_entry_image();
        manifest["sections"].push_back({{"name", "AUTOLOAD"},
                                        {"placement", "marker"},
                                        {"flash_offset", 0},
                                        {"autoload", {{"entries", {"0x00100007"}}, {"version", "0x0105"}}}});
        const std::string img = b.image("img", manifest);
        json a = b.adapter("5D07", "flash0.bin");
        a["faults"] = c.faults;
        b.use(json::array({a}));
        b.poke("flash0.bin", 0, le32(0xA5A5A5A5));  // an older autoload, which the pre-erase must erase
        std::vector<std::string> args{img, "-newImg", "-y"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());

        auto r = b.run(args);
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.out.size(), c.ending.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.ending.size()), c.ending) << r.out;
        EXPECT_EQ(r.out.find("Flashing section ") != std::string::npos, c.sections_written);
        EXPECT_EQ(r.out.find("Flashed Successful"), std::string::npos);
    }
}

}  // namespace
