// "-eget" and "-eset" on the default emulated adapter, in-process: the
// dispatch chain reaches them only after the flash command, so they are
// driven here directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "commands/autoload_command.h"
#include "fake_flash.h"
#include "image/image_file.h"
#include "machine_fixture.h"

namespace {

// The commands below that pass "-y" still expect this prompt in their output: the option answers
// the question, it does not silence it.
const std::string kPrompt = "Press \"Y\" to start, other to skip..\n";

// A file that cannot be opened gives an empty string, so a length of 0 stands for a missing file
// as well as an empty one.
std::string file_bytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Words go in from chip offset 0, low byte first: 0x12345678 is stored as 78 56 34 12.
void put_words(std::span<uint8_t> chip, std::initializer_list<uint32_t> words) {
    size_t at = 0;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) chip[at++] = (uint8_t)(w >> (8 * i));
    }
}

// EXPECT_EXIT matches its pattern against the child's stderr, so the death tests below hook the
// program's output to this function. Like printf, it returns the count of characters written.
int console_to_stderr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(stderr, format, args);
    va_end(args);
    return n;
}

// Slots that fail, for the reports of a failed write or read.
int failing_read(AdapterInfo*, FlashInfo*, uint32_t, uint8_t*, uint32_t) { return -1; }
// The -3 must come back in the report, as "Flash write failed (-3)".
int failing_update(AdapterInfo*, FlashInfo*, uint32_t, const uint8_t*, uint32_t, uint8_t*) { return -3; }
// Claims success and leaves the chip untouched, so that only the verification afterwards can
// notice.
int silent_update(AdapterInfo*, FlashInfo*, uint32_t, const uint8_t*, uint32_t, uint8_t*) { return 0; }

class AutoloadCommand : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        // The image file is global, and a name that does not fit leaves the earlier one in place;
        // without this reset a test could pick up the name another test left.
        g_ImageFile = ImageFile{};
    }
    void TearDown() override {
        // Read before the base class takes the machine down. Being an EXPECT, a mismatch is
        // recorded and the teardown still runs.
        EXPECT_EQ(stats().protocol_errors, 0u);
        MachineFixture::TearDown();
    }
    int command(std::vector<std::string> words) {
        args_.set(std::move(words));
        return autoload_command(args_.argc(), args_.argv());
    }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        // The stream is a temporary, so it is closed at the end of this statement and the bytes
        // are in the file before a command opens it.
        std::ofstream(name, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }

    ArgumentVector args_;
};

TEST_F(AutoloadCommand, GetSavesTheWordsUpToTheEndWord) {
    load(kDefaultMachineJson);
    // Signature, one data word, end word, then a word past the end that must not be saved.
    put_words(chip(), {0xA5A5A5A5, 0x12345678, 0xFFFFFFFF, 0x00000105});
    for (const char* word : {"autoload", "AUTOLOAD", "AutoLoad"}) {
        PrintCapture out;
        EXPECT_EQ(command({"-eget", word, "al.bin", "-did", "5d07"}), 0);
        EXPECT_EQ(out.text, "\ncomplete!!\n");
        // Three words make 12 bytes: the end word is saved with the data, and 0x00000105 after it
        // is not.
        EXPECT_EQ(file_bytes("al.bin"), std::string("\xA5\xA5\xA5\xA5\x78\x56\x34\x12\xFF\xFF\xFF\xFF", 12)) << word;
        // Removed each round, so the next spelling of the keyword cannot pass on the file of the
        // one before.
        std::remove("al.bin");
    }
}

TEST_F(AutoloadCommand, GetFindsTheEndWordOnlyWithinSixteenKilobytes) {
    load(kDefaultMachineJson);
    struct Case {
        uint32_t end_at;  // where the first FFFFFFFF word lies
        std::string out;
        size_t file_length;
    };
    // The last word that fits starts at 0x3FFC and ends at 0x4000, giving a file of 16384 bytes.
    // An end word at 0x4000 is one word too late, and no file is expected.
    const Case cases[] = {
        {0x3FFC, "\ncomplete!!\n", 0x4000},
        {0x4000, "autoload data is invalid, no EOF.\n", 0},
    };
    for (const Case& c : cases) {
        // A blank chip reads 0xFF, which would itself be an end word. Zeros past both tested
        // places leave the word set below as the only one.
        std::fill(chip().begin(), chip().begin() + 0x8000, 0x00);
        put_words(chip(), {0xA5A5A5A5});
        std::memset(&chip()[c.end_at], 0xFF, 4);
        PrintCapture out;
        command({"-eget", "autoload", "al.bin", "-did", "5d07"});
        EXPECT_EQ(out.text, c.out);
        EXPECT_EQ(file_bytes("al.bin").size(), c.file_length);
        std::remove("al.bin");
    }
}

TEST_F(AutoloadCommand, GetWithoutSignatureWritesNoFile) {
    load(kDefaultMachineJson);
    // One bit away from the signature, with a valid end word, so only the signature can be the
    // reason for the refusal.
    put_words(chip(), {0xA5A5A5A4, 0xFFFFFFFF});
    PrintCapture out;
    command({"-eget", "autoload", "al.bin", "-did", "5d07"});
    EXPECT_EQ(out.text, "No autoload data.\n");
    EXPECT_FALSE(std::filesystem::exists("al.bin"));
}

