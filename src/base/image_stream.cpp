#include "base/image_stream.h"

#include <cstring>

#include "base/globals.h"
#include "base/output.h"

uint32_t self_flash_base;

namespace {

const char* s_OwnName;    // base name of argv[0]: the name main gives the image
const char* s_OwnPath;    // the program's own file, resolved; null or empty when unknown
StreamIdentityFn s_Identity;

// The file that carries the image, once opened; only its streams are
// shifted by self_flash_base.
FileIdentity s_OwnImage;
bool s_OwnImageKnown;

bool is_own_image(FILE* stream) {
    FileIdentity id;
    return s_OwnImageKnown && s_Identity(stream, &id) == 0 && id.device == s_OwnImage.device &&
           id.inode == s_OwnImage.inode;
}

}  // namespace

void set_own_file(const char* name, const char* path, StreamIdentityFn identity) {
    s_OwnName = name;
    s_OwnPath = path;
    s_Identity = identity;
    s_OwnImageKnown = false;
}

const char* own_path() { return s_OwnPath != nullptr ? s_OwnPath : ""; }

FILE* open_image_stream(const char* name, const char* mode) {
    const FileKind kind = file_kind(name);
    if (kind == FILE_OTHER || (kind == FILE_TOO_LARGE && mode[0] == 'r')) {
        print(kind == FILE_OTHER ? "%s is not a regular file!!\n" : "%s is too large!!\n", name);
        exit_program(1);
    }
    FILE* stream = fopen(name, mode);
    if (!mode_is(MODE_SELF_FLASH) || s_Identity == nullptr) return stream;
    bool own_name = s_OwnName != nullptr && strcmp(name, s_OwnName) == 0;
    // The armed copy names its image by its own base name, which the current
    // folder holds only when the copy was started from there; for reading,
    // fall back to the program's resolved file.
    if (stream == nullptr && own_name && mode[0] == 'r' && strchr(mode, '+') == nullptr && s_OwnPath != nullptr &&
        s_OwnPath[0] != 0) {
        stream = fopen(s_OwnPath, mode);
    }
    if (stream == nullptr) return stream;
    // Other files (hba_info.txt, read-out and backup files) are plain files
    // even in an armed copy: shifting them would read past their end and
    // write them with a hole in front.
    if (own_name && !s_OwnImageKnown) s_OwnImageKnown = s_Identity(stream, &s_OwnImage) == 0;
    if (is_own_image(stream)) fseek(stream, long(self_flash_base), SEEK_SET);
    return stream;
}

int seek_image_stream(FILE* stream, long offset, int origin) {
    // Files stay below 2 GiB: a start beyond lies past the end of every one,
    // whether long holds it (Linux) or it wrapped negative (DOS).
    if (origin == SEEK_SET && (offset < 0 || (unsigned long)offset > 0x7FFFFFFFu)) return -1;
    if (mode_is(MODE_SELF_FLASH) && origin == SEEK_SET && is_own_image(stream))
        return fseek(stream, offset + long(self_flash_base), SEEK_SET);
    return fseek(stream, offset, origin);
}

long tell_image_stream(FILE* stream) {
    long position = ftell(stream);
    if (position >= 0 && mode_is(MODE_SELF_FLASH) && is_own_image(stream)) return position - long(self_flash_base);
    return position;
}
