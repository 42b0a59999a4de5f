// The files a write keeps for one flash: their names and place, opened,
// written to the disk as a whole or not at all, and removed.
#include "flash/kept_files.h"

#include <cstring>

#include "base/output.h"
#include "platform/own_file.h"
#include "platform/pci.h"

namespace {

// The place cannot take files: they go to the current folder.
bool s_InCurrent;

void name(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash, const char* extension,
          bool current) {
    size_t n = 0;
    const char* folder = state_folder(&n);
    if (current || n > KEPT_PATH_SIZE - 16) n = 0;
    // Bus, device, function and chip select, as hexadecimal digits, after
    // a PCI domain that is not 0 (none on DOS, where names stay 8.3).
    const uint32_t place = (uint32_t)adapter->bus << 16 | (uint32_t)(adapter->devfn & 0xF8) << 5 |
                           (uint32_t)(adapter->devfn & 7) << 4 | (flash->chip_select & 0xF);
    const unsigned long domain = adapter->domain;  // no digit for 0
    sprintf(path, "%.*sKS%.0lX%s%06lX.%s", (int)n, folder, domain, domain != 0 ? "-" : "", (unsigned long)place,
            extension);
}

}  // namespace

FlashIdentity identity_of(const AdapterInfo* adapter, const FlashInfo* flash) {
    return {adapter->bus, adapter->devfn, adapter->device_id, flash->flash_id, flash->chip_select, {}};
}

bool is_flash(const FlashIdentity& id, const AdapterInfo* adapter, const FlashInfo* flash) {
    const FlashIdentity here = identity_of(adapter, flash);
    return memcmp(&here, &id, sizeof id) == 0;
}

void print_location(const AdapterInfo* adapter) {
    char text[PCI_LOCATION_SIZE];
    print(" of %s", pci_location_text(text, adapter->domain, adapter->bus, adapter->devfn));
}

void give_up_line(const char* path) {
    print("remove %s to give it up; the flash keeps what it holds now\n", path);
}

int kept_path(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
              const char* extension) {
    for (int current = 0; current < 2; ++current) {
        name(path, adapter, flash, extension, current != 0);
        const int kind = own_file_kind(path);
        // The flash's files stay together.
        if (kind == FILE_ABSENT) continue;
        s_InCurrent = current != 0;
        return kind;
    }
    name(path, adapter, flash, extension, s_InCurrent);
    return FILE_ABSENT;
}

int journal_kept(const char* path, const char* why) {
    print("Journal %s %s; it is kept\n", path, why);
    return -1;
}

int unreadable(const char* path, const char* why) {
    journal_kept(path, why);
    print("It cannot be read: ");
    give_up_line(path);
    return -1;
}

int refuse_own_name(const char* path, int kind) {
    return unreadable(path, kind == FILE_LINK ? "is a link" : "is not a file");
}

FILE* open_kept(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
                const char* extension, int* found) {
    const int kind = kept_path(path, adapter, flash, extension);
    *found = 0;
    if (kind == FILE_ABSENT) return nullptr;
    *found = -1;
    if (kind != FILE_REGULAR) {
        refuse_own_name(path, kind);
        return nullptr;
    }
    FILE* file = open_own_file(path);
    if (file == nullptr) unreadable(path, "cannot be read");
    return file;
}

FILE* write_kept(FILE* file, const char* path, const void* head, uint32_t head_size, const void* body,
                 uint32_t body_size, uint32_t crc, bool keep) {
    bool written = file != nullptr && fwrite(head, 1, head_size, file) == head_size &&
                   fwrite(body, 1, body_size, file) == body_size && fwrite(&crc, 1, 4, file) == 4 &&
                   commit_file(file, path) == 0;
    if (written && keep) return file;
    if (file != nullptr && fclose(file) != 0) written = false;
    if (written) return file;
    // Half a file must not pass for one at the next start.
    if (file != nullptr) remove(path);
    print("Journal %s could not be written; nothing erased\n", path);
    return nullptr;
}

int remove_kept(const AdapterInfo* adapter, const FlashInfo* flash, const char* extension) {
    char path[KEPT_PATH_SIZE];
    if (kept_path(path, adapter, flash, extension) == FILE_REGULAR && remove_committed(path) == 0) return 0;
    print("Journal %s could not be removed\n", path);
    return -1;
}

void kept_name(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
               const char* extension) {
    name(path, adapter, flash, extension, s_InCurrent);
}

FILE* create_kept(char (&path)[KEPT_PATH_SIZE], const AdapterInfo* adapter, const FlashInfo* flash,
                  const char* extension) {
    for (int current = 0; current < 2; ++current) {
        name(path, adapter, flash, extension, current != 0);
        s_InCurrent = current != 0;
        FILE* file = create_own_file(path, "wb");
        if (file != nullptr) return file;
    }
    return nullptr;
}
