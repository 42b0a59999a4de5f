// BIOS mode of the full-image update end to end: the erase questions of the
// option ROM slots, the BIOS file of "-b" and its address, the section
// filter, and the identifier check of option ROM sections per family.
#include <gtest/gtest.h>

#include "cli/full_image_bench.h"

namespace {

using namespace full_image_bench;

// Size of the smaller chip used by the erase test. The highest range that test touches ends at
// 0x48000, well inside it.
constexpr uint32_t k512K = 0x80000;
// The two signature bytes that open a PCI option ROM. Poked into a blank slot, they are enough for
// the erase pass to ask about it.
const std::string kRomStart = "\x55\xAA";

// The file name is resolved in the bench folder, where ksimage runs, so Bench::rom() has to create
// the file before the image is built.
json rom_section(const std::string& file, json flash_offset) {
    return {{"name", "OPROM"}, {"placement", "marker"}, {"flash_offset", flash_offset}, {"file", file}};
}

TEST(FullImageBios, EraseAsksForEveryOptionRomSlot) {
    struct Case {
        const char* name;
        json spi;  // null: no boot header
        std::vector<uint32_t> roms;
        // In the first case "yyn" starts the update, agrees to erase the HXI slot and declines the
        // NVMHCI one.
        std::string keys;  // the first prompt, then one per question
        std::string questions;
        std::vector<uint32_t> erased, kept;
    } cases[] = {
        {"slots at 0x8000 and 0x18000",
         nullptr,
         {0x8000, 0x18000},
         "yyn",
         "Do you want Erase BIOS for HXI?\n" + kPrompt + cli::erase_lines(0x8000, 0x10000) +
             "Bravo!! Erase Successful!!\n" +
             "Do you want Erase BIOS for NVMHCI?\n" + kPrompt + "Flash Cancelled!!\n",
         {0x8000},
         {0x18000}},
        {"an unnamed slot",
         nullptr,
         {0x40000},
         "yy",
         "Do you want Erase BIOS for Unidentified function at address = 0x40000?\n" + kPrompt +
             cli::erase_lines(0x40000, 0x48000) + "Bravo!! Erase Successful!!\n",
         {0x40000},
         {}},
        {"version 2: the one BIOS",
         {{"version_num", 2}, {"bios_offset", "0x10000"}, {"bios_size", "0x8000"}},
         {0x10000, 0x18000},
         "yy",
         "Do you want Erase BIOS?\n" + kPrompt + cli::erase_lines(0x10000, 0x18000) + "Bravo!! Erase Successful!!\n",
         {0x10000},
         {0x18000}},
        {"version 2 without a BIOS at bios_offset",
         {{"version_num", 2}, {"bios_offset", "0x10000"}, {"bios_size", "0x8000"}},
         {0x18000},
         "y",
         "",
         {},
         {0x18000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        json sections = {section("FIRMWARE", "image", "CAFEF00D", 0x100), hw_config()};
        // The boot header goes to 0x2000 because its default place, 0x8D000, lies beyond the end
        // of this 0x80000-byte chip.
        if (!c.spi.is_null()) sections.push_back(boot_header(c.spi, "0x2000"));
        const std::string img = b.image("bios.img", {{"sections", sections}});
        b.use(json::array({b.adapter("5D07", "flash0.bin", k512K, '\xFF', "C22013")}));
        // Must follow adapter(), which writes the blank contents file. Only the signature is
        // placed, so the rest of each slot is already 0xFF.
        for (uint32_t at : c.roms) b.poke("flash0.bin", at, kRomStart);

        // Since -e follows -b directly, no BIOS file is given, and without -y each question takes
        // a key from c.keys.
        auto r = b.run({img, "-newImg", "-b", "-e"}, c.keys);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("\nWarning!! Erase command might erase autoload!\n" + kFirstPrompt), std::string::npos);
        // An exact match, so a question too many fails as well. With a version 2 header, the
        // signature at 0x18000 must not raise one, as only bios_offset counts.
        EXPECT_EQ(after_first_prompt(r.out), c.questions);
        const std::string flash = b.read("flash0.bin");
        for (uint32_t at : c.erased) EXPECT_EQ(flash.substr(at, 0x8000), std::string(0x8000, '\xFF')) << at;
        // The signature must survive both a declined question and a slot that was never asked
        // about. Neither changes the exit status, which stays 0.
        for (uint32_t at : c.kept) EXPECT_EQ(flash.substr(at, 2), kRomStart) << at;
        b.expect_no_protocol_errors();
    }
}

TEST(FullImageBios, BiosFileGoesToItsFunctionSlot) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        json spi;
        // In the last case -u is given as well, yet the file is expected at bios_offset 0x30000
        // and not in the HXI slot at 0x8000.
        uint32_t address;
    } cases[] = {
        {"NVMHCI slot by default", {}, nullptr, 0x18000},
        {"-u: the HXI slot", {"-u"}, nullptr, 0x8000},
        {"version 2: bios_offset", {"-u"}, {{"version_num", 2}, {"bios_offset", "0x30000"}}, 0x30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        json sections = {section("FIRMWARE", "image", "CAFEF00D", 0x100), hw_config()};
        if (!c.spi.is_null()) sections.push_back(boot_header(c.spi));
        const std::string img = b.image("bios.img", {{"sections", sections}});
        const std::string rom = b.rom("rom.bin", "0x5D07");
        // The file name has to stand right behind -b, so the extra options are appended at the
        // end.
        std::vector<std::string> args{img, "-newImg", "-b", rom, "-y"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());

        auto r = b.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after_first_prompt(r.out),
                  "Flashing BIOS from file \nIncoming file is rom.bin\nIncoming file size is 0x    8000\n" + kFlashed);
        const std::string flash = b.read("flash0.bin");
        // Compared inside EXPECT_TRUE, which keeps two 32 KB binary strings out of the failure
        // message.
        EXPECT_TRUE(flash.substr(c.address, 0x8000) == b.read(rom));
        // The default slot covers 0x18000 to 0x1FFFF, so for that case this range also shows that
        // the write does not run past its end.
        EXPECT_EQ(flash.substr(0x20000, 0x100), std::string(0x100, '\xFF')) << "nothing else is written";
        b.expect_no_protocol_errors();
    }
}

