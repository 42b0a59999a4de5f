// The option finder and the letter rule.
#include "shell/options.h"

#include <cstring>

#include "image/image_file.h"
#include "shell/globals.h"
#include "shell/help.h"

int find_option(int count, char** words, const char* name) {
    if (count == 0) count = 255;
    for (int i = 0; i < count && words[i] != nullptr; ++i) {
        if (strcmp(words[i], name) == 0) return i;
    }
    return -1;
}

namespace {

// The flag an option word sets by its second character; 0 for none.
uint32_t letter_flag(const char* word) {
    switch (word[1]) {
    case 'a': return word[2] == 'i' ? 0 : MODE_OPT_A;  // "-aid" names an adapter
    case 'b': return MODE_OPT_B;
    case 'd': return MODE_OPT_D;
    case 'e': return MODE_OPT_E;
    case 'l': return MODE_OPT_L;
    case 'm': return MODE_OPT_M;
    case 'n': return MODE_OPT_N;
    case 'r': return word[2] == 'a' ? 0 : MODE_OPT_R;  // "-raw" is a file kind
    case 'u': return MODE_OPT_U;
    case 'v': return MODE_VERBOSE;
    case 'w': return MODE_OPT_W;
    case 'x': return MODE_OPT_X;
    case 'y': return MODE_ASSUME_YES;
    default: return 0;
    }
}

}  // namespace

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
        const char* first = argv[1];
        memset(g_ImageFile.name, 0, sizeof g_ImageFile.name);
        if (strlen(first) < sizeof g_ImageFile.name && first[0] != '-' && first[0] != '/') {
            strcpy(g_ImageFile.name, base_name(first));  // the image is opened from the current directory
        }
    }
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] == '-' || word[0] == '/') mode_set(letter_flag(word));
    }
    return 0;
}
