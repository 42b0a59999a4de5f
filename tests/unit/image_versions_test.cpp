// What the adapter's flash holds: image version, autoload version, image
// type and the second half, read one I/O unit at a time.
#include "image/versions.h"
#include "image_fixture.h"
#include "machine_fixture.h"

using namespace image_test;

namespace {

// Places known words in a flash and checks what the readers return, print and store for the image
// version, the image type, the autoload version and the second half. Most tests use the fake
// flash, whose fail_address makes a read fail and whose read counter shows how many units were
// fetched. The mode flags decide whether some of the results are also printed. The last test
// repeats the reads through the SPI driver of an emulated adapter, to show that the same layout
// works there.
class Versions : public ImageTest {
protected:
    // The copy does not grow the fake flash, so address plus data must stay inside g_Fake.bytes.
    void put(uint32_t address, std::initializer_list<uint32_t> list) {
        std::vector<uint8_t> bytes = words(list);
        std::copy(bytes.begin(), bytes.end(), g_Fake.bytes.begin() + address);
    }
};

TEST_F(Versions, ImageVersionOnTheAdapter) {
    struct Case {
        const char* what;
        uint32_t word;
        bool fails;
        uint32_t result;
        const char* text;
    };
    // The parts of a version start at bits 26, 20, 14 and 0, so 2, 1, 3 and 2600 print as
    // 2.1.3.2600. An erased word gives 0, which keeps it apart from the 0xFFFFFFFF of a failed
    // read.
    const Case cases[] = {
        {"erased", 0xFFFFFFFF, false, 0, "Current Image has no Version\n"},
        {"packed", 2u << 26 | 1u << 20 | 3u << 14 | 2600u, false, 2u << 26 | 1u << 20 | 3u << 14 | 2600u,
         "Current Image Version is         2.1.3.2600\n"},
        {"read fails", 0, true, 0xFFFFFFFF, "Read Image Version failed at 20008\n"},
    };
    for (const Case& c : cases) {
        // The version word sits 8 bytes into the image, here one that starts at 0x20000.
        put(0x20008, {c.word});
        // 0xFFFFFFFF lies outside the fake flash, so it stands for no failure.
        g_Fake.fail_address = c.fails ? 0x20008 : 0xFFFFFFFF;
        EXPECT_EQ(read_current_image_version(&adapter_, &flash_, 0x20000), c.result) << c.what;
        EXPECT_EQ(console(), c.text) << c.what;
    }
}

TEST_F(Versions, ImageTypeWord) {
    struct Case {
        uint32_t word;
        bool verbose;
        int result;
        const char* text;
    };
    // The whole word has to be 0, 1 or 2: 0x101 is refused although its low byte is 1. Without the
    // verbose flag the result is the same but nothing is printed.
    const Case cases[] = {
        {0, true, 0, "Current Image type is Single\n"},
        {1, true, 1, "Dual Image Same\n"},
        {2, true, 2, "Dual Image Different\n"},
        {2, false, 2, ""},
        {0x00000101, true, -1, ""},  // type byte 1 with a reserved byte set
        {3, true, -1, ""},
    };
    for (const Case& c : cases) {
        // The type word is at offset 0x30 of the image, so a base of 0xA0000 puts it at 0xA0030.
        put(0xA0030, {c.word});
        g_ModeFlags = c.verbose ? (uint32_t)MODE_VERBOSE : 0u;
        EXPECT_EQ(read_current_image_type(&adapter_, &flash_, 0xA0000), c.result) << std::hex << c.word;
        EXPECT_EQ(console(), c.text) << std::hex << c.word;
    }
    g_Fake.fail_address = 0x20030;
    EXPECT_EQ(read_current_image_type(&adapter_, &flash_, 0x20000), -1);
    EXPECT_EQ(console(), "Read failed at 20030\n");
}

TEST_F(Versions, AutoloadVersionFollowsTheTerminator) {
    struct Case {
        const char* what;
        int family;
        bool verbose;
        std::vector<uint8_t> data;  // at flash address 0
        uint32_t fail_address;
        uint32_t version;  // g_CurrentAutoloadVersion afterwards (preset 0x77)
        const char* text;
        int reads;
    };
    // Puts the terminator in the last word of a 16-byte unit and the version in the first word of
    // the next. For unit 2 that is offsets 44 and 48, so the reader must fetch a fourth unit to
    // get the version.
    auto at_end_of_unit = [](int unit) {
        std::vector<uint8_t> d(16 * (unit + 1) + 4, 0x11);
        put_u32(d, 16 * unit + 12, 0xFFFFFFFF);
        put_u32(d, 16 * (unit + 1), 0x0000000C);
        return d;
    };
    const auto variant5 = words({0xA5A5A5A5, 0xFFFFFFFF, 0x00000005});
    // The window of 0x400 bytes is 64 units of 16, hence 64 reads when no terminator turns up. A
    // failure at 0x35 is met in the fourth unit and reported with that unit's start, 00030. Where
    // no version is found, the preset 0x77 stays.
    const Case cases[] = {
        {"family 5, verbose", 5, true, variant5, 0xFFFFFFFF, 5,
         "Current Autoload Version is              5 - PT_AHCI_5100\n", 1},
        {"family 6 names no variant", 6, true, variant5, 0xFFFFFFFF, 5, "Current Autoload Version is              5 ",
         1},
        {"quiet", 5, false, variant5, 0xFFFFFFFF, 5, "", 1},
        {"no version", 5, true, words({0xFFFFFFFF, 0xFFFFFFFF}), 0xFFFFFFFF, 0x77,
         "Current Autoload has no Version\n", 1},
        {"terminator ends the first unit", 5, true, at_end_of_unit(0), 0xFFFFFFFF, 0x0C,
         "Current Autoload Version is              c - CPU_AHCI_5100_NDO\n", 2},
        {"terminator ends the third unit", 4, false, at_end_of_unit(2), 0xFFFFFFFF, 0x0C, "", 4},
        {"no terminator in the window", 5, true, std::vector<uint8_t>(0x800, 0), 0xFFFFFFFF, 0x77, "", 64},
        {"read fails", 5, true, std::vector<uint8_t>(0x800, 0), 0x35, 0x77, "Read Autoload failed at 00030\n", 4},
        {"reading the next unit fails", 5, true, at_end_of_unit(0), 0x10, 0x77, "Read Autoload failed at 00010\n", 2},
    };
    for (const Case& c : cases) {
        set_family(c.family);
        g_ModeFlags = c.verbose ? (uint32_t)MODE_VERBOSE : 0u;
        g_Fake.bytes.assign(0x100000, 0);
        std::copy(c.data.begin(), c.data.end(), g_Fake.bytes.begin());
        g_Fake.fail_address = c.fail_address;
        // Counts from zero for each case, so the expected reads belong to one call.
        g_Fake.reads = 0;
        g_CurrentAutoloadVersion = 0x77;
        read_current_autoload_version(&adapter_, &flash_, 0, 0x400);
        EXPECT_EQ(console(), c.text) << c.what;
        EXPECT_EQ(g_CurrentAutoloadVersion, c.version) << c.what;
        EXPECT_EQ(g_Fake.reads, c.reads) << c.what;
        // The scratch pointer has to be back at the start of the buffer on each path, including
        // failed reads.
        EXPECT_EQ(adapter_.work_buffer, g_WorkBuffer) << c.what;
    }
}

TEST_F(Versions, SecondHalfOfTheFlash) {
    struct Case {
        uint32_t word;
        uint32_t mode;
        uint8_t io_unit;
        int result;
    };
    // In mode 0 the word 1 gives 1, an erased word 255 and other values 2; mode 1 gives -1.
    const Case cases[] = {
        {1, 0, 4, 1}, {0xFFFFFFFF, 0, 4, 255}, {0, 0, 4, 2}, {0x12345678, 0, 4, 2},
        {1, 1, 4, -1},
        // A one-word unit does not reach 0x80004 on its own.
        {1, 0, 1, 1}, {0xFFFFFFFF, 0, 1, 255},
        {1, 0, 2, 1},
    };
    for (const Case& c : cases) {
        // The tested word is the second one. Were the first read by mistake, 0xDEADBEEF would give
        // 2 in the rows that expect 1 or 255.
        put(0x80000, {0xDEADBEEF, c.word});
        flash_.io_unit = c.io_unit;
        EXPECT_EQ(probe_second_half(&adapter_, &flash_, c.mode), c.result)
            << std::hex << c.word << " mode " << c.mode << " unit " << (int)c.io_unit;
    }
    EXPECT_EQ(console(), "");
    // The last row left a unit of two words, so the usual four are set again before the failure is
    // tried.
    flash_.io_unit = 4;
    g_Fake.fail_address = 0x80000;
    EXPECT_EQ(probe_second_half(&adapter_, &flash_, 0), -1);
    EXPECT_EQ(console(), "Read failed at 80000\n");
}

// The same reads through the SPI driver of an emulated adapter.
class VersionsOnTheMachine : public MachineFixture {};

TEST_F(VersionsOnTheMachine, ReadsTheEmulatedChip) {
    load(kDefaultMachineJson);
    ASSERT_NE(flash(), nullptr);
    // A direct view of the chip's memory: writes through it need no erase or program command.
    std::span<uint8_t> bytes = chip();
    auto put = [&](uint32_t address, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[address + i] = (uint8_t)(v >> (8 * i));
    };
    put(0x20008, 1u << 26 | 2u << 20 | 0u << 14 | 3000u);
    put(0x20030, 1);
    // An erased word looks like the terminator, so the words at 0, 4 and 8 are filled to make the
    // one at 0x0C the first.
    for (uint32_t a = 0; a < 0x0C; a += 4) put(a, 0x5A5A0000 + a);  // the chip comes erased
    put(0x0C, 0xFFFFFFFF);
    put(0x10, 0x00000109);
    put(0x80004, 0xFFFFFFFF);
    // Needed for the lines compared below, which the readers print in verbose mode.
    g_ModeFlags |= MODE_VERBOSE;

    start_capture();
    EXPECT_EQ(read_current_image_version(adapter(), flash(), 0x20000), 1u << 26 | 2u << 20 | 3000u);
    read_current_autoload_version(adapter(), flash(), 0, 0x400);
    EXPECT_EQ(read_current_image_type(adapter(), flash(), 0x20000), 1);
    EXPECT_EQ(probe_second_half(adapter(), flash(), 0), 255);
    EXPECT_EQ(captured(),
              "Current Image Version is         1.2.0.3000\n"
              "Current Autoload Version is            109 - CPU_AHCI_5100_NO_MATH_NO_PATA\n"
              "Dual Image Same\n");
    EXPECT_EQ(g_CurrentAutoloadVersion, 0x109u);
    EXPECT_EQ(stats().protocol_errors, 0u);
}

}  // namespace
