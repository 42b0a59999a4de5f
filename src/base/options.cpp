#include "base/options.h"

#include <cstring>

int find_option(int count, char** words, const char* name) {
    if (count == 0) count = 255;
    for (int i = 0; i < count && words[i] != nullptr; ++i) {
        if (strcmp(words[i], name) == 0) return i;
    }
    return -1;
}
