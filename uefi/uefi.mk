# KSFLASH.EFI and KSFLAB.EFI (the laboratory device table): the program of
# src/ built as a UEFI shell application for x86-64, with the runtime of
# uefi/ and the streams' buffers, the formatted text and the string
# functions of dos/ (their sources, with this build's flags). gnu-efi gives
# the firmware's definitions, the start-up code that relocates the image and
# the linker script; objcopy writes the PE32+ file. Included by the top
# Makefile; every path is relative to the project root.

UEFI_OUT := build/uefi
UEFI_CXX ?= g++
UEFI_LD ?= ld
UEFI_OBJCOPY ?= objcopy
GNU_EFI_INCLUDE ?= /usr/include/efi
GNU_EFI_LIB ?= /usr/lib
UEFI_CRT0 := $(GNU_EFI_LIB)/crt0-efi-x86_64.o
UEFI_LDS := $(GNU_EFI_LIB)/elf_x86_64_efi.lds
# What a missing piece is: the file, then the package that brings it.
UEFI_TOOLCHAIN := $(GNU_EFI_INCLUDE)/efi.h:gnu-efi $(UEFI_CRT0):gnu-efi $(UEFI_LDS):gnu-efi \
                  $(GNU_EFI_LIB)/libgnuefi.a:gnu-efi

# The firmware calls with the Microsoft convention (GNU_EFI_USE_MS_ABI lets
# the compiler make those calls itself), interrupts use the stack below the
# stack pointer (no red zone), UTF-16 literals are 16 bits, and the image is
# relocated where it loads (position-independent code, hidden symbols that
# need no symbol table at run time). The data stays in one section per
# object: gnu-efi's linker script puts the zeroed data into .data by that
# name alone. No section is collected away: the start-up code's .reloc,
# which nothing refers to, makes the file relocatable for the loader.
UEFI_FLAGS := -std=c++20 -Os -fpic -fvisibility=hidden -fshort-wchar -mno-red-zone -DGNU_EFI_USE_MS_ABI \
              -fno-stack-protector -fno-exceptions -fno-rtti \
              -fno-asynchronous-unwind-tables -fno-threadsafe-statics -U_FORTIFY_SOURCE -Wall -Wextra \
              -Isrc -I. -I$(GNU_EFI_INCLUDE) -I$(GNU_EFI_INCLUDE)/x86_64 -MMD -MP
# The runtime is the C library itself: the compiler must not turn its loops
# into calls of the functions they implement.
UEFI_RUNTIME_FLAGS := $(UEFI_FLAGS) -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns

# Every source of the program except the other platforms' seams and own-file
# support, the flat-real-mode switch (nothing to switch here) and the two
# device tables.
UEFI_PROGRAM_SOURCES := $(filter-out src/platform/pc_sim.cpp src/platform/own_file.cpp src/platform/host.cpp src/platform/flat.cpp \
                          %_linux.cpp %_dos.cpp src/families/device_table.cpp src/families/device_table_lab.cpp, \
                          $(shell find src -name '*.cpp'))