TEST(FullImageBios, WithoutBiosFileOnlyOptionRomSectionsAreWrittenEachAfterItsQuestion) {
    struct Case {
        const char* name;
        std::string keys;
        bool written;
    } cases[] = {
        {"-b followed by -y is no file name", "", true},
        {"the question answered no", "n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string rom = b.rom("rom.bin", "0x5D07");
        // The ROM is section 1, the number expected in the output. FIRMWARE has no address of its
        // own and OWNDATA has one but is no option ROM, so each stands for a different reason to
        // be left out.
        const std::string img =
            b.image("bios.img", {{"sections",
                                  {section("FIRMWARE", "image", "CAFEF00D", 0x100), rom_section(rom, "0x18000"),
                                   section("OWNDATA", "0x40000", "01020304", 0x100, true), hw_config()}}});
        // -y answers the first prompt; a key, when given, the question.
        std::vector<std::string> args{img, "-newImg", "-b", "-y"};
        // Without -y the keys are "yn": the first starts the update, the second declines the ROM.
        // With -y no key is typed, yet the question is still printed and the section is written.
        if (!c.keys.empty()) args = {img, "-newImg", "-b"};
        auto r = b.run(args, c.keys.empty() ? "" : "y" + c.keys);
        EXPECT_EQ(r.status, 0);
        // The success message closes the run even when the only candidate section was declined.
        EXPECT_EQ(after_first_prompt(r.out), "Do you want Flash BIOS for NVMHCI?\n" + kPrompt +
                                                 (c.written ? "Flashing section 1\n" : "Flash Cancelled!!\n") +
                                                 kFlashed);
        const std::string flash = b.read("flash0.bin");
        EXPECT_EQ(flash.substr(0x18000, 0x8000) == b.read(rom), c.written);
        EXPECT_EQ(flash.substr(0x20000, 0x1000), std::string(0x1000, '\xFF')) << "no header, no firmware";
        EXPECT_EQ(flash.substr(0x40000, 0x100), std::string(0x100, '\xFF')) << "no other own-address section";
        b.expect_no_protocol_errors();
    }
}

TEST(FullImageBios, OptionRomSectionIdentifierIsCheckedPerFamily) {
    const std::string mismatch = "Warning! BIOS header and Device ID don't match\n";
    struct Case {
        const char* name;
        std::string device;
        std::string rom_id;
        // The warning and the outcome are set separately because one does not decide the other:
        // ROM id 0x5D00 draws the same mismatch warning on 5D07 and 4A01, but only 5D07 gets the
        // section written.
        std::string warning;
        bool written;
    } cases[] = {
        {"family 5, a listed identifier", "5D07", "0x5D00",
         mismatch + "Incoming BIOS Header is 0x5d00\nCurrent Device ID is    0x5d07\n", true},
        {"family 5, an unlisted identifier", "5D07", "0x1234",
         "Warning! BIOS header is not supported\nBIOS will not be flashed!\n"
         "Incoming BIOS Header is 0x1234\nCurrent Device ID is 0x5d07\n",
         false},
        {"family 5, its own identifier", "5D07", "0x5D07", "", true},
        {"family 4, another identifier", "4A01", "0x5D00",
         mismatch + "Incoming BIOS Header is 0x5d00\nCurrent Device ID is    0x4a01\n", false},
        {"family 6 is not checked", "6C01", "0x5D00", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string rom = b.rom("rom.bin", c.rom_id);
        const std::string img = b.image("rom.img", {{"sections", {rom_section(rom, "0x18000"), hw_config(c.device)}}});
        json a = b.adapter(c.device, "flash0.bin");
        // The devices other than 5D07 use the window_64k interface, and 6C01 also needs its
        // subclass set.
        if (c.device != "5D07") a["interface"] = "window_64k";
        if (c.device == "6C01") a["subclass"] = "80";
        b.use(json::array({a}));

        auto r = b.run({img, "-newImg", "-y"}, "", true);
        EXPECT_EQ(r.status, 0);
        // HW_CONFIG is section 1 and is written in every case, so a refused ROM is dropped by
        // itself while the rest of the update goes on and succeeds.
        EXPECT_EQ(after_first_prompt(r.out),
                  c.warning + (c.written ? "Flashing section 0\n" : "") + "Flashing section 1\n" + kFlashed);
        // The comparison is held against c.written, so a refused ROM must leave the slot different
        // from the file.
        EXPECT_EQ(b.read("flash0.bin").substr(0x18000, 0x8000) == b.read(rom), c.written);
        b.expect_no_protocol_errors();
    }
}

}  // namespace
