// The letter rule and the options of main.
#include "shell/options.h"

#include <cstdlib>
#include <cstring>

#include "base/globals.h"
#include "base/options.h"
#include "base/output.h"
#include "image/image_file.h"
#include "platform/own_file.h"
#include "shell/help.h"
#include "shell/startup.h"

namespace {

// The flag an option word sets by its second character; 0 for none.
uint32_t letter_flag(const char* word) {
    switch (word[1]) {
    case 'a': return word[2] == 'i' ? 0u : uint32_t{MODE_OPT_A};  // "-aid" names an adapter
    case 'b': return MODE_OPT_B;
    case 'd': return MODE_OPT_D;
    case 'e': return MODE_OPT_E;
    case 'l': return MODE_OPT_L;
    case 'm': return MODE_OPT_M;
    case 'n': return MODE_OPT_N;
    case 'r': return word[2] == 'a' ? 0u : uint32_t{MODE_OPT_R};  // "-raw" is a file kind
    case 'u': return MODE_OPT_U;
    case 'v': return MODE_VERBOSE;
    case 'w': return MODE_OPT_W;
    case 'x': return MODE_OPT_X;
    case 'y': return MODE_ASSUME_YES;
    default: return 0;
    }
}

// The first word names the image unless it is an option or a switch.
bool names_image(const char* word) { return word[0] != '-' && (word[0] != '/' || is_absolute_path(word)); }

// What an option word reads after it: nothing, the next word (a value, or
// the autoload commands' word; their file is the third argument), or the
// next word unless it is an option (the file of "-b" and "-m").
enum NextWord : uint8_t { NEXT_NONE, NEXT_VALUE, NEXT_FILE };

struct OptionWord {
    const char* name;
    uint8_t next;
};

// The option words that a command reads and that the letter rule would not
// read by their second character, with every option that takes a value.
// Main has taken the help and version words, and the first "-dbg",
// "-nohw", "-reset" and "--sfx", by now.
constexpr OptionWord kOptionWords[] = {
    {"-o", NEXT_VALUE},    {"-forcedid", NEXT_VALUE}, {"-off", NEXT_VALUE},  {"-cs", NEXT_VALUE},
    {"-aid", NEXT_VALUE},  {"-did", NEXT_VALUE},      {"-name", NEXT_VALUE}, {"-len", NEXT_VALUE},
    {"-size", NEXT_VALUE}, {"-eget", NEXT_VALUE},     {"-eset", NEXT_VALUE}, {"-b", NEXT_FILE},
    {"-m", NEXT_FILE},     {"-p", NEXT_NONE},         {"-cli", NEXT_NONE},   {"--sfx", NEXT_NONE},
    {"/?", NEXT_NONE},     {"?", NEXT_NONE},
};

const OptionWord* option_word_of(const char* word) {
    for (const OptionWord& option : kOptionWords) {
        if (strcmp(option.name, word) == 0) return &option;
    }
    return nullptr;
}

bool letter_rule_reads(const char* word) {
    return (word[0] == '-' || word[0] == '/') && word[1] != '\0' && strchr("abdelmnruvwxy", word[1]) != nullptr;
}

}  // namespace

int unread_word(int argc, char** argv) {
    const bool autoload = has_argument(argc, argv, "-eget") || has_argument(argc, argv, "-eset");
    uint8_t next = NEXT_NONE;  // what the word before reads after it
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const OptionWord* option = option_word_of(word);
        const bool read = (i == 1 && !mode_is(MODE_SELF_FLASH) && names_image(word)) || option != nullptr ||
                          letter_rule_reads(word) || (i == 3 && autoload) || next == NEXT_VALUE ||
                          (next == NEXT_FILE && word[0] != '-');
        if (!read) return i;
        next = option != nullptr ? option->next : (uint8_t)NEXT_NONE;
    }
    return 0;
}

int parse_mode_letters(int argc, char** argv) {
    if (!mode_is(MODE_SELF_FLASH)) {
        if (argc < 2) {
            show_usage();
            exit_program(2);
        }
        if (find_option(argc - 1, argv + 1, "/?") >= 0 || find_option(argc - 1, argv + 1, "?") >= 0) {
            show_usage();
            exit_program(2);
        }
        // The image is opened by its name as given, folders and all; a name
        // the field cannot hold is refused rather than cut to another one.
        memset(g_ImageFile.name, 0, sizeof g_ImageFile.name);
        if (names_image(argv[1])) {
            if (strlen(argv[1]) < sizeof g_ImageFile.name)
                strcpy(g_ImageFile.name, argv[1]);
            else
                print("Image name %s is longer than %d characters!!\n", argv[1], (int)sizeof g_ImageFile.name - 1);
        }
    }
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (i == 1 && names_image(word)) continue;
        if (word[0] == '-' || word[0] == '/') mode_set(letter_flag(word));
    }
    return 0;
}

int take_option(int* argc, char** argv, const char* name) {
    int i = find_option(*argc - 1, argv + 1, name);
    if (i < 0) return 0;
    remove_argument(argc, argv, i + 1);
    return 1;
}

// A value longer than g_ScratchText is cut to fit. The device file stays
// below 2 GiB: a DOS file position is a signed 32-bit number.
bool parse_output_size(const char* value, uint32_t* size) {
    size_t n = 0;
    for (; n < sizeof g_ScratchText - 1 && value[n] != '\0'; ++n) {
        char c = value[n];
        g_ScratchText[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    g_ScratchText[n] = '\0';
    *size = 0;
    if (n == 0) return true;
    char last = g_ScratchText[n - 1];
    unsigned long unit = last == 'K' ? 1024u : last == 'M' ? 1048576u : 1u;
    if (unit != 1) g_ScratchText[n - 1] = '\0';  // the number alone, read in decimal
    // strtoul saturates where long is 32 bits and goes on where it is 64:
    // both are beyond the limit.
    unsigned long units = strtoul(g_ScratchText, nullptr, unit != 1 ? 10 : 0);
    g_ScratchText[n - 1] = last;
    if (units > OUTPUT_SIZE_LIMIT / unit) return false;
    *size = static_cast<uint32_t>(units * unit);
    return true;
}
