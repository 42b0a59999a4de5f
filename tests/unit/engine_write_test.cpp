// The erase, program and verify engine on the emulated chip of the default
// adapter (1 MiB, 4 KiB sectors, 16-byte transfer unit).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "flash/engine.h"
#include "commands/engine.h"
#include "fake_flash.h"
#include "image/image_file.h"
#include "machine_fixture.h"
#include "drivers/spi.h"

namespace {

// Drives program_and_verify, erase_program_verify and program_file against an emulated chip and
// compares chip bytes, operation counts and console text with what is expected. The data comes
// from g_ImageBuffer, filled by stage, or, with PROGRAM_FROM_FILE, from the global g_ImageFile,
// which open_image prepares. Tests that touch flash load a machine first, and some then replace an
// entry of the adapter's operation table to force a result. TearDown adds two checks to the tests:
// no protocol errors on a loaded chip, and interrupts enabled again.
class EngineTest : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        // The image file is global, so a blank record keeps one test's handle and size out of the
        // next.
        g_ImageFile = ImageFile{};
    }
    void TearDown() override {
        // DumpLayout and FirstDifference load no machine; flash() is null there and the statistics
        // are not consulted.
        if (flash() != nullptr) {
            EXPECT_EQ(stats().protocol_errors, 0u);
        }
        // The engine writes with interrupts off, so this catches an exit path, failures included,
        // that forgets to turn them on again.
        EXPECT_TRUE(sim::interrupts_enabled());
        if (g_ImageFile.file != nullptr) fclose(g_ImageFile.file);
        g_ImageFile.file = nullptr;
        MachineFixture::TearDown();
    }

    void load_default() {
        load(kDefaultMachineJson);
        ASSERT_NE(flash(), nullptr);
    }

    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> out(n);
        // The cast wraps the value after 0xFF, so a pattern longer than 256 bytes repeats.
        for (size_t i = 0; i < n; ++i) out[i] = (uint8_t)(seed + i);
        return out;
    }

    void write_file(const char* name, const std::vector<uint8_t>& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before open_image opens it for reading.
        std::ofstream(name, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }
    // Opens the file as the image file, as the flash command does.
    void open_image(const char* name, const std::vector<uint8_t>& bytes) {
        write_file(name, bytes);
        g_ImageFile.file = fopen(name, "rb");
        ASSERT_NE(g_ImageFile.file, nullptr);
        // The engine takes the size from this field, not from the handle, so both must be set;
        // ImageFileThatEndsEarlyFails changes the size alone to make them disagree.
        g_ImageFile.size = (uint32_t)bytes.size();
    }
    // The bytes must fit in IMAGE_BUFFER_SIZE. They land at the start of the buffer, which matches
    // the file offset 0 that the tests pass to program.
    void stage(const std::vector<uint8_t>& bytes) { std::memcpy(g_ImageBuffer, bytes.data(), bytes.size()); }

    int16_t program(uint32_t address, uint32_t file_offset, uint32_t length, uint16_t flags) {
        return program_and_verify(adapter(), flash(), address, file_offset, length, flags);
    }
};

int accepting_protect(AdapterInfo*, FlashInfo*, uint32_t, uint32_t) { return 0; }

TEST_F(EngineTest, LengthZeroWritesNothingButStillProtects) {
    load_default();
    adapter()->ops.op_protect = accepting_protect;
    for (uint32_t address : {0xA0000u, 0x20000u, 0xA0004u, 0x1FFF0u}) {
        PrintCapture out;
        EXPECT_EQ(program(address, 0, 0, PROGRAM_PROTECT), 0);
        EXPECT_EQ(PrintCapture::text, "Protecting....!!ok!!\n") << std::hex << address;
    }
    EXPECT_EQ(stats().program_commands, 0u);
}