TEST_F(AutoloadCommand, NameOfSixtyFourCharactersKeepsTheNameAlreadyThere) {
    load(kDefaultMachineJson);
    put_words(chip(), {0xA5A5A5A5, 0xFFFFFFFF});
    std::strcpy(g_ImageFile.name, "kept.bin");
    // One character too many. The command still succeeds, but under the name already there:
    // kept.bin receives the two words, 8 bytes.
    const std::string long_name(64, 'n');
    PrintCapture out;
    command({"-eget", "autoload", long_name, "-did", "5d07"});
    EXPECT_EQ(out.text, "\ncomplete!!\n");
    EXPECT_EQ(file_bytes("kept.bin").size(), 8u);
    EXPECT_FALSE(std::filesystem::exists(long_name));

    // 63 characters fit the name field.
    command({"-eget", "autoload", long_name.substr(1), "-did", "5d07"});
    EXPECT_EQ(file_bytes(long_name.substr(1)).size(), 8u);
}

TEST_F(AutoloadCommand, RefusalsAndOtherLines) {
    load(kDefaultMachineJson);
    put_words(chip(), {0xA5A5A5A5, 0xFFFFFFFF});
    struct Case {
        std::vector<std::string> words;
        int result;
        std::string out;
    };
    // Result -1 with no output marks a line that is not this command's; 2 goes with missing
    // arguments and 1 with an adapter that cannot be used. A device of 0 counts as none given.
    // 15d07 must not match 5D07 by its low 16 bits, and -1 passes the upper limit on the adapter
    // number but finds no adapter.
    const Case cases[] = {
        {{"-x", "autoload"}, -1, ""},
        {{"-eget", "al.bin"}, 2, "one or more arguments are required!!\n"},
        {{"-eget", "autoload", "al.bin", "-did", "5d07", "-aid", "2"}, 1, "Adapter Id must below 2!!\n"},
        {{"-eget", "autoload", "al.bin"}, 2, "-did is required, use it to assign device id!!\n"},
        {{"-eget", "autoload", "al.bin", "-did", "0"}, 2, "-did is required, use it to assign device id!!\n"},
        {{"-eget", "autoload", "al.bin", "-did", "5d08"}, 1, "Adapter 0 is not exist!!\n"},
        {{"-eget", "autoload", "al.bin", "-did", "5d07", "-aid", "1"}, 1, "Adapter 1 is not exist!!\n"},
        {{"-eget", "autoload", "al.bin", "-did", "5d07", "-aid", "-1"}, 1, "Adapter -1 is not exist!!\n"},
        {{"-eget", "autoload", "al.bin", "-did", "15d07"}, 1, "Adapter 0 is not exist!!\n"},
        // "autoload" must be the word after the command.
        {{"-eget", "al.bin", "autoload", "-did", "5d07"}, 2, "one or more arguments are required!!\n"},
        {{"-eset", "al.bin", "autoload", "-did", "5d07"}, 2, "one or more arguments are required!!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        PrintCapture out;
        EXPECT_EQ(command(c.words), c.result);
        EXPECT_EQ(out.text, c.out);
        EXPECT_FALSE(std::filesystem::exists("al.bin"));
    }
}

TEST_F(AutoloadCommand, AdapterWithoutFlash) {
    load(R"({"adapters": [{"device_id": "5D07"}]})");
    PrintCapture out;
    command({"-eget", "autoload", "al.bin", "-did", "5d07"});
    EXPECT_EQ(out.text, "No related flash info!!\n");
}

TEST_F(AutoloadCommand, SetWritesAndComparesAllSixteenKilobytes) {
    load(kDefaultMachineJson);
    // A fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    for (size_t i = 0; i < 0x8000; ++i) chip()[i] = (uint8_t)random();
    // The 16 KB behind the autoload area, copied before the write to show afterwards that the
    // command stayed out of it.
    std::vector<uint8_t> after(chip().begin() + 0x4000, chip().begin() + 0x8000);
    // Autoload data: the signature, random words, the end word last.
    std::vector<uint8_t> data(16384);
    for (uint8_t& b : data) b = (uint8_t)random();
    std::fill(data.begin(), data.begin() + 4, 0xA5);
    std::fill(data.end() - 4, data.end(), 0xFF);
    write("al.bin", data);
    PrintCapture out;

    EXPECT_EQ(command({"-eset", "autoload", "al.bin", "-did", "5d07", "-y"}), 0);

    EXPECT_EQ(out.text, "Autoload image size = 0x4000\n" + kPrompt + "Verifying\nData comparison succeeded\ndone\n");
    EXPECT_EQ(std::vector<uint8_t>(chip().begin(), chip().begin() + 0x4000), data);
    EXPECT_EQ(std::vector<uint8_t>(chip().begin() + 0x4000, chip().begin() + 0x8000), after);
}

TEST_F(AutoloadCommand, SetReportsADifferenceBeyondTheFirstEightKilobytes) {
    // The faulty bit lies at 0x3001, past the first 0x2000 bytes, so a comparison that stopped at
    // 8 KB would miss it.
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "a.bin"},
             "faults": {"stuck_bits": [{"address": "0x3001", "mask": 1}]}}]})");
    // Long enough to cover 0x3001 with a data byte of 0; the end word takes 0x300C to 0x300F.
    std::vector<uint8_t> data(0x3010, 0x00);
    std::fill(data.begin(), data.begin() + 4, 0xA5);
    std::fill(data.end() - 4, data.end(), 0xFF);
    write("al.bin", data);
    PrintCapture out;
    command({"-eset", "autoload", "al.bin", "-did", "5d07", "-y"});
    EXPECT_EQ(out.text, "Autoload image size = 0x3010\n" + kPrompt + "Verifying\nData comparison failed\ndone\n");
}

