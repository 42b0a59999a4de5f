// KSSTUB.EFI: a UEFI driver for make check-uefi that manages every PCI
// function of vendor 1E5B, device 5D07 and does nothing with it, as
// pci-stub does under Linux: KSFLASH.EFI must ask before it reaches such an
// adapter. "load KSSTUB.EFI" in the shell loads it and connects it.
#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <efi.h>
}

namespace {

constexpr uint32_t MANAGED_ID = 0x5D071E5Bu;  // device << 16 | vendor

EFI_BOOT_SERVICES* s_Boot;

EFI_STATUS open_pci(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, EFI_PCI_IO_PROTOCOL** pci) {
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    return s_Boot->OpenProtocol(controller, &guid, reinterpret_cast<void**>(pci), self->DriverBindingHandle, controller,
                                EFI_OPEN_PROTOCOL_BY_DRIVER);
}

void close_pci(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller) {
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    s_Boot->CloseProtocol(controller, &guid, self->DriverBindingHandle, controller);
}

EFI_STATUS EFIAPI supported(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, EFI_DEVICE_PATH*) {
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    EFI_STATUS status = open_pci(self, controller, &pci);
    if (EFI_ERROR(status)) return status;
    uint32_t id = 0;
    status = pci->Pci.Read(pci, EfiPciIoWidthUint32, 0, 1, &id);
    close_pci(self, controller);
    return !EFI_ERROR(status) && id == MANAGED_ID ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Holds the function by driver, and that is all.
EFI_STATUS EFIAPI start(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, EFI_DEVICE_PATH*) {
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    return open_pci(self, controller, &pci);
}

EFI_STATUS EFIAPI stop(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, UINTN, EFI_HANDLE*) {
    close_pci(self, controller);
    return EFI_SUCCESS;
}

char16_t s_Name[] = u"ksflash test stub";
CHAR8 s_Languages[] = "en";

EFI_STATUS EFIAPI driver_name(EFI_COMPONENT_NAME2_PROTOCOL*, CHAR8*, CHAR16** name) {
    *name = reinterpret_cast<CHAR16*>(s_Name);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI controller_name(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, CHAR8*, CHAR16**) {
    return EFI_UNSUPPORTED;
}

EFI_DRIVER_BINDING_PROTOCOL s_Binding = {supported, start, stop, 0x10, nullptr, nullptr};
EFI_COMPONENT_NAME2_PROTOCOL s_Names = {driver_name, controller_name, s_Languages};

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
    s_Boot = system->BootServices;
    s_Binding.ImageHandle = image;
    s_Binding.DriverBindingHandle = image;
    EFI_GUID binding = EFI_DRIVER_BINDING_PROTOCOL_GUID, names = EFI_COMPONENT_NAME2_PROTOCOL_GUID;
    EFI_STATUS status = s_Boot->InstallProtocolInterface(&image, &binding, EFI_NATIVE_INTERFACE, &s_Binding);
    if (!EFI_ERROR(status)) status = s_Boot->InstallProtocolInterface(&image, &names, EFI_NATIVE_INTERFACE, &s_Names);
    return status;
}