// The engine lifts the sector protection of the written address on a chip
// that protects by sector; a chip that does not never sees the protection
// opcodes, which it would not answer.
// The command's lift of the protection before its write: sector chips get
// the sector unprotect, the others a status read that finds no bit set.
TEST_F(EngineTest, SectorUnprotectGoesOnlyToChipsThatProtectBySector) {
    struct Case {
        const char* jedec;
        bool protected_again;  // after identification lifted it
        int protection_commands;  // 0x3C reads and 0x39 unprotects
    };
    // 1F 63 guards itself with status bits, whatever its maker byte.
    for (Case c : {Case{"1F0400", true, 3}, Case{"1F63", false, 0}, Case{"C22014", false, 0}}) {
        SCOPED_TRACE(c.jedec);
        load(std::string(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": ")") + c.jedec +
             R"(", "contents": ")" + c.jedec + R"(.bin"}}]})");
        ASSERT_NE(flash(), nullptr);
        if (c.protected_again) {
            ASSERT_EQ(spi_write_enable(adapter(), flash()), 0);
            adapter()->reg_write(adapter(), SPI_ADDR, 0x30000);
            spi_issue(adapter(), 0x36u << 16 | 0x1030);  // protect the sector
            ASSERT_EQ(spi_wait_ready(adapter()), 0);
            ASSERT_TRUE(sim::protection_bits_set(0, 0x30000));
        }
        sim::clear_logs();
        PrintCapture out;
        ASSERT_EQ(lift_protection(adapter(), flash(), 0x30000, 16), 0);
        int protection = 0;
        for (const sim::SpiCommand& command : sim::spi_log(0)) protection += command.opcode == 0x3C || command.opcode == 0x39;
        EXPECT_EQ(protection, c.protection_commands);
        stage(pattern(16, 0x40));
        ASSERT_EQ(program(0x30000, 0, 16, 0), 0);
        EXPECT_EQ(std::vector<uint8_t>(&chip()[0x30000], &chip()[0x30010]), pattern(16, 0x40));
    }
}

// The raise of a length to four bytes would change flash bytes past the
// range; the bytes after it keep what they held.
TEST_F(EngineTest, LengthIsNotRaisedPastTheRange) {
    load_default();
    // The filler makes an overrun visible, because programming can only clear bits. Were the 5
    // bytes raised to 8, the staged 6 at 0x30005 would turn 0x5A into 0x02.
    std::memset(&chip()[0x30005], 0x5A, 4);
    PrintCapture out;
    g_ModeFlags = MODE_VERBOSE;
    // Nine bytes are staged for a length of five, so the buffer holds real data, not 0xFF, just
    // past the range.
    stage({1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_EQ(program(0x30000, 0, 5, 0), 0);
    EXPECT_EQ(stats().bytes_programmed, 5u);
    EXPECT_EQ(std::vector<uint8_t>(&chip()[0x30000], &chip()[0x3000A]),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 0x5A, 0x5A, 0x5A, 0x5A, 0xFF}));
    // Five bytes fit in a single 16-byte transfer unit, so verbose mode shows one write and one
    // verify position.
    EXPECT_EQ(PrintCapture::text, "       Write at 30000\rVerify       at 30000 \r");
}

TEST_F(EngineTest, VerifyDifferenceIsReportedFromTheFirstWrongByte) {
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "a0.bin"},
             "faults": {"stuck_bits": [{"address": "0x20012", "mask": 1}]}}]})");
    ASSERT_NE(flash(), nullptr);
    std::vector<uint8_t> data = pattern(32, 0x40);  // 0x20012 should become 0x52
    open_image("image.bin", data);
    PrintCapture out;

    // The unit at 0x20000 matches; the one at 0x20010 differs at its third byte. The stuck bit 0
    // makes 0x52 read back as 0x53. No "Protecting" line is expected, since a failed verify ends
    // the call before the protect step.
    EXPECT_EQ(program(0x20000, 0, 32, PROGRAM_FROM_FILE | PROGRAM_PROTECT), -1);

    // The dump runs from the wrong byte to the end of its unit: 0x20012 to 0x2001F is 14 bytes.
    // That is less than a full row of 16, so there is no character column.
    const std::string expecting = " \n52 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F \n";
    const std::string found = " \n53 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F \n";
    EXPECT_EQ(PrintCapture::text,
              "Verify failed at 20012, io_size 10\n Expecting:" + expecting + "\nBut found:\n" + found + "\n");
    EXPECT_TRUE(sim::interrupts_enabled());
}

