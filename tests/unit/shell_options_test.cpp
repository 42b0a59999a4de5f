// The option finder and value reader, the letter rule and the start-up
// helpers of the shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/options.h"
#include "image/image_file.h"
#include "print_capture.h"
#include "shell/options.h"
#include "shell/startup.h"

namespace {

// A mutable argument vector with its terminating null entry.
struct Args {
    // The strings here own the characters that ptrs points into. A copied Args would still point
    // at the original's strings.
    std::vector<std::string> text;
    std::vector<char*> ptrs;
    explicit Args(std::vector<std::string> words) : text(std::move(words)) {
        // The loop takes each word by reference, because a pointer into a temporary copy would
        // dangle as soon as the loop moved on.
        for (auto& w : text) ptrs.push_back(w.data());
        // The null entry is in ptrs only, so argc() does not count it. A search with count 0 needs
        // it to stop.
        ptrs.push_back(nullptr);
    }
    // This is the starting count. Removing arguments shifts ptrs and leaves text alone, so a test
    // that removes words must keep its own argc.
    int argc() const { return static_cast<int>(text.size()); }
    char** argv() { return ptrs.data(); }
    // Reads ptrs rather than text, because the shifted pointers show what is left after a removal.
    // The count must stop short of the null entry, since a string cannot be built from it.
    std::vector<std::string> now(int argc) const {
        std::vector<std::string> v;
        for (int i = 0; i < argc; ++i) v.push_back(ptrs[i]);
        return v;
    }
};

// Values are read as "%d" and "%lX" read them; digits that would overflow
// 32 bits end the number instead of wrapping it.
TEST(OptionValues, ReadAsTheScanningFunctionsReadThem) {
    // Decimal 2147483648 stops after 214748364, because the last 8 would pass 0x7FFFFFFF. Hex
    // 1FFFFFFFF likewise keeps its first eight digits, 0x1FFFFFFF. A minus sign in hex negates the
    // bits, so -5 gives 0xFFFFFFFB. An option standing last without a value counts as unreadable;
    // absent is reserved for an option that is not in the list.
    struct Case {
        std::vector<std::string> words;  // argv[1..]
        bool hex;
        OptionValue found;
        uint32_t value;  // the bits of the value read; 77 is the default
    } cases[] = {
        {{"-v", "12"}, false, VALUE_READ, 12},
        {{"-v", " \t12"}, false, VALUE_READ, 12},
        {{"-v", "1x"}, false, VALUE_READ, 1},
        {{"-v", "+7"}, false, VALUE_READ, 7},
        {{"-v", "-1"}, false, VALUE_READ, 0xFFFFFFFFu},
        {{"-v", "2147483647"}, false, VALUE_READ, 0x7FFFFFFFu},
        {{"-v", "2147483648"}, false, VALUE_READ, 214748364},
        {{"-v", "-2147483648"}, false, VALUE_READ, 0x80000000u},
        {{"-v", "0x10"}, false, VALUE_READ, 0},
        {{"-v", "8000h"}, true, VALUE_READ, 0x8000},
        {{"-v", "0x8000"}, true, VALUE_READ, 0x8000},
        {{"-v", "0X1f"}, true, VALUE_READ, 0x1F},
        {{"-v", "0xg"}, true, VALUE_READ, 0},
        {{"-v", "FFFFFFFF"}, true, VALUE_READ, 0xFFFFFFFFu},
        {{"-v", "1FFFFFFFF"}, true, VALUE_READ, 0x1FFFFFFF},
        {{"-v", "-5"}, true, VALUE_READ, 0xFFFFFFFBu},
        {{"-v", "zz"}, true, VALUE_UNREADABLE, 77},
        {{"-v", "-y"}, false, VALUE_UNREADABLE, 77},
        {{"-v", ""}, true, VALUE_UNREADABLE, 77},
        {{"-v", "+"}, false, VALUE_UNREADABLE, 77},
        {{"x", "-v"}, true, VALUE_UNREADABLE, 77},
        {{"-w", "5"}, false, VALUE_ABSENT, 77},
    };
    for (auto& c : cases) {
        std::vector<std::string> all{"ksflash"};
        all.insert(all.end(), c.words.begin(), c.words.end());
        Args a(all);
        const std::string name = c.words.back();
        // Both outputs start at 77, so a reader that writes to its output without having read a
        // number is caught.
        uint32_t value = 77;
        int decimal = 77;
        OptionValue found = c.hex ? read_hex_option(a.argc(), a.argv(), "-v", &value)
                                  : read_decimal_option(a.argc(), a.argv(), "-v", &decimal);
        // The cast compares bits, so a decimal -1 matches 0xFFFFFFFF in the table.
        if (!c.hex) value = (uint32_t)decimal;
        EXPECT_EQ(found, c.found) << name;
        EXPECT_EQ(value, c.value) << name;
    }
}

// Expected indexes count from the list handed over, which starts after the program name: in
// "img.bin -o 512K" the option is at 1, not 2.
TEST(FindOption, MatchesWholeWordsOnlyAndTheFirstOccurrence) {
    struct Case {
        std::vector<std::string> words;  // argv[1..]
        const char* name;
        int expected;
    } cases[] = {
        {{"-off", "10"}, "-o", -1},
        {{"-bkup"}, "-b", -1},
        {{"-B"}, "-b", -1},
        {{"img.bin", "-o", "512K"}, "-o", 1},
        {{"-v", "-x", "-v"}, "-v", 0},
        {{"-x", "-aid", "0", "-aid", "1"}, "-aid", 1},
        {{}, "-h", -1},
    };
    for (auto& c : cases) {
        std::vector<std::string> all{"ksflash"};
        all.insert(all.end(), c.words.begin(), c.words.end());
        Args a(all);
        // With no words the count is 0, which lifts the limit. The search then starts right on the
        // null entry and gives -1.
        EXPECT_EQ(find_option(a.argc() - 1, a.argv() + 1, c.name), c.expected) << c.name << " among " << c.words.size();
    }
}

TEST(FindOption, CountLimitsTheSearchAndZeroMeansTheWholeList) {
    // No program name here, so "-c" has index 2 and lies just outside a count of 2.
    Args a({"-a", "-b", "-c"});
    char** w = a.argv();
    EXPECT_EQ(find_option(2, w, "-c"), -1);
    EXPECT_EQ(find_option(3, w, "-c"), 2);
    EXPECT_EQ(find_option(0, w, "-c"), 2);  // stops at the null entry
}

// The rule has exceptions: "-aid" and "-raw" set nothing although "-a" and "-r" set flags. Case
// matters, as "-V" shows, and a word without a leading dash or slash is ignored.
TEST(LetterRule, SecondCharacterSetsTheFlag) {
    struct Case {
        const char* word;
        uint32_t flags;
    } cases[] = {
        {"-a", MODE_OPT_A},       {"-abc", MODE_OPT_A},     {"-aid", 0},
        {"-b", MODE_OPT_B},       {"-bkup", MODE_OPT_B},    {"-did", MODE_OPT_D},
        {"-eget", MODE_OPT_E},    {"-erase", MODE_OPT_E},   {"-len", MODE_OPT_L},
        {"-m", MODE_OPT_M},       {"-newImg", MODE_OPT_N},  {"-name", MODE_OPT_N},
        {"-r", MODE_OPT_R},       {"-reset", MODE_OPT_R},   {"-raw", 0},
        {"-u", MODE_OPT_U},       {"-v", MODE_VERBOSE},     {"/v", MODE_VERBOSE},
        {"-verbose", MODE_VERBOSE}, {"-w", MODE_OPT_W},     {"-x", MODE_OPT_X},
        {"-y", MODE_ASSUME_YES},  {"/y", MODE_ASSUME_YES},  {"-o", 0},
        {"-off", 0},              {"-cs", 0},               {"-p", 0},
        {"-forcedid", 0},         {"-size", 0},             {"-cli", 0},
        {"-", 0},                 {"-V", 0},                {"v", 0},
    };
    for (auto& c : cases) {
        g_ModeFlags = MODE_SELF_FLASH;  // skips the image-name handling
        Args a({"ksflash", c.word});
        EXPECT_EQ(parse_mode_letters(a.argc(), a.argv()), 0);
        // The preset flag is masked out so that only the bits added by the word are compared.
        EXPECT_EQ(g_ModeFlags & ~MODE_SELF_FLASH, c.flags) << c.word;
    }
}

TEST(LetterRule, ImageNameIsTheFirstArgumentAsGiven) {
    const std::string long_name(64, 'i');
    struct Case {
        std::string first;
        // Null means the name is expected to equal the first argument unchanged.
        const char* name;
        std::string said;
        bool verbose;  // the rule still reads the word's second character
    } cases[] = {
        {"image.bin", "image.bin", "", true},
        // Folders stay: another image.bin in the current folder is not this one.
        {"dir/sub\\image.bin", nullptr, "", true},
        {"/tmp/images/image.bin", nullptr, "", true},  // an absolute path, not the switch "/t"
        {"/var", "", "", true},                        // a switch: the second character counts
        {"-eget", "", "", true},
        {"/v", "", "", true},
        {std::string(63, 'i'), nullptr, "", true},  // the whole word fits
        // Cut to fit it would name another file.
        {long_name, "", "Image name " + long_name + " is longer than 63 characters!!\n", true},
    };
    for (auto& c : cases) {
        g_ModeFlags = 0;
        // Filling the buffer with X exposes stale bytes: a rejected name must leave the whole
        // array zero, not just its first character.
        memset(g_ImageFile.name, 'X', sizeof g_ImageFile.name);
        // The trailing "-v" sets verbose in each row, whatever the first word does, so parsing is
        // seen to go on after a name is rejected.
        Args a({"ksflash", c.first, "-v"});
        PrintCapture out;
        parse_mode_letters(a.argc(), a.argv());
        std::string expected = c.name ? c.name : c.first;
        EXPECT_EQ(std::string(g_ImageFile.name), expected) << c.first;
        if (expected.empty()) {
            for (char ch : g_ImageFile.name) ASSERT_EQ(ch, '\0') << c.first;
        }
        EXPECT_EQ(out.text, c.said) << c.first;
        EXPECT_TRUE(mode_is(MODE_VERBOSE));
    }
    // A path's letters set nothing; the switch "/var" sets verbose.
    for (const char* first : {"/var/images/a.bin", "/var"}) {
        // Clears the verbose flag that an earlier pass may have left set.
        g_ModeFlags = 0;
        Args a({"ksflash", first});
        parse_mode_letters(a.argc(), a.argv());
        // Index 4 is the terminator in "/var" but a slash in the longer path, so verbose is
        // expected for the switch alone.
        EXPECT_EQ(mode_is(MODE_VERBOSE), first[4] == '\0') << first;
    }
}

TEST(LetterRule, SelfFlashKeepsTheImageNameAndSkipsTheUsageCheck) {
    g_ModeFlags = MODE_SELF_FLASH;
    // The name is set beforehand because the parser must leave it alone in this mode. The same
    // one-word line without the flag ends the process with status 2.
    strcpy(g_ImageFile.name, "ksflash");
    Args a({"ksflash"});
    EXPECT_EQ(parse_mode_letters(a.argc(), a.argv()), 0);
    EXPECT_STREQ(g_ImageFile.name, "ksflash");
}

// The word no command reads, by its place in argv (0: every word is read).
TEST(UnreadWord, EveryWordIsAnOptionItsValueALetterOrTheImage) {
    struct Case {
        std::vector<std::string> words;  // argv[1..]
        int unread;
        uint32_t modes = 0;
    } cases[] = {
        {{"img", "-newImg", "-verbose", "/v", "-ai", "-raws", "-y"}, 0},
        {{"-erase", "-off", "-1", "-size", "-y"}, 0},       // a value is the next word, whatever it is
        {{"img", "-newImg", "-b", "-y"}, 0},                // -b without its file stays BIOS mode
        {{"img", "-newImg", "-b", "rom.bin", "-y"}, 0},
        {{"img", "-newImg", "-b", "-off", "8000"}, 0},
        {{"img", "-newImg", "-m", "-offset"}, 4},           // a file of -b and -m is no option
        {{"-eget", "autoload", "a.bin", "-did", "5D07"}, 0},
        {{"-did", "5D07", "-eset", "autoload", "a.bin"}, 5}, // the file is the third word
        {{"-eget", "x.bin", "-did", "5D07"}, 0},            // the command's word, refused by the command
        {{"img", "img2", "-newImg"}, 2},
        {{"-erase", "10000"}, 2},
        {{"img", "-"}, 2},
        {{"img", ""}, 2},
        {{"-o", "64K", "-cli", "-p", "/?", "?", "--sfx"}, 0},
        {{"-newImg", "-y"}, 0, MODE_SELF_FLASH},
        {{"img", "-newImg"}, 1, MODE_SELF_FLASH},           // an armed copy's image is its own file
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"ksflash"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(words[1] + " " + std::to_string(words.size()));
        g_ModeFlags = c.modes;
        Args a(words);
        EXPECT_EQ(unread_word(a.argc(), a.argv()), c.unread);
    }
    g_ModeFlags = 0;
}

TEST(LetterRuleDeathTest, UsageErrorsEndWithStatusTwo) {
    const std::vector<std::vector<std::string>> lines = {
        {"ksflash"},
        {"ksflash", "image.bin", "/?"},
        {"ksflash", "?", "image.bin"},
    };
    for (const auto& line : lines) {
        // The statement runs in a child process, so its exit does not end the test run. The flags
        // are cleared inside it because a leftover MODE_SELF_FLASH would skip the usage check.
        EXPECT_EXIT(
            {
                g_ModeFlags = 0;
                Args a(line);
                parse_mode_letters(a.argc(), a.argv());
            },
            testing::ExitedWithCode(2), "")
            << line.size() << " words";
    }
}

TEST(RemoveArgument, ShiftsTheRestDownWithTheNullEntry) {
    Args a({"ksflash", "-dbg", "img", "-nohw", "-x", "-reset"});
    int argc = a.argc();
    // The words are taken from the middle, the front and the end, and each success lowers argc by
    // one, from 6 to 3. A repeated request finds nothing and returns 0.
    EXPECT_EQ(take_option(&argc, a.argv(), "-nohw"), 1);
    EXPECT_EQ(take_option(&argc, a.argv(), "-dbg"), 1);
    EXPECT_EQ(take_option(&argc, a.argv(), "-reset"), 1);
    EXPECT_EQ(take_option(&argc, a.argv(), "-reset"), 0);
    EXPECT_EQ(argc, 3);
    EXPECT_EQ(a.now(argc), (std::vector<std::string>{"ksflash", "img", "-x"}));
    EXPECT_EQ(a.argv()[argc], nullptr);

    // Index 2 is "-x", so only the null entry has to move down, to argv[2].
    remove_argument(&argc, a.argv(), 2);  // the last word
    EXPECT_EQ(argc, 2);
    EXPECT_EQ(a.argv()[2], nullptr);
    remove_argument(&argc, a.argv(), 5);  // beyond the vector: nothing moves
    EXPECT_EQ(argc, 2);
}

TEST(BaseName, AfterTheLastSeparatorOfEitherKind) {
    EXPECT_STREQ(base_name("ksflash"), "ksflash");
    EXPECT_STREQ(base_name("C:\\DOS\\KSFDBG.EXE"), "KSFDBG.EXE");
    // The two separators may be mixed; whichever comes last decides where the name starts.
    EXPECT_STREQ(base_name("/usr/bin\\odd/ksflash"), "ksflash");
    EXPECT_STREQ(base_name("dir/"), "");
    EXPECT_EQ(base_name(nullptr), nullptr);
}

// The compared length is half the value's length, rounded down. "Win" compares one letter and
// matches; "Linux" compares two, "li" against "wi", and fails. "L" compares none, so it matches
// anything.
TEST(EnvMatches, ComparesTheFirstHalfOfTheLowerCasedValue) {
    struct Case {
        const char* value;
        int expected;
    } cases[] = {
        {"Windows_NT", 0},
        {"WINDOWS", 0},
        {"Win", 0},
        {"", 0},
        {"L", 0},
        {"Linux", -1},
        {"windowsXXXXXXX", 0},   // n/2 = 7: all of "windows"
        {"windowsXXXXXXXX", 0},  // n/2 = 7 still
        {"windowsXXXXXXXXX", -1},  // n/2 = 8 runs past "windows"
    };
    for (auto& c : cases) {
        setenv("KS_TEST_OS", c.value, 1);
        EXPECT_EQ(env_matches("KS_TEST_OS", "windows"), c.expected) << '"' << c.value << '"';
    }
    // A variable that is not set gives -1.
    unsetenv("KS_TEST_OS");
    EXPECT_EQ(env_matches("KS_TEST_OS", "windows"), -1);

    // Over 128 characters never matches, even when its first half would.
    const std::string long_value(129, 'w');
    setenv("KS_TEST_OS", long_value.c_str(), 1);
    // Value and pattern are the same 129 characters, so length alone causes the refusal.
    EXPECT_EQ(env_matches("KS_TEST_OS", long_value.c_str()), -1);
    // Dropping one character leaves 128, the longest accepted value, whose first 64 characters
    // match.
    setenv("KS_TEST_OS", long_value.substr(1).c_str(), 1);
    EXPECT_EQ(env_matches("KS_TEST_OS", long_value.c_str()), 0);
    unsetenv("KS_TEST_OS");
}

// Kinds 's' and 'S' take lower-case and capital letters, and 'I' takes both; other characters are
// skipped. Kinds 'c', 'C' and 'i' look at the first character only, so "Ab" gives nothing for 'c'.
// Bits are added to the initial mask, an unknown kind returns it unchanged, and null text gives 0
// even when the initial mask is not.
TEST(LettersToMask, EachKindTakesItsLetters) {
    struct Case {
        uint32_t initial;
        char kind;
        const char* text;
        uint32_t expected;
    } cases[] = {
        {0, 's', "aB z", 1u << 0 | 1u << 25},
        {0, 'S', "aB Z", 1u << 1 | 1u << 25},
        {0, 'I', "aB9", 1u << 0 | 1u << 1},
        {0, 'c', "ab", 1u << 0},
        {0, 'c', "Ab", 0},
        {0, 'C', "Ab", 1u << 0},
        {0, 'i', "Db", 1u << 3},
        {0, 'i', "9b", 0},
        {0x80000000u, 's', "b", 0x80000002u},
        {0x1234u, 'q', "abc", 0x1234u},
        {0x1234u, 's', nullptr, 0},
        {0, 's', "", 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(letters_to_mask(c.initial, c.kind, c.text), c.expected)
            << c.kind << " \"" << (c.text ? c.text : "(null)") << '"';
    }
    // The single-letter form follows the same case rule: 'f' is bit 5, and a letter of the wrong
    // case adds nothing.
    EXPECT_EQ(letter_to_mask(0, 's', 'f'), 1u << 5);
    EXPECT_EQ(letter_to_mask(0, 's', 'F'), 0u);
    EXPECT_EQ(letter_to_mask(1, 'S', 'F'), 1u | 1u << 5);
}

// The suffix multiplies by 1024 or 1024 * 1024, so 512K is 524288. The base follows the prefix: 0x
// is hex and a leading 0 is octal, so 010 is 8. The limit applies to the product, which makes
// 2097151K the last K size accepted.
TEST(OutputSize, SuffixesAndAutomaticBaseBelowTwoGigabytes) {
    struct Case {
        const char* value;
        bool fits;
        uint32_t size;
        const char* kept;
    } cases[] = {
        {"512K", true, 524288, "512K"},
        {"512k", true, 524288, "512K"},
        {"2m", true, 2097152, "2M"},
        {"0x80000", true, 524288, "0X80000"},
        {"010", true, 8, "010"},
        {"4096", true, 4096, "4096"},
        {"", true, 0, ""},
        // The last sizes a DOS file position holds, and the first beyond.
        {"2047M", true, 0x7FF00000, "2047M"},
        {"2048M", false, 0, "2048M"},
        {"2097151K", true, 0x7FFFFC00, "2097151K"},
        {"2097152K", false, 0, "2097152K"},
        {"0x7FFFFFFF", true, 0x7FFFFFFF, "0X7FFFFFFF"},
        {"0x80000000", false, 0, "0X80000000"},
        {"4096M", false, 0, "4096M"},             // would wrap to 0 in 32 bits
        {"5000000000", false, 0, "5000000000"},  // beyond 32 bits
    };
    for (auto& c : cases) {
        // Starts at 1 so that the 0 stored for a refused value can be told from an output left
        // untouched.
        uint32_t size = 1;
        EXPECT_EQ(parse_output_size(c.value, &size), c.fits) << c.value;
        EXPECT_EQ(size, c.size) << c.value;
        // The upper-cased text stays in the shared scratch buffer, for refused values too.
        EXPECT_STREQ(g_ScratchText, c.kept) << c.value;
    }
    // A value longer than the scratch buffer is cut, not copied past it.
    std::string huge(1000, '1');
    uint32_t size = 0;
    EXPECT_FALSE(parse_output_size(huge.c_str(), &size));
    // The cut text fills the buffer except for its last byte, which holds the terminator.
    EXPECT_EQ(strlen(g_ScratchText), sizeof g_ScratchText - 1);
}

}  // namespace
