// The autoload rules of the full-image update end to end: the family-5
// pre-erase with AUTOLOAD written last, the always-erase of plain-index
// devices, the autoload-only pass and the same-version skip of family 6.
#include <gtest/gtest.h>

#include "cli/full_image_bench.h"

namespace {

using namespace full_image_bench;

// The entry is written little-endian at byte 4 of the section, behind the 0xA5A5A5A5 word, so a
// test can read bytes 4 to 7 of the flash to tell which autoload a chip holds. Where a chip is
// given an autoload beforehand, its entry must differ from the one passed here, or a write could
// not be told from a skip.
json autoload_section(const std::string& version = "0x0105", const std::string& entry = "0x00100007") {
    return {{"name", "AUTOLOAD"},
            {"placement", "marker"},
            {"flash_offset", 0},
            {"autoload", {{"entries", {entry}}, {"version", version}}}};
}

// AUTOLOAD first of four sections.
json four_sections(const std::string& device) {
    // The order matters to the callers: AUTOLOAD is section 0, which is the number the erase line
    // prints, and HW_CONFIG is last, so it is the one that changes places with AUTOLOAD. The
    // callers give the emulated adapter the same device id that goes into HW_CONFIG here.
    return {{"sections",
             {autoload_section(), boot_header({{"version_num", 1}}), section("FIRMWARE", "image", "CAFEF00D", 0x800),
              hw_config(device)}}};
}

TEST(FullImageAutoload, Family5ErasesTheAutoloadFirstAndWritesItLast) {
    struct Case {
        const char* name;
        json adapter_extra;
        std::string device;
        std::string always_erase;  // printed after the AUTOLOAD erase
    } cases[] = {
        {"flagged indices", json::object(), "5D07", ""},
        // The first 32 bytes lie in the AUTOLOAD range's sector, erased once
        // for both.
        {"plain-index device",
         {{"index_mode", "plain"}},
         "5D10",
         "Always erasing AUTOLOAD, erasing.....!!\nErasing >> /addr = 0x0.. size = 0x20\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img = b.image("four.img", four_sections(c.device));
        // The chip starts as zeros instead of the default 0xFF so that the erase matters. A write
        // to NOR flash can only clear bits, so the autoload reads back correctly only if its
        // sector was erased first.
        json a = b.adapter(c.device, "flash0.bin", kMiB, '\0');
        // Merges the case's keys into the adapter at the top level; an empty object leaves it as
        // built.
        a.update(c.adapter_extra);
        b.use(json::array({a}));

        // -y stands in for the key at the prompt, so no keys are passed. -v is needed because
        // flashing_lines() recognises only the verbose lines that carry a name and an address.
        auto r = b.run({img, "-newImg", "-y", "-v"});
        EXPECT_EQ(r.status, 0);
        const std::string tail = after_first_prompt(r.out);
        const std::string erase =
            "Found AUTOLOAD, erasing.....!!\n"
            "Erasing AUTOLOAD >> /addr = 00000000.. size =       10\nErase at 00000000\n" +
            c.always_erase;
        // Only the start of the text is compared; the lines that follow are checked through
        // flashing_lines().
        EXPECT_EQ(tail.substr(0, erase.size()), erase);
        // The former last section takes AUTOLOAD's place; the boot header,
        // then the rebuilt header with the sections behind it, follow the
        // other sections, and AUTOLOAD goes in last.
        const std::vector<std::string> order = flashing_lines(tail);
        // An ASSERT, since the lines below index up to order[4] and must not run on a shorter
        // list. A failure here also leaves the remaining cases unrun.
        ASSERT_EQ(order.size(), 5u);
        EXPECT_EQ(order[0], "BOOT_HDR@0008D000");
        // Swapping the first and last sections gives HW_CONFIG, BOOT_HDR, FIRMWARE, AUTOLOAD. With
        // BOOT_HDR taken out and written first, HW_CONFIG comes before FIRMWARE although the image
        // lists it after. These three are matched by name only, without their addresses.
        EXPECT_EQ(order[1].substr(0, 10), "HW_CONFIG@");
        EXPECT_EQ(order[2].substr(0, 9), "FIRMWARE@");
        EXPECT_EQ(order[3].substr(0, 8), "Headers@");
        EXPECT_EQ(order[4], "AUTOLOAD@00000000");
        const std::string flash = b.read("flash0.bin");
        EXPECT_EQ(flash.substr(0, 8), le32(0xA5A5A5A5) + le32(0x00100007));
        b.expect_no_protocol_errors();
    }
}

// "-x" writes FIRMWARE only of the own-address sections: the AUTOLOAD
// section is skipped, so its pre-erase must not run either, or the adapter
// would be left without an autoload.
TEST(FullImageAutoload, FirmwareOnlyKeepsTheAutoloadTheAdapterHolds) {
    Bench b;
    const std::string img = b.image(
        "fw.img", {{"sections",
                    {autoload_section(), section("FIRMWARE", "0x40000", "CAFEF00D", 0x800, true), hw_config()}}});
    // Sixteen bytes laid out as signature, entry, filler and version. Both the entry 0x00100001
    // and the version 0x0104 differ from the image's 0x00100007 and 0x0105, so a written AUTOLOAD
    // would show in either word.
    const std::string held = le32(0xA5A5A5A5) + le32(0x00100001) + le32(0xFFFFFFFF) + le32(0x0104);
    b.use(json::array({b.adapter("5D07", "flash0.bin")}));
    // This has to come after adapter(), which creates the contents file filled with 0xFF and would
    // overwrite the held autoload.
    b.poke("flash0.bin", 0, held);

    auto r = b.run({img, "-newImg", "-x", "-y"});
    EXPECT_EQ(r.status, 0);
    // The numbers are positions in the image, so the skipped AUTOLOAD leaves a gap and the first
    // line names section 1. The exact match also rules out an erase line.
    EXPECT_EQ(after_first_prompt(r.out), "Flashing section 1\nFlashing section 2\n" + kFlashed);
    const std::string flash = b.read("flash0.bin");
    EXPECT_EQ(flash.substr(0, 16), held);
    EXPECT_EQ(flash.substr(16, 0x1000 - 16), std::string(0x1000 - 16, '\xFF'));
    EXPECT_EQ(flash.substr(0x40000, 4), "\xCA\xFE\xF0\x0D");
    // The contents alone could not reveal an erase followed by writing the same bytes back, so the
    // chip's own statistics are asked. A sector without an entry there has no recorded erase.
    EXPECT_EQ(b.stats()["adapters"][0]["erase_counts"].count("0x0"), 0u) << "the autoload sector was not erased";
    b.expect_no_protocol_errors();
}

TEST(FullImageAutoload, PlainIndexDeviceLosesItsFirst32BytesWithoutAnAutoloadSection) {
    struct Case {
        const char* name;
        json adapter_extra;
        std::string device;
        bool erased;
    } cases[] = {
        {"plain-index device", {{"index_mode", "plain"}}, "5D10", true},
        {"other device", json::object(), "5D07", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img = b.image(
            "noauto.img", {{"sections", {section("FIRMWARE", "image", "CAFEF00D", 0x800), hw_config(c.device)}}});
        // Zeros make the two outcomes distinct: erased bytes read 0xFF and untouched ones stay 0.
        // On a chip filled with 0xFF both cases would look alike.
        json a = b.adapter(c.device, "flash0.bin", kMiB, '\0');
        a.update(c.adapter_extra);
        b.use(json::array({a}));

        auto r = b.run({img, "-newImg", "-y"});
        EXPECT_EQ(r.status, 0);
        // The explicit std::string is what makes the concatenation compile, as the conditional in
        // front of it yields only a character pointer.
        EXPECT_EQ(after_first_prompt(r.out),
                  (c.erased ? "Erase at 00000000\n" : "") + std::string("Flashing section 0\nFlashing section 1\n") +
                      kFlashed)
            << "outside verbose mode the always-erase shows only its erase line";
        EXPECT_EQ(b.read("flash0.bin").substr(0, 0x20), std::string(0x20, c.erased ? '\xFF' : '\0'));
        b.expect_no_protocol_errors();
    }
}

TEST(FullImageAutoload, AutoloadOnlyWritesAutoloadAndBootHeader) {
    Bench b;
    const std::string img = b.image("four.img", four_sections("5D07"));
    // No adapter was set up, so run() creates the default one: a 5D07 with flash0.bin filled with
    // 0xFF.
    auto r = b.run({img, "-newImg", "-a", "-y"});
    EXPECT_EQ(r.status, 0);
    // Pre-erase of AUTOLOAD, then BOOT_HDR and AUTOLOAD (moved last) as dots.
    EXPECT_EQ(after_first_prompt(r.out), "Erasing section 0\nErase at 00000000\n...");
    const std::string flash = b.read("flash0.bin");
    EXPECT_EQ(flash.substr(0, 4), le32(0xA5A5A5A5));
    EXPECT_EQ(flash.substr(0x8D000, 8), "OKAPIMGF");
    // 0x20000 is where a full update puts its rebuilt header, so a blank range here shows that the
    // run stopped after the autoload pass.
    EXPECT_EQ(flash.substr(0x20000, 0x1000), std::string(0x1000, '\xFF')) << "no header, no firmware";
    b.expect_no_protocol_errors();
}

// The pass ends the update of the adapter either way, but a write that did
// not verify fails the run.
TEST(FullImageAutoload, AutoloadOnlyWriteThatFailsFailsTheRun) {
    Bench b;
    const std::string img = b.image("four.img", four_sections("5D07"));
    json a = b.adapter("5D07", "flash0.bin");
    // Address 4 holds the low byte of the autoload entry, 0x07 of 0x00100007. The fault therefore
    // hits AUTOLOAD and leaves BOOT_HDR at 0x8D000 alone, and the verify message has to name
    // address 00004.
    a["faults"] = {{"stuck_bits", {{{"address", 4}, {"mask", 0xFF}}}}};
    b.use(json::array({a}));
    auto r = b.run({img, "-newImg", "-a", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Verify failed at 00004, io_size 10\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - kFailed.size()), kFailed);
    EXPECT_EQ(r.out.find("Flashed Successful"), std::string::npos);
    EXPECT_EQ(b.read("flash0.bin").substr(0x20000, 0x1000), std::string(0x1000, '\xFF')) << "no full update follows";
}

TEST(FullImageAutoload, AutoloadOnlyWithoutAutoloadGoesOnWithTheFullUpdate) {
    Bench b;
    const std::string img =
        b.image("noauto.img",
                {{"sections",
                  {boot_header({{"version_num", 1}}), section("FIRMWARE", "image", "CAFEF00D", 0x800), hw_config()}}});
    auto r = b.run({img, "-newImg", "-a", "-y"});
    EXPECT_EQ(r.status, 0);
    // Sections 0 to 2 are all listed after the message, so the full update starts from the
    // beginning and includes BOOT_HDR.
    EXPECT_EQ(after_first_prompt(r.out),
              ".Didn't find suitable autoload\n"
              "Flashing section 0\nFlashing section 1\nFlashing section 2\n" +
                  kFlashed);
    const std::string flash = b.read("flash0.bin");
    EXPECT_EQ(flash.substr(0x8D000, 8), "OKAPIMGF");
    EXPECT_EQ(flash.substr(0x20000, 8), "OKAPIMGF") << "the rebuilt header was written";
    b.expect_no_protocol_errors();
}

TEST(FullImageAutoload, Family6SkipsAnAutoloadOfTheVersionItHolds) {
    struct Case {
        const char* name;
        std::string incoming;
        bool written;
    } cases[] = {
        {"same version", "0x0105", false},
        {"other version", "0x0106", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // The incoming entry 0x0BADF00D differs from the held 0x00100007 in both cases, so the
        // skip can depend only on the version.
        const std::string img =
            b.image("f6.img", {{"sections",
                                {autoload_section(c.incoming, "0x0BADF00D"),
                                 section("FIRMWARE", "image", "CAFEF00D", 0x100), hw_config("6C01")}}});
        json a = b.adapter("6C01", "flash0.bin");
        a["subclass"] = "80";
        a["interface"] = "window_64k";
        b.use(json::array({a}));
        // The version is the fourth word, at byte 12. With 0x0105 there, the first case matches
        // and is skipped, while 0x0106 in the second is written.
        const std::string held = le32(0xA5A5A5A5) + le32(0x00100007) + le32(0xFFFFFFFF) + le32(0x0105);
        b.poke("flash0.bin", 0, held);

        auto r = b.run({img, "-newImg", "-y", "-v"}, "", true);
        EXPECT_EQ(r.status, 0);
        // Checked in both directions: the message must appear when the section is skipped and must
        // be absent when it is written.
        EXPECT_EQ(r.out.find("Autoload is the same version.  Skipping\n") != std::string::npos, !c.written);
        const std::string flash = b.read("flash0.bin");
        EXPECT_EQ(flash.substr(4, 4), c.written ? le32(0x0BADF00D) : le32(0x00100007));
        b.expect_no_protocol_errors();
    }
}

// The version compared is the one this adapter holds: an adapter without
// autoload data must not be skipped because the one before it held the
// incoming version.
TEST(FullImageAutoload, Family6ComparesEachAdapterWithItsOwnAutoload) {
    Bench b;
    const std::string img =
        b.image("f6.img", {{"sections",
                            {autoload_section("0x0105", "0x0BADF00D"), section("FIRMWARE", "image", "CAFEF00D", 0x100),
                             hw_config("6C01")}}});
    json adapters = json::array();
    // Each adapter needs a contents file of its own, as a shared one would make the two results
    // impossible to tell apart.
    for (const char* contents : {"flash0.bin", "flash1.bin"}) {
        json a = b.adapter("6C01", contents);
        a["subclass"] = "80";
        a["interface"] = "window_64k";
        adapters.push_back(a);
    }
    b.use(adapters);
    // Only the first adapter gets an autoload; the second stays at 0xFF. The order is essential,
    // because a version carried over from the first adapter would make the second one skip,
    // leaving its entry at 0xFFFFFFFF.
    b.poke("flash0.bin", 0, le32(0xA5A5A5A5) + le32(0x00100007) + le32(0xFFFFFFFF) + le32(0x0105));

    auto r = b.run({img, "-newImg", "-y"}, "", true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(b.read("flash0.bin").substr(4, 4), le32(0x00100007)) << "same version: kept";
    EXPECT_EQ(b.read("flash1.bin").substr(4, 4), le32(0x0BADF00D)) << "no autoload held: written";
    b.expect_no_protocol_errors();
}

// Family 6 with e clears the places its loader table gives, not the
// sections' own ranges.
TEST(FullImageAutoload, Family6AutoloadOnlyEraseUsesTheLoaderPlaces) {
    struct Case {
        const char* name;
        json spi;
        // The ranges expected to be cleared. The first case names no places in its header and
        // expects fixed ones; in the second they equal the header's values.
        uint32_t autoload_at, autoload_size, loader_at, loader_size;
    } cases[] = {
        {"SPI header below version 2", {{"version_num", 1}}, 0, 0x1000, 0x8C000, 0x1000},
        {"version 2",
         {{"version_num", 2},
          {"autoload_offset", "0x4000"},
          {"autoload_size", "0x2000"},
          {"loader0_offset", "0x60000"},
          {"loader0_size", "0x3000"}},
         0x4000,
         0x2000,
         0x60000,
         0x3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const std::string img =
            b.image("f6.img", {{"sections", {autoload_section(), boot_header(c.spi), hw_config("6C01")}}});
        json a = b.adapter("6C01", "flash0.bin", kMiB, '\0');
        a["subclass"] = "80";
        a["interface"] = "window_64k";
        b.use(json::array({a}));

        auto r = b.run({img, "-newImg", "-a", "-e", "-y"}, "Y", true);
        EXPECT_EQ(r.status, 0);
        const std::string flash = b.read("flash0.bin");
        for (auto [at, size] : {std::pair{c.autoload_at, c.autoload_size}, std::pair{c.loader_at, c.loader_size}}) {
            EXPECT_EQ(flash.substr(at, size), std::string(size, '\xFF')) << std::hex << at;
            // The first byte behind each range must still be zero, which pins the size as well as
            // the start. For 0x4000 with size 0x2000 that is the byte at 0x6000.
            EXPECT_EQ(flash[at + size], '\0') << std::hex << at;
        }
        // In the first case the loader range 0x8C000 to 0x8CFFF ends right where BOOT_HDR's range
        // begins, so this also catches an erase that runs one sector too far.
        EXPECT_EQ(flash.substr(0x8D000, 0x1000), std::string(0x1000, '\0')) << "BOOT_HDR's own range is kept";
        b.expect_no_protocol_errors();
    }
}

}  // namespace
