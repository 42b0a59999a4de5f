// The program's own file and the files it keeps, in the UEFI shell: the
// firmware's FAT driver behind EFI_FILE_PROTOCOL. A running program's file
// may be written in place (the firmware runs a copy in memory), and FAT has
// no links.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/own_file.h"
#include "uefi/efi.h"

// The shell names the file the program was loaded from; argv[0] is the
// word typed, found through the shell's path.
int own_file_path(const char* argv0, char* path, size_t size) {
    if (path == nullptr || size == 0) return -1;
    auto* image = static_cast<EFI_LOADED_IMAGE*>(efi_protocol(g_EfiImage, EFI_LOADED_IMAGE_PROTOCOL_GUID));
    auto* volume = image != nullptr ? static_cast<EFI_DEVICE_PATH*>(efi_protocol(image->DeviceHandle, EFI_DEVICE_PATH_PROTOCOL_GUID)) : nullptr;
    const CHAR16* map = volume != nullptr ? g_EfiShell->GetMapFromDevicePath(&volume) : nullptr;
    const EFI_DEVICE_PATH* node = image != nullptr ? image->FilePath : nullptr;
    // "FS0:" then the file path node's text ("\work\KSFLASH.EFI").
    if (map != nullptr && node != nullptr && DevicePathType(node) == MEDIA_DEVICE_PATH &&
        DevicePathSubType(node) == MEDIA_FILEPATH_DP) {
        size_t n = 0;
        for (size_t i = 0; map[i] != 0 && map[i] != ';' && n + 1 < size; ++i) path[n++] = static_cast<char>(map[i]);
        const CHAR16* file = reinterpret_cast<const FILEPATH_DEVICE_PATH*>(node)->PathName;
        for (size_t i = 0; file[i] != 0 && n + 1 < size; ++i) path[n++] = file[i] < 0x80 ? static_cast<char>(file[i]) : '?';
        path[n] = 0;
        if (n + 1 < size) return 0;
    }
    if (argv0 == nullptr) return -1;
    const size_t length = strlen(argv0);
    if (length == 0 || length >= size) return -1;
    memcpy(path, argv0, length + 1);
    return 0;
}

int replace_file_bytes(const char* path, uint32_t offset, const void* data, uint32_t count) {
    FILE* file = fopen(path, "r+b");
    if (file == nullptr) return -1;
    bool inside = fseek(file, 0, SEEK_END) == 0 && uint32_t(ftell(file)) >= offset + count && offset + count >= offset;
    bool written = inside && fseek(file, long(offset), SEEK_SET) == 0 && fwrite(data, 1, count, file) == count;
    return (fclose(file) == 0 && written) ? 0 : -1;
}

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