TEST_F(EngineTest, DumpLayout) {
    struct Case {
        int16_t count;
        std::string text;
    };
    const std::string hex16 = "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ";
    const Case cases[] = {
        {16, " \n" + hex16 + " ABCDEFGHIJKLMNOP\n\n"},
        {20, " \n" + hex16 + " ABCDEFGHIJKLMNOP\n51 52 53 54 \n"},
        {3, " \n41 42 43 \n"},
        {0, " \n\n"},
        {-4, " \n\n"},
    };
    const uint8_t bytes[] = "ABCDEFGHIJKLMNOPQRST";
    for (const Case& c : cases) {
        PrintCapture out;
        dump_bytes(bytes, c.count);
        EXPECT_EQ(PrintCapture::text, c.text) << c.count;
    }
    // Whatever the flash holds reaches the console as printable characters
    // only: a zero byte, a line end, an escape sequence, DEL and bytes
    // above 0x7F are dots, the hex shows them.
    PrintCapture out;
    const uint8_t raw[16] = {0x00, 0x0A, 0x1B, '[', '2', 'J', 0x7F, 0x80, 0xFF, ' ', '~', 'z', 0x9B, 0x07, 0x0D, 'a'};
    dump_bytes(raw, 16);
    EXPECT_EQ(PrintCapture::text,
              " \n00 0A 1B 5B 32 4A 7F 80 FF 20 7E 7A 9B 07 0D 61  ...[2J... ~z...a\n\n");
}

TEST_F(EngineTest, FirstDifference) {
    const uint8_t a[] = {1, 2, 3, 4, 5};
    const uint8_t b[] = {1, 2, 3, 9, 5};
    EXPECT_EQ(first_difference(a, b, 5), a + 3);
    // The arrays differ at index 3, so a length of 3 stops just before the difference and gives
    // null, as does a length of 0.
    EXPECT_EQ(first_difference(a, b, 3), nullptr);
    EXPECT_EQ(first_difference(a, a, 0), nullptr);
}

// A console hook for the exit test, whose expected text is matched against stderr.
int print_to_stderr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(stderr, format, args);
    va_end(args);
    return n;
}

TEST_F(EngineTest, ProgramFileOnAMissingFileEndsTheProgram) {
    load_default();
    // program_file takes the file name from g_ScratchText, so the name must be stored there before
    // the call.
    std::strcpy(g_ScratchText, "missing.bin");
    EXPECT_EXIT(
        {
            set_output_hook(3, reinterpret_cast<OutputHook>(&print_to_stderr));
            program_file(adapter(), flash(), 0x90000, 0, PROGRAM_FROM_FILE);
        },
        ::testing::ExitedWithCode(1), "Incoming file is missing\\.bin\nIncoming file not found missing\\.bin\n");
}

TEST_F(EngineTest, ProgramFileWritesTheWholeFile) {
    load_default();
    std::vector<uint8_t> bios = pattern(99, 0x10);
    write_file("bios.rom", bios);
    std::strcpy(g_ScratchText, "bios.rom");
    PrintCapture out;
    ASSERT_EQ(program_file(adapter(), flash(), 0x90000, 0, PROGRAM_FROM_FILE), 0);
    // The size is printed in hexadecimal, padded with spaces to eight places: 99 is 0x63.
    EXPECT_EQ(PrintCapture::text, "Incoming file is bios.rom\nIncoming file size is 0x      63\n");
    // Nothing here sets the size beforehand: program_file has filled in the image record itself.
    EXPECT_EQ(g_ImageFile.size, 99u);
    EXPECT_EQ(0, std::memcmp(&chip()[0x90000], bios.data(), bios.size()));
    EXPECT_EQ(chip()[0x90063], 0xFF);  // the raise to four bytes is erased-flash filler
}

