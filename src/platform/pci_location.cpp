// How every message names a PCI function. It calls nothing of the program:
// on DOS it runs in the library segment.
#include <cstdio>

#include "platform/pci.h"

const char* pci_location_text(char (&text)[PCI_LOCATION_SIZE], uint32_t domain, uint8_t bus, uint8_t devfn) {
    const int prefix = domain != 0 ? sprintf(text, "%04lx:", (unsigned long)domain) : 0;
    sprintf(text + prefix, "%02x:%02x.%x", unsigned(bus), unsigned(devfn >> 3), unsigned(devfn & 7));
    return text;
}
