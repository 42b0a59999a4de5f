// KSRT.EFI: KSFLASH.EFI's C library and own-file helpers on the firmware's
// FAT driver, in the guest of make check-uefi: the stream shapes the
// program uses (the -o device file's "w+b" with writes, seeks and reads in
// turn, the plan's "ab", the journal's "wb" over an older one, reads by
// byte and by block past a buffer), what a name is before it is opened,
// the commit and removal of a kept file, and the program's own file. One line per check, then
// "runtime: N passed, M failed". Run in a folder of its own that holds
// a folder FOLDER.
#include <cstdio>
#include <cstring>

#include "platform/own_file.h"

namespace {

int s_Passed, s_Failed;

void check(bool good, const char* what) {
    ++(good ? s_Passed : s_Failed);
    printf("runtime: %s %s\n", what, good ? "ok" : "FAILED");
}

// Bytes that tell every position apart.
uint8_t pattern(uint32_t at) { return uint8_t(at * 7 + (at >> 8)); }

bool holds(const char* name, const uint8_t* bytes, uint32_t count) {
    FILE* file = fopen(name, "rb");
    if (file == nullptr) return false;
    static uint8_t read[20000];
    const bool same = fread(read, 1, sizeof read, file) == count && memcmp(read, bytes, count) == 0;
    return fclose(file) == 0 && same;
}

}  // namespace

int main(int, char** argv) {
    static uint8_t bytes[12000], expected[12000];
    for (uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = pattern(i);

    // "w+b": written whole, then patched and read back in turn, across the
    // stream's buffer.
    FILE* file = fopen("DEVICE.BIN", "w+b");
    bool good = file != nullptr && fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes;
    memcpy(expected, bytes, sizeof bytes);
    // Three bytes at each place (one at the last byte), then five read
    // from two before it.
    constexpr uint32_t PLACES[] = {5000, 4095, 11999, 2};
    for (uint32_t at : PLACES) {
        const uint8_t piece[3] = {0xA5, 0x5A, 0x00};
        const uint32_t n = at == sizeof bytes - 1 ? 1 : 3, from = at - 2, length = at + 3 > sizeof bytes ? 3 : 5;
        good = good && fseek(file, long(at), SEEK_SET) == 0 && fwrite(piece, 1, n, file) == n;
        memcpy(expected + at, piece, n);
        uint8_t back[5];
        good = good && fseek(file, long(from), SEEK_SET) == 0 && fread(back, 1, 5, file) == length &&
               memcmp(back, expected + from, length) == 0;
    }
    good = good && fseek(file, 0, SEEK_END) == 0 && ftell(file) == long(sizeof bytes) && fclose(file) == 0;
    check(good && holds("DEVICE.BIN", expected, sizeof expected), "w+b: writes, seeks and reads in turn");

    // By byte then by block: the position and the bytes stay right.
    file = fopen("DEVICE.BIN", "rb");
    good = file != nullptr;
    for (int i = 0; good && i < 10; ++i) good = fgetc(file) == expected[i];
    uint8_t block[6000];
    good = good && ftell(file) == 10 && fread(block, 1, sizeof block, file) == sizeof block &&
           memcmp(block, expected + 10, sizeof block) == 0 && ftell(file) == 6010;
    good = good && fseek(file, -2, SEEK_END) == 0 && fgetc(file) == expected[11998] && fgetc(file) == expected[11999] &&
           fgetc(file) == EOF && fread(block, 1, 1, file) == 0;
    check(good && fclose(file) == 0, "rb: bytes, blocks, the end");

    // "wb" empties an older, longer file; "ab" adds at its end.
    file = fopen("DEVICE.BIN", "wb");
    good = file != nullptr && fwrite(bytes + 100, 1, 300, file) == 300 && fclose(file) == 0;
    check(good && holds("DEVICE.BIN", bytes + 100, 300), "wb: an older file is emptied first");
    file = fopen("DEVICE.BIN", "ab");
    good = file != nullptr && fputc(0x42, file) == 0x42 && fclose(file) == 0;
    memcpy(expected, bytes + 100, 300);
    expected[300] = 0x42;
    check(good && holds("DEVICE.BIN", expected, 301), "ab: added at the end");

    // What a name is, and the kept file's commit and removal.
    check(file_kind("DEVICE.BIN") == FILE_REGULAR && file_kind("NOFILE.BIN") == FILE_ABSENT &&
              file_kind("FOLDER") == FILE_OTHER && fopen("FOLDER", "rb") == nullptr && fopen("FOLDER", "wb") == nullptr,
          "file kinds: a file, none, a folder (never opened)");
    file = fopen("KEPT.BIN", "wb");
    good = file != nullptr && fwrite(bytes, 1, 700, file) == 700 && commit_file(file, "KEPT.BIN") == 0 && fclose(file) == 0;
    check(good && holds("KEPT.BIN", bytes, 700), "a committed file holds its bytes");
    check(remove_committed("KEPT.BIN") == 0 && file_kind("KEPT.BIN") == FILE_ABSENT && remove_committed("KEPT.BIN") != 0,
          "a removed file is gone, and a second removal fails");

    // Two names of one file are one file to the self-flash check.
    FileIdentity a{}, b{};
    FILE* first = fopen("DEVICE.BIN", "rb");
    FILE* second = fopen(".\\FOLDER\\..\\device.bin", "rb");
    good = first != nullptr && second != nullptr && stream_identity(first, &a) == 0 && stream_identity(second, &b) == 0 &&
           a.device == b.device && a.inode == b.inode && stream_identity(stdout, &a) != 0;
    if (first != nullptr) fclose(first);
    if (second != nullptr) fclose(second);
    check(good, "one file under two names has one identity; the console has none");
    remove("DEVICE.BIN");

    // The program's own file by the shell's name of it, wherever it was
    // started from ("..\\KSRT.EFI").
    const char* own = own_file_path(argv[0]);
    file = own[0] != '\0' ? fopen(own, "rb") : nullptr;
    good = file != nullptr && strchr(own, ':') != nullptr && fgetc(file) == 'M' && fgetc(file) == 'Z';
    if (file != nullptr) fclose(file);
    printf("runtime: own file %s\n", own);
    check(good, "the program's own file is named from its volume");

    printf("runtime: %d passed, %d failed\n", s_Passed, s_Failed);
    return s_Failed == 0 ? 0 : 1;
}
