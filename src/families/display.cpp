// The adapter and flash information blocks.
#include "families/display.h"

#include "base/output.h"
#include "platform/pci.h"

int print_adapter_info(const AdapterInfo* adapter, int index, int with_flashes) {
    print("----------------------- Adapter %d Info --------------------------\n", index);
    print("DevId:    %8.4X DevFunc:  %8.2X Bus:      %8.2X \n", unsigned(adapter->device_id),
          unsigned(adapter->devfn), unsigned(adapter->bus));
    print("ClassCode:%8.4lX RevId:    %8.2lX Ver:      %8.2X \nFlashCount%8.2d SubVer:   %8.2X \n",
          (unsigned long)(adapter->class_rev >> 16), (unsigned long)(adapter->class_rev & 0xFF),
          unsigned(adapter->rom_version), int(adapter->flash_count), unsigned(adapter->rom_subversion));
    // The location as lspci names it, so that two adapters of one kind can
    // be told apart in the listing and in every command.
    char location[PCI_LOCATION_SIZE];
    print("Location: %8s \n", pci_location_text(location, adapter->domain, adapter->bus, adapter->devfn));
    print("-----------------------------------------------------------------\n");
    if (with_flashes) {
        for (int i = 0; i < adapter->flash_count && i < 2; ++i) print_flash_info(adapter->flash[i], i);
    }
    return 1;
}

int print_flash_info(const FlashInfo* flash, int index) {
    print("------------------------- Flash %d Info --------------------------\n", index);
    print("Chip Sel:     %8.1d ID:           %8.8lX Sector Size:  %8.1lu Bytes\n", int(flash->chip_select),
          (unsigned long)flash->flash_id, (unsigned long)flash->sector_size);
    print("DecodeAddr:   %8.8lX DeviceBase:   %8.8lX Size:         %8.1lu Bytes\n",
          (unsigned long)flash->decode_addr, (unsigned long)flash->device_base, (unsigned long)flash->size);
    return 0;
}