TEST_F(EngineTest, ImageFileThatEndsEarlyFails) {
    load_default();
    open_image("image.bin", pattern(40, 1));
    struct Case {
        uint32_t length;
        int16_t result;
        std::string text;
    };
    // 48 is the 40-byte file raised to a 16-byte section unit; 64 asks for
    // bytes that the file does not have.
    const Case cases[] = {
        {48, 0, ""},
        {64, -1, "Image file read failed at 40000\n"},
    };
    for (const Case& c : cases) {
        PrintCapture out;
        EXPECT_EQ(program(0x40000, 0, c.length, PROGRAM_FROM_FILE), c.result) << c.length;
        EXPECT_EQ(PrintCapture::text, c.text) << c.length;
        EXPECT_TRUE(sim::interrupts_enabled());
    }
    PrintCapture out;
    // The 40-byte file now lacks a byte that the recorded size promises. That must fail, unlike
    // length 48 above, where the absent bytes were just the filling of the last unit.
    g_ImageFile.size = 41;  // the file shrank after it was opened
    EXPECT_EQ(erase_program_verify(adapter(), flash(), 0x50000, 0), -1);
    EXPECT_NE(PrintCapture::text.find("Image file read failed at 50000\n"), std::string::npos);
    // A failed read must not be followed by the success message.
    EXPECT_EQ(PrintCapture::text.find("Data is flashed perfectly!!"), std::string::npos);
}

TEST_F(EngineTest, StagedDataLargerThanTheBufferIsRefused) {
    load_default();
    PrintCapture out;
    // One byte more than the buffer holds is refused before a program command is sent. Flags of 0
    // select the staged data, where the length is bound by the buffer.
    EXPECT_EQ(program(0x40000, 0, IMAGE_BUFFER_SIZE + 1, 0), -1);
    EXPECT_EQ(PrintCapture::text, "RMW failed at 40000\n");
    EXPECT_EQ(stats().program_commands, 0u);
}

TEST_F(EngineTest, EraseFirstPathWritesVerifiesAndReports) {
    load_default();
    // Zeroed bytes cannot be programmed back to ones, so the image can be written only after an
    // erase of this sector.
    std::memset(&chip()[0x50000], 0x00, 0x1000);
    std::vector<uint8_t> data = pattern(40, 0x61);
    // 40 bytes take three transfer units, at 0x50000, 0x50010 and 0x50020; the last is the
    // position shown in the expected text. The image ends at 0x50027.
    open_image("image.bin", data);
    PrintCapture out;
    ASSERT_EQ(erase_program_verify(adapter(), flash(), 0x50000, 0), 0);
    // The erase is reported once the range it served is written; each step
    // shows its last transfer unit.
    EXPECT_EQ(PrintCapture::text,
              "Erasing...\n"
              "       Write at 50020\rVerify\r"
              "Bravo!! Erase Successful!!\nData is flashed perfectly!!\n");
    EXPECT_EQ(0, std::memcmp(&chip()[0x50000], data.data(), data.size()));
    EXPECT_EQ(chip()[0x50028], 0x00) << "the rest of the sector is kept";
    EXPECT_EQ(stats().erase_counts.at(0x50000), 1u);
}

// Starts as true so that the later EXPECT_FALSE also proves that refuse_write was reached.
bool g_InterruptsDuringWrite = true;

// Notes the interrupt state at the moment of the write, then fails without changing the chip.
int refuse_write(AdapterInfo*, FlashInfo*, uint32_t, const uint8_t*, uint32_t) {
    g_InterruptsDuringWrite = sim::interrupts_enabled();
    return -1;
}

TEST_F(EngineTest, EraseFirstWriteFailureEnablesInterruptsAgain) {
    load_default();
    open_image("image.bin", pattern(20, 0));
    adapter()->ops.op_write = refuse_write;
    PrintCapture out;
    EXPECT_EQ(erase_program_verify(adapter(), flash(), 0x60000, 0), -1);
    // The text stops at the failed address: neither the erase nor the flashing may be reported as
    // successful.
    EXPECT_EQ(PrintCapture::text, "Erasing...\nWrite failed at 60000\n");
    EXPECT_FALSE(g_InterruptsDuringWrite);
    EXPECT_TRUE(sim::interrupts_enabled());
}

// A positive code, unlike the usual -1, to show that the engine treats a nonzero result as
// failure.
int odd_erase_failure(AdapterInfo*, FlashInfo*, uint32_t, uint32_t) { return 1; }