TEST_F(AutoloadCommand, FailedWriteOrReadIsNeverASuccess) {
    load(kDefaultMachineJson);
    write("al.bin", {0xA5, 0xA5, 0xA5, 0xA5, 0xFF, 0xFF, 0xFF, 0xFF});
    {
        // After a failed write no "Verifying" is expected, though "done" still closes the output.
        adapter()->ops.op_update = failing_update;
        PrintCapture out;
        command({"-eset", "autoload", "al.bin", "-did", "5d07", "-y"});
        EXPECT_EQ(out.text, "Autoload image size = 0x8\n" + kPrompt + "Flash write failed (-3)\ndone\n");
    }
    {
        // A write that claims success, then reads that fail.
        adapter()->ops.op_update = silent_update;
        // The write slot reports success, so the verification starts and its first read, at offset
        // 0, fails. That must count as a failed comparison.
        adapter()->ops.op_read = failing_read;
        PrintCapture out;
        command({"-eset", "autoload", "al.bin", "-did", "5d07", "-y"});
        EXPECT_EQ(out.text, "Autoload image size = 0x8\n" + kPrompt +
                                "Verifying\nFlash read failed at 0\nData comparison failed\ndone\n");

        PrintCapture get;
        command({"-eget", "autoload", "out.bin", "-did", "5d07"});
        EXPECT_EQ(get.text, "Flash read failed at 0\n");
        // A failed read must not leave a partial file behind.
        EXPECT_FALSE(std::filesystem::exists("out.bin"));
    }
}

TEST_F(AutoloadCommand, SetOfAFileThatCannotBeUsedEndsTheProgram) {
    load(kDefaultMachineJson);
    // One byte more than the 16384 that the full-size test above writes.
    write("big.bin", std::vector<uint8_t>(16385, 0x11));
    struct Case {
        const char* name;
        const char* message;
    };
    for (Case c : {Case{"big.bin", "^Error - Image too big 16385\\.\\(Must < 16384\\)\n$"},
                   Case{"none.bin", "^ROM Image none.bin not found\n$"}}) {
        // The statement runs in a child process, so the hook set there does not reach the later
        // tests. The comma puts the hook in place before the command prints.
        EXPECT_EXIT((set_output_hook(3, reinterpret_cast<OutputHook>(&console_to_stderr)),
                     command({"-eset", "autoload", c.name, "-did", "5d07"})),
                    ::testing::ExitedWithCode(1), c.message);
    }
    EXPECT_TRUE(std::all_of(chip().begin(), chip().begin() + 0x4000, [](uint8_t b) { return b == 0xFF; }));
}

// Setting writes the flash: a value it cannot read ends the run before
// anything is read or written. Getting only reads, and keeps the default.
TEST_F(AutoloadCommand, SetStopsOnAValueItCannotReadGetKeepsTheDefault) {
    load(kDefaultMachineJson);
    write("al.bin", {0xA5, 0xA5, 0xA5, 0xA5, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EXIT((set_output_hook(3, reinterpret_cast<OutputHook>(&console_to_stderr)),
                 command({"-eset", "autoload", "al.bin", "-did", "5d07", "-aid", "x"})),
                ::testing::ExitedWithCode(1), "^Value of -aid cannot be read: x\n$");
    // "-did" as the last word has no value, so the message ends after the colon and a space.
    EXPECT_EXIT((set_output_hook(3, reinterpret_cast<OutputHook>(&console_to_stderr)),
                 command({"-eset", "autoload", "al.bin", "-aid", "0", "-did"})),
                ::testing::ExitedWithCode(1), "^Value of -did cannot be read: \n$");
    EXPECT_TRUE(std::all_of(chip().begin(), chip().begin() + 0x4000, [](uint8_t b) { return b == 0xFF; }));

    PrintCapture get;
    command({"-eget", "autoload", "out.bin", "-did", "5d07", "-aid", "x"});
    // The blank chip of adapter 0 has no signature. This message therefore shows that the adapter
    // was found and read, despite the unreadable "x".
    EXPECT_EQ(get.text, "No autoload data.\n") << "adapter 0, the default";
}

}  // namespace
