// "-eset autoload FILE" in-process on an emulated chip with faults: every
// failure is reported, none ends with the comparison's success line, and
// the flash beyond the autoload data keeps its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "families/adapter_table.h"
#include "commands/autoload_command.h"
#include "fake_flash.h"
#include "image/image_file.h"
#include "machine_fixture.h"

namespace {

constexpr uint32_t kDataLength = 0x100;
const std::string kPrompt = "Press \"Y\" to start, other to skip..\n";

int console_to_stderr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(stderr, format, args);
    va_end(args);
    return n;
}

class AutoloadFaults : public MachineFixture {
protected:
    void run_set(const std::string& file) {
        args_.set({"-eset", "autoload", file, "-did", "5d07", "-y"});
        autoload_command(args_.argc(), args_.argv());
    }

    ArgumentVector args_;
};

TEST_F(AutoloadFaults, FailedSetIsReportedAndKeepsTheRestOfTheFlash) {
    struct Case {
        const char* name;
        const char* faults;
        const char* file;  // "al.bin" holds the data, "folder" is a folder
        std::string expected;  // the whole console text; a regular expression when the run ends
        bool ends_run;
    } cases[] = {
        {"stuck bits", R"({"stuck_bits": [{"address": "0x10", "mask": 255}]})", "al.bin",
         "Autoload image size = 0x100\n" + kPrompt + "Verifying\nData comparison failed\ndone\n", false},
        {"sector never erases", R"({"erase_fail": [0]})", "al.bin",
         "Autoload image size = 0x100\n" + kPrompt + "Flash write failed (-1)\ndone\n", false},
        // The probe times out, so the adapter has no flash record.
        {"hung controller", R"({"controller_hang": true})", "al.bin", "No related flash info!!\n", false},
        {"missing file", "{}", "none.bin", "^ROM Image none.bin not found\n$", true},
        // A folder is no file to read.
        {"a folder", "{}", "folder", "^folder is not a regular file!!\n$", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        // Each case is a run of its own: the journal and the record an erase
        // failure leaves are the next run's, not this one's.
        std::filesystem::remove("KS020000.JNL");
        std::filesystem::remove("KS020000.PLN");
        g_ImageFile = ImageFile{};
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
        g_AdapterCount = 0;

        // Old contents without 0xFF, so that every write needs an erase.
        std::vector<uint8_t> contents(0x100000);
        for (size_t i = 0; i < contents.size(); ++i) contents[i] = (uint8_t)(0x20 + i % 0xC0);
        std::ofstream("chip.bin", std::ios::binary).write((const char*)contents.data(), (std::streamsize)contents.size());
        // Bytes the old contents cannot take without an erase: the
        // signature's, then the end word.
        std::vector<uint8_t> data(kDataLength, 0xA5);
        std::fill(data.end() - 4, data.end(), 0xFF);
        std::ofstream("al.bin", std::ios::binary).write((const char*)data.data(), (std::streamsize)data.size());
        std::filesystem::create_directory("folder");

        load(std::string(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "chip.bin"},)") +
             R"( "faults": )" + c.faults + "}]}");

        if (c.ends_run) {
            EXPECT_EXIT((set_output_hook(3, reinterpret_cast<OutputHook>(&console_to_stderr)), run_set(c.file)),
                        ::testing::ExitedWithCode(1), c.expected);
        } else {
            PrintCapture out;
            run_set(c.file);
            EXPECT_EQ(out.text, c.expected);
        }
        std::span<uint8_t> now = chip();
        ASSERT_EQ(now.size(), contents.size());
        auto [first, ignored] = std::mismatch(now.begin() + kDataLength, now.end(), contents.begin() + kDataLength);
        EXPECT_EQ(first, now.end()) << "the flash beyond the autoload data changed at " << (first - now.begin());
        // A hung controller counts the driver's commands as protocol errors.
        if (std::string(c.name) != "hung controller") {
            EXPECT_EQ(stats().protocol_errors, 0u);
        }
    }
}

}  // namespace