TEST_F(EngineTest, EraseOnlyMode) {
    load_default();
    // The engine looks for these four bytes at the start of the flash to decide whether the
    // autoload warning is due.
    const uint8_t signature[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    const std::string missing =
        "\nAutoload is not found!!\nFlash autoload using go -a or flash full image go -y \n"
        "Do not reboot or power cycle before flashing autoload!\n";
    const std::string kErased = "Erase at 00010000\nErase at 00011000\n";  // each sector as it is done
    struct Case {
        const char* name;
        bool verbose;
        bool autoload;
        std::string text;
    };
    const Case cases[] = {
        {"quiet", false, true, kErased},
        {"quiet, autoload gone", false, false, kErased + missing},
        {"verbose", true, true, "Erasing...\n" + kErased + "Bravo!! Erase Successful!!\nErase Only. Gotta go now.\n"},
    };
    for (const Case& c : cases) {
        std::memset(&chip()[0x10000], 0x00, 0x2000);
        // Wiped on each round so that a signature from the previous case cannot hide the missing
        // one.
        std::memset(&chip()[0], 0xFF, 4);
        if (c.autoload) std::memcpy(&chip()[0], signature, 4);
        g_ModeFlags = MODE_OPT_E | (c.verbose ? (uint32_t)MODE_VERBOSE : 0u);
        PrintCapture out;
        // No image file is open although PROGRAM_FROM_FILE is set: in erase-only mode the call
        // returns 0 before it needs file data.
        EXPECT_EQ(program(0x10000, 0, 0x2000, PROGRAM_FROM_FILE), 0) << c.name;
        EXPECT_EQ(PrintCapture::text, c.text) << c.name;
        EXPECT_EQ(chip()[0x10000], 0xFF) << c.name;
        EXPECT_EQ(chip()[0x11FFF], 0xFF) << c.name;
    }
    EXPECT_EQ(stats().program_commands, 0u);

    // Only the file's range is erased: the rest of its last sector stays.
    g_ModeFlags = MODE_OPT_E;
    std::memset(&chip()[0x70000], 0x00, 0x2000);
    // 0x1800 bytes cover the sector at 0x70000 and the first half of the one at 0x71000.
    open_image("image.bin", pattern(0x1800, 0));
    PrintCapture out;
    // This path answers 1 for an erase-only run, where program_and_verify answers 0, and it prints
    // its messages without verbose mode.
    EXPECT_EQ(erase_program_verify(adapter(), flash(), 0x70000, 0), 1);
    EXPECT_EQ(PrintCapture::text, "Erasing...\nErase at 00070000\nErase at 00071000\nBravo!! Erase Successful!!\n"
                                  "Erase Only. Gotta go now.\n");
    // The half-used sector is still erased as a whole, once; the counts below show that its upper
    // 0x800 bytes were put back as zeros.
    EXPECT_EQ(stats().erase_counts.at(0x71000), 1u);
    EXPECT_EQ(std::count(&chip()[0x70000], &chip()[0x71800], 0xFF), 0x1800);
    EXPECT_EQ(std::count(&chip()[0x71800], &chip()[0x72000], 0x00), 0x800);

    // An erase that fails with a code of the driver's own is still a failure.
    adapter()->ops.op_erase_range = odd_erase_failure;
    for (int path = 0; path < 2; ++path) {
        PrintCapture failed;
        // Both paths must turn the driver's 1 into -1. The second takes its range from the
        // 0x1800-byte image opened above.
        int16_t result = path == 0 ? program(0x10000, 0, 0x1000, 0) : erase_program_verify(adapter(), flash(), 0, 0);
        EXPECT_EQ(result, -1) << path;
        EXPECT_NE(PrintCapture::text.find("Oops!! Erase Failed!! Call Help!!\n"), std::string::npos) << path;
    }
}

struct ProtectCall {
    uint32_t address;
    uint32_t length;
};
std::vector<ProtectCall> g_ProtectCalls;

int refusing_protect(AdapterInfo*, FlashInfo*, uint32_t address, uint32_t length) {
    g_ProtectCalls.push_back({address, length});
    return -1;
}

// A write asked to protect what it wrote fails when the flash could not:
// an SPI adapter's driver does not protect, and a refusal is a refusal.
TEST_F(EngineTest, ProtectStepThatFailsFailsTheWrite) {
    load_default();
    open_image("image.bin", pattern(64, 0x20));
    PrintCapture out;
    ASSERT_EQ(program(0x80000, 0, 32, PROGRAM_FROM_FILE | PROGRAM_PROTECT), -1);
    EXPECT_EQ(PrintCapture::text, "Protecting....!!failed!!\n");

    adapter()->ops.op_protect = accepting_protect;
    PrintCapture accepted;
    ASSERT_EQ(program(0x80000, 0, 32, PROGRAM_FROM_FILE | PROGRAM_PROTECT), 0);
    EXPECT_EQ(PrintCapture::text, "Protecting....!!ok!!\n");

    adapter()->ops.op_protect = refusing_protect;
    PrintCapture refused;
    ASSERT_EQ(program(0x80000, 0, 32, PROGRAM_FROM_FILE | PROGRAM_PROTECT), -1);
    EXPECT_EQ(PrintCapture::text, "Protecting....!!failed!!\n");
    ASSERT_EQ(g_ProtectCalls.size(), 1u);
    EXPECT_EQ(g_ProtectCalls[0].address, 0x80000u);
    EXPECT_EQ(g_ProtectCalls[0].length, 64u);  // the image file's size, not the written length
}

TEST_F(EngineTest, FamilySixWriteAtAHeaderSlot) {
    load(R"({"adapters": [{"device_id": "6C01", "subclass": "80", "interface": "window_64k",
             "flash": {"jedec": "C22014", "contents": "c.bin"}}]})");
    ASSERT_NE(flash(), nullptr);
    // The erase counts below hold for the block-wise update, so the test first makes sure that
    // this adapter was given it.
    ASSERT_EQ(adapter()->ops.op_update, flash_update_blocks);
    std::memset(&chip()[0xA0000], 0x00, 0x10000);
    // 0x8000 bytes would span eight 4 KiB sectors; the expected result is one block erase and no
    // sector erases.
    std::vector<uint8_t> data = pattern(0x8000, 0x33);
    open_image("image.bin", data);
    PrintCapture out;

    ASSERT_EQ(program(0xA0000, 0, 0x8000, PROGRAM_FROM_FILE), 0);

    // The slot's block is erased once, for the whole write, and the bytes of
    // the block past the write are put back.
    EXPECT_EQ(stats().block_erases, 1u);
    EXPECT_EQ(stats().sector_erases, 0u);
    EXPECT_EQ(stats().erase_counts.at(0xA0000), 1u);
    EXPECT_EQ(0, std::memcmp(&chip()[0xA0000], data.data(), data.size()));
    EXPECT_EQ(std::count(&chip()[0xA8000], &chip()[0xB0000], 0x00), 0x8000);
    EXPECT_EQ(PrintCapture::text, "");
}

