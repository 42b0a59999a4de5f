// The program's own file in the UEFI shell, what a name is, and where the
// files of a flash are kept: the firmware's FAT driver behind
// EFI_FILE_PROTOCOL. A running program's file may be written in place (the
// firmware runs a copy in memory); the rest is own_file_fat.cpp's.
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

// The folder of KSFLASH.EFI itself: a stick run against another volume
// keeps the files of a flash with the program.
const char* state_folder(size_t* length) {
    const char* path = own_file_path(nullptr);
    size_t n = strlen(path);
    while (n > 0 && path[n - 1] != '\\' && path[n - 1] != ':') --n;
    *length = n;
    return path;
}
