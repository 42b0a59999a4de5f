// "hba_info.txt": keys looked for in order, each after the value before it.
#include <algorithm>
#include <optional>

#include "image/hba_info.h"
#include "image_fixture.h"

using namespace image_test;

namespace {

class HbaInfo : public ImageTest {
protected:
    std::string run(const std::optional<std::string>& content, bool verbose) {
        std::filesystem::remove("hba_info.txt");
        if (content) write_file("hba_info.txt", text_bytes(*content));
        g_ModeFlags = verbose ? (uint32_t)MODE_VERBOSE : 0u;
        std::fill(g_ImageBuffer, g_ImageBuffer + HBA_INFO_RECORD_SIZE, 0xFF);
        read_hba_info(&adapter_, &flash_, g_ImageBuffer);
        bool record_kept = std::all_of(g_ImageBuffer, g_ImageBuffer + HBA_INFO_RECORD_SIZE,
                                       [](uint8_t b) { return b == 0xFF; });
        EXPECT_TRUE(record_kept) << "the work record lies below the text area";
        return console();
    }
};

TEST_F(HbaInfo, KeysAreFoundOnlyInTheirOrder) {
    const std::string complete = "SERIAL_NUMBER = KS0012345 \r\nMODEL = KS-2400\r\nMAX_PARTITIONS = 4\r\n";
    const std::string recorded = "max partition recorded\n";
    struct Case {
        const char* what;
        std::optional<std::string> content;
        bool verbose;
        std::string text;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, ""},
        {"no file, verbose", std::nullopt, true, "Skip User Defined Hba Info\n"},
        {"complete", complete, false, recorded},
        {"complete, verbose", complete, true, recorded},
        // The serial number runs on into the next line and swallows the model key.
        {"no blank after the serial number",
         "SERIAL_NUMBER = KS0012345\r\nMODEL = KS-2400\r\nMAX_PARTITIONS = 4\r\n", false, ""},
        {"keys out of order", "MODEL = KS-2400\r\nSERIAL_NUMBER = KS0012345 \r\nMAX_PARTITIONS = 4\r\n", false, ""},
        {"no serial number", "MODEL = KS-2400\r\nMAX_PARTITIONS = 4\r\n", false, ""},
        {"no model", "SERIAL_NUMBER = KS0012345 \r\nMAX_PARTITIONS = 4\r\n", false, ""},
        {"no partitions", "SERIAL_NUMBER = KS0012345 \r\nMODEL = KS-2400\r\n", false, ""},
        {"text ends in a value", "SERIAL_NUMBER = KS0012345 \r\nMODEL = KS", false, ""},
        {"empty file", "", false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.content, c.verbose), c.text) << c.what;
}

// The text area holds 15 KB less one byte; a longer file is cut there.
TEST_F(HbaInfo, LongFileIsCutToTheTextArea) {
    const std::string complete = "SERIAL_NUMBER = KS0012345 \r\nMODEL = KS-2400\r\nMAX_PARTITIONS = 4\r\n";
    EXPECT_EQ(run(complete + std::string(20000, 'x'), false), "max partition recorded\n");

    // The last key ends right at the end of the area, then one byte past it.
    std::string keys_at_the_edge = "SERIAL_NUMBER = KS0012345 \r\nMODEL = KS-2400\r\nMAX_PARTITIONS";
    keys_at_the_edge.insert(0, 15359 - keys_at_the_edge.size(), ' ');
    EXPECT_EQ(run(keys_at_the_edge, false), "max partition recorded\n");
    EXPECT_EQ(run(" " + keys_at_the_edge, false), "");
}

}  // namespace