TEST_F(EngineTest, OneMebibyteIntoAnErasedChipNeedsNoErase) {
    load_default();
    std::vector<uint8_t> image(1 << 20);
    // A fixed seed gives the same image on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (uint8_t& b : image) b = (uint8_t)random();
    write_file("full.bin", image);
    std::strcpy(g_ScratchText, "full.bin");
    // Programming and sector erases are measured as differences from this point, which leaves out
    // whatever loading the machine caused.
    const sim::AdapterStats before = stats();
    PrintCapture out;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(program_file(adapter(), flash(), 0, 0, PROGRAM_FROM_FILE), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(stats().sector_erases - before.sector_erases, 0u);
    EXPECT_EQ(stats().block_erases + stats().chip_erases, 0u);
    EXPECT_EQ(stats().protocol_errors, 0u);
    // Every byte but the 0xFF ones, which the erased chip already holds.
    EXPECT_EQ(stats().bytes_programmed - before.bytes_programmed,
              (uint64_t)std::count_if(image.begin(), image.end(), [](uint8_t b) { return b != 0xFF; }));
    // The image is as large as the chip, so this compares the full 1 MiB, including the skipped
    // 0xFF bytes.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), chip().begin()));
    // About 3 s in an optimised build; the bound leaves room for sanitizers
    // and a busy machine.
    EXPECT_LT(seconds, 60.0);
    RecordProperty("host_seconds", std::to_string(seconds));
}

}  // namespace