UEFI_RUNTIME_SOURCES := $(wildcard uefi/*.cpp) dos/format.cpp dos/print.cpp dos/stream.cpp dos/string.cpp

uefi_object = $(UEFI_OUT)/obj/$(basename $(1)).o
UEFI_PROGRAM_OBJECTS := $(foreach s,$(UEFI_PROGRAM_SOURCES),$(call uefi_object,$(s)))
UEFI_RUNTIME_OBJECTS := $(foreach s,$(UEFI_RUNTIME_SOURCES),$(call uefi_object,$(s)))
UEFI_EXECUTABLES := $(UEFI_OUT)/KSFLASH.EFI $(UEFI_OUT)/KSFLAB.EFI

# Every object depends on this file too: a change of flags rebuilds them.
$(UEFI_OUT)/obj/src/%.o: src/%.cpp uefi/uefi.mk
	@mkdir -p $(@D)
	@echo "uefi: $<"
	@$(UEFI_CXX) $(UEFI_FLAGS) -c $< -o $@

$(UEFI_OUT)/obj/uefi/%.o: uefi/%.cpp uefi/uefi.mk
	@mkdir -p $(@D)
	@echo "uefi: $<"
	@$(UEFI_CXX) $(UEFI_RUNTIME_FLAGS) -c $< -o $@

$(UEFI_OUT)/obj/dos/%.o: dos/%.cpp uefi/uefi.mk
	@mkdir -p $(@D)
	@echo "uefi: $<"
	@$(UEFI_CXX) $(UEFI_RUNTIME_FLAGS) -c $< -o $@

# A shared object of the image, with every symbol resolved (no C or helper
# library is linked: a call the runtime does not provide fails the link),
# whose loaded bytes all lie in the sections the EFI file carries (static
# constructors, which nothing would run, included; the start-up code's
# unwind tables are left out, as nothing unwinds) and whose relocations
# the start-up code applies; then the PE32+ file.
define uefi_link
	@echo "linking $@"
	@$(UEFI_LD) -shared -Bsymbolic -nostdlib -znocombreloc --no-undefined --build-id=none \
	  -T $(UEFI_LDS) -Map $(@:.so=.map) -o $@ $(UEFI_CRT0) $(filter %.o,$^) -L$(GNU_EFI_LIB) -lgnuefi
	@lost=$$(readelf -SW $@ | sed -n 's/^ *\[ *[0-9]*\] //p' | awk '$$7 ~ /A/ && \
	  $$1 !~ /^\.(hash|gnu\.hash|eh_frame|text|reloc|data|dynamic|rela|dynsym|dynstr)$$/ { print $$1 }'); \
	if [ -n "$$lost" ]; then echo "$@: sections the EFI file would not carry: $$lost"; rm -f $@; exit 1; fi
	@if readelf -rW $@ | grep 'R_X86_64_' | grep -vq R_X86_64_RELATIVE; then \
	  echo "$@: relocations other than R_X86_64_RELATIVE, which the start-up code cannot apply"; rm -f $@; exit 1; fi
endef
UEFI_SECTIONS := -j .text -j .sdata -j .data -j .dynamic -j .dynsym -j .rel -j .rela -j '.rel.*' -j '.rela.*' -j .reloc

$(UEFI_OUT)/%.so: $(UEFI_OUT)/obj/src/families/%.o $(UEFI_PROGRAM_OBJECTS) $(UEFI_RUNTIME_OBJECTS)
	$(uefi_link)

$(UEFI_OUT)/KSFLASH.EFI: $(UEFI_OUT)/device_table.so
$(UEFI_OUT)/KSFLAB.EFI: $(UEFI_OUT)/device_table_lab.so
$(UEFI_EXECUTABLES):
	@$(UEFI_OBJCOPY) $(UEFI_SECTIONS) --target efi-app-x86_64 --subsystem=10 $< $@

# The test tools of make check-uefi (tests/uefi/): KSBACK.EFI holds the
# backend's rules against the firmware's adapters, KSRT.EFI the runtime's
# streams and own-file helpers against its FAT driver, KSSTUB.EFI is a
# driver that manages an adapter and does nothing else.
UEFI_TEST_EXECUTABLES := $(UEFI_OUT)/KSBACK.EFI $(UEFI_OUT)/KSRT.EFI $(UEFI_OUT)/KSSTUB.EFI

$(UEFI_OUT)/obj/tests/uefi/%.o: tests/uefi/%.cpp uefi/uefi.mk
	@mkdir -p $(@D)
	@echo "uefi: $<"
	@$(UEFI_CXX) $(UEFI_FLAGS) -c $< -o $@

$(UEFI_OUT)/backend_test.so: $(UEFI_OUT)/obj/tests/uefi/backend_test.o $(UEFI_RUNTIME_OBJECTS) \
                             $(foreach s,platform/pc_uefi platform/hosted platform/pci platform/pci_location platform/claimed platform/driver_question base/output base/globals base/run_record \
                                        base/run_end base/console,$(UEFI_OUT)/obj/src/$(s).o)
	$(uefi_link)

$(UEFI_OUT)/runtime_test.so: $(UEFI_OUT)/obj/tests/uefi/runtime_test.o $(UEFI_RUNTIME_OBJECTS) \
                             $(UEFI_OUT)/obj/src/platform/own_file_uefi.o $(UEFI_OUT)/obj/src/platform/own_file_fat.o
	$(uefi_link)

$(UEFI_OUT)/stub_driver.so: $(UEFI_OUT)/obj/tests/uefi/stub_driver.o
	$(uefi_link)

$(UEFI_OUT)/KSBACK.EFI: $(UEFI_OUT)/backend_test.so
$(UEFI_OUT)/KSRT.EFI: $(UEFI_OUT)/runtime_test.so
$(UEFI_OUT)/KSBACK.EFI $(UEFI_OUT)/KSRT.EFI:
	@$(UEFI_OBJCOPY) $(UEFI_SECTIONS) --target efi-app-x86_64 --subsystem=10 $< $@

$(UEFI_OUT)/KSSTUB.EFI: $(UEFI_OUT)/stub_driver.so
	@$(UEFI_OBJCOPY) $(UEFI_SECTIONS) --target efi-bsdrv-x86_64 --subsystem=11 $< $@

# Each piece of the toolchain, or one line that names what is missing.
uefi-toolchain:
	@for piece in $(UEFI_TOOLCHAIN); do \
	  file=$${piece%%:*}; package=$${piece##*:}; \
	  if [ ! -e "$$file" ]; then echo "uefi: $$file is missing (apt-get install $$package)"; exit 1; fi; \
	done
	@command -v $(UEFI_CXX) >/dev/null || { echo "uefi: $(UEFI_CXX) is missing (apt-get install g++)"; exit 1; }
	@$(UEFI_OBJCOPY) --info 2>/dev/null | grep -qx 'pei-x86-64' || \
	  { echo "uefi: $(UEFI_OBJCOPY) cannot write EFI applications (apt-get install binutils)"; exit 1; }

-include $(shell find $(UEFI_OUT)/obj -name '*.d' 2>/dev/null)

.SECONDARY: $(UEFI_PROGRAM_OBJECTS) $(UEFI_RUNTIME_OBJECTS) $(UEFI_OUT)/device_table.so \
            $(UEFI_OUT)/device_table_lab.so $(UEFI_OUT)/obj/src/families/device_table.o \
            $(UEFI_OUT)/obj/src/families/device_table_lab.o $(UEFI_OUT)/backend_test.so $(UEFI_OUT)/runtime_test.so \
            $(UEFI_OUT)/stub_driver.so
