// KSFLASH.EFI's view of the firmware: gnu-efi's definitions of the tables
// and protocols, the image's handles, the shell's files and keys.
#pragma once

// gnu-efi's headers define the fixed-width types themselves unless the C
// library's come first.
#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <efi.h>
#include <efishell.h>
}

// Set by the start-up code before anything else runs.
extern EFI_HANDLE g_EfiImage;
extern EFI_SYSTEM_TABLE* g_EfiSystem;
extern EFI_BOOT_SERVICES* g_EfiBoot;
// The shell that started the program (its files, folders and variables).
extern EFI_SHELL_PROTOCOL* g_EfiShell;

// A protocol of a handle, or null.
void* efi_protocol(EFI_HANDLE handle, EFI_GUID guid);
template <typename Protocol>
Protocol* efi_protocol(EFI_HANDLE handle, EFI_GUID guid) {
    return static_cast<Protocol*>(efi_protocol(handle, guid));
}

// A text for the firmware, which takes UTF-16 without const.
inline CHAR16* efi_text(const char16_t* text) { return reinterpret_cast<CHAR16*>(const_cast<char16_t*>(text)); }

// Opens a file by its name as the shell resolves it (the current folder,
// "FS0:" and "\" prefixes, "/" as "\"). mode is EFI_FILE_MODE_*. Null when
// the name does not fit or the file cannot be opened (why in status). The
// handle is the shell's: closed and deleted through g_EfiShell.
EFI_FILE_PROTOCOL* efi_open_file(const char* name, uint64_t mode, EFI_STATUS* status = nullptr);

// The volume and a hash of the full name that name stands for in the
// shell's current folder, so that two names of one file give one key.
void efi_name_key(const char* name, uint32_t* volume, uint32_t* key);

// The file's information (size, attributes); false when it cannot be read.
bool efi_file_info(EFI_FILE_PROTOCOL* file, EFI_FILE_INFO* info, UINTN size);

extern "C" {

// One key from the console: its character, 0 for a key without one, -1
// when no key comes (the end of a redirected input, or the wait's bound).
int efi_read_key();

// True when the shell feeds the console's keys from a file ("< keys.txt").
bool efi_input_is_file();

}
