// The program's own file and the files it keeps, in the UEFI shell: the
// firmware's FAT driver behind EFI_FILE_PROTOCOL. A running program's file
// may be written in place (the firmware runs a copy in memory), and FAT has
// no links.
#include <cstdio>
#include <cstring>

#include "platform/own_file.h"
#include "uefi/efi.h"

// The shell's name of the volume the program was loaded from ("FS0:"),
// then its file path nodes ("\work", "KSFLASH.EFI"); argv[0] is only the
// word typed, found through the shell's path.
const char* own_file_path(const char* argv0) {
    static char path[260];
    constexpr size_t size = sizeof path;
    auto* image = efi_protocol<EFI_LOADED_IMAGE>(g_EfiImage, EFI_LOADED_IMAGE_PROTOCOL_GUID);
    auto* volume = image != nullptr ? efi_protocol<EFI_DEVICE_PATH>(image->DeviceHandle, EFI_DEVICE_PATH_PROTOCOL_GUID)
                                    : nullptr;
    const CHAR16* map = volume != nullptr ? g_EfiShell->GetMapFromDevicePath(&volume) : nullptr;
    size_t n = 0;
    auto append = [&](CHAR16 c) {
        if (n + 1 < size) path[n++] = c < 0x80 ? static_cast<char>(c) : '?';
    };
    for (size_t i = 0; map != nullptr && map[i] != 0 && map[i] != ';'; ++i) append(map[i]);  // the first of its names
    bool file = false;
    for (const EFI_DEVICE_PATH* node = image != nullptr ? image->FilePath : nullptr;
         map != nullptr && node != nullptr && DevicePathType(node) == MEDIA_DEVICE_PATH &&
         DevicePathSubType(node) == MEDIA_FILEPATH_DP;
         node = NextDevicePathNode(node)) {
        const CHAR16* part = reinterpret_cast<const FILEPATH_DEVICE_PATH*>(node)->PathName;
        if (part[0] != '\\' && (n == 0 || path[n - 1] != '\\')) append('\\');
        for (size_t i = 0; part[i] != 0; ++i) append(part[i]);
        file = true;
    }
    path[n] = 0;
    if (file && n + 1 < size) return path;
    const size_t length = argv0 != nullptr ? strlen(argv0) : 0;
    if (length >= size) return "";
    memcpy(path, argv0 != nullptr ? argv0 : "", length + 1);
    return path;
}

int replace_file_bytes(const char* path, uint32_t offset, const void* data, uint32_t count) {
    FILE* file = fopen(path, "r+b");
    if (file == nullptr) return -1;
    bool inside = fseek(file, 0, SEEK_END) == 0 && uint32_t(ftell(file)) >= offset + count && offset + count >= offset;
    bool written = inside && fseek(file, long(offset), SEEK_SET) == 0 && fwrite(data, 1, count, file) == count;
    return (fclose(file) == 0 && written) ? 0 : -1;
}

// FAT has no links: the report's file is written under its name.
FILE* open_replacement(const char* name) { return fopen(name, "wb"); }

int close_replacement(FILE* file, const char*) { return fclose(file) == 0 ? 0 : -1; }

int stream_identity(FILE* stream, FileIdentity* identity) {
    uint32_t volume, key;
    if (efi_stream_key(stream, &volume, &key) != 0) return -1;
    identity->device = volume;
    identity->inode = key;
    return 0;
}

// The commit is the FAT driver's Flush (data, then folder entry, then the
// disk's cache); the program closes the file after it.
int commit_file(FILE* stream, const char*) { return efi_stream_commit(stream); }

// Delete puts the folder entry's removal on the disk before it returns.
int remove_committed(const char* path) { return remove(path) == 0 ? 0 : -1; }

// A folder opens as a file does and says so in its information; a name the
// shell gives to no file on a disk (NUL) has no information at all.
FileKind file_kind(const char* name) {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_FILE_PROTOCOL* file = efi_open_file(name, EFI_FILE_MODE_READ, &status);
    if (file == nullptr) return status == EFI_NOT_FOUND ? FILE_ABSENT : FILE_OTHER;
    alignas(8) uint8_t room[sizeof(EFI_FILE_INFO) + 512];
    EFI_FILE_INFO* info = reinterpret_cast<EFI_FILE_INFO*>(room);
    const bool known = efi_file_info(file, info, sizeof room);
    g_EfiShell->CloseFile(file);
    if (!known || (info->Attribute & EFI_FILE_DIRECTORY)) return FILE_OTHER;
    return info->FileSize > 0x7FFFFFFF ? FILE_TOO_LARGE : FILE_REGULAR;
}

// "/" begins switches, as on DOS; the shell's paths use "\".
bool is_absolute_path(const char*) { return false; }

// FAT has no links: the program's own names are plain files.
FileKind own_file_kind(const char* name) { return file_kind(name); }
FILE* create_own_file(const char* name, const char* mode) { return fopen(name, mode); }
FILE* rewrite_own_file(const char* name) { return fopen(name, "wb"); }
FILE* open_own_file(const char* name, bool append) { return fopen(name, append ? "ab" : "rb"); }

// The folder of KSFLASH.EFI itself: a stick run against another volume
// keeps the files of a flash with the program.
const char* state_folder(size_t* length) {
    const char* path = own_file_path(nullptr);
    size_t n = strlen(path);
    while (n > 0 && path[n - 1] != '\\' && path[n - 1] != ':') --n;
    *length = n;
    return path;
}
