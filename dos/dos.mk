# KSFLASH.EXE and KSFLAB.EXE (the laboratory device table): the program of
# src/ built for real-mode DOS, with the runtime of dos/. Included by the
# top Makefile; every path is relative to the project root.

DOS_OUT := build/dos
DOS_CXX ?= g++
DOS_OBJCOPY ?= objcopy
# Three arguments travel in registers (-mregparm=3): about 1.5 KB less code
# than pushing them; crt0.S's one callee takes its argument from EAX. The
# stack is kept to 4-byte alignment, all a 16-bit program without vector
# registers needs, frames are kept small (-fconserve-stack) and reached
# through SP (-fomit-frame-pointer), and pointers are followed across
# functions (-fipa-pta): about 5 KB less code than the defaults.
DOS_FLAGS := -std=c++20 -m16 -march=i386 -Os -mpreferred-stack-boundary=2 -fconserve-stack -fomit-frame-pointer -fipa-pta \
             -ffunction-sections -fdata-sections -fno-pic \
             -fno-stack-protector -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables \
             -fno-threadsafe-statics -mregparm=3 -mstringop-strategy=loop -U_FORTIFY_SOURCE -Wall -Wextra \
             -Isrc -I. -MMD -MP -Bdos/bin/
# The runtime is the C library itself: the compiler must not turn its loops
# into calls of the functions they implement.
DOS_RUNTIME_FLAGS := $(DOS_FLAGS) -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns
# The program is optimised at the link as one unit (about 50 bytes less
# code, and a tenth faster on the tests' CPU emulator), without inlining
# small functions (about 240 bytes, a few hundredths slower there) or
# folding identical ones (about 60 bytes), whose size estimates miss in
# this 16-bit code. -Oz would save 300 bytes more but costs a fifth.
DOS_PROGRAM_FLAGS := $(DOS_FLAGS) -flto -flto-partition=one -fno-inline-small-functions -fno-ipa-icf
# The library segment's sources are the runtime too; no jump tables, whose
# offsets into its code would lie among the program's data
# (dos/library-check.sh refuses any reference to that code from there).
DOS_LIBRARY_FLAGS := $(DOS_RUNTIME_FLAGS) -fno-jump-tables

# The program's sources that call nothing of the program but the C library
# run in the library segment too (below): the console, the CRC, an option's
# number, the run's record and report, the PCI location text, the host's
# terminal, clock and files.
DOS_LIBRARY_PROGRAM_SOURCES := src/base/console.cpp src/base/crc32.cpp src/base/json.cpp src/base/number.cpp \
                               src/base/run_record.cpp src/platform/host_dos.cpp src/platform/own_file_dos.cpp \
                               src/platform/own_file_fat.cpp src/platform/pci_location.cpp src/shell/report_file.cpp
# Every source of the program except the emulated PC's seam, the Linux
# own-file and host support, the Linux and UEFI backends with what they
# share, the two device tables and the sources of the library segment.
DOS_PROGRAM_SOURCES := $(filter-out src/platform/pc_sim.cpp src/platform/own_file.cpp src/platform/host.cpp \
                         src/platform/hosted.cpp %_linux.cpp %_uefi.cpp \
                         src/families/device_table.cpp src/families/device_table_lab.cpp $(DOS_LIBRARY_PROGRAM_SOURCES), \
                         $(shell find src -name '*.cpp'))
# The C library's streams, formatter, arguments, environment and exit and
# the interrupt 0x21 call run in a code segment of their own, the library
# segment (dos/library.awk), with copies of the string functions the
# compiler may call there. The program keeps its own: memcpy and memset
# are in its hot loops.
DOS_LIBRARY_SOURCES := dos/format.cpp dos/print.cpp dos/stream.cpp dos/stdio.cpp dos/process.cpp dos/library.S \
                       $(DOS_LIBRARY_PROGRAM_SOURCES)
DOS_RUNTIME_SOURCES := $(filter-out $(DOS_LIBRARY_SOURCES),$(wildcard dos/*.cpp)) dos/crt0.S

dos_object = $(DOS_OUT)/obj/$(basename $(1)).o
# Every object depends on this file too: a change of flags must rebuild them,
# or a stale object links and the size check measures the old code.
DOS_PROGRAM_OBJECTS := $(foreach s,$(DOS_PROGRAM_SOURCES),$(call dos_object,$(s)))
DOS_RUNTIME_OBJECTS := $(foreach s,$(DOS_RUNTIME_SOURCES),$(call dos_object,$(s)))
DOS_LIBRARY_OBJECTS := $(foreach s,$(DOS_LIBRARY_SOURCES),$(DOS_OUT)/obj/library/$(basename $(s)).o)
DOS_LIBRARY_ENTRIES := $(DOS_OUT)/obj/library/entries.o
DOS_LINKED_OBJECTS := $(DOS_PROGRAM_OBJECTS) $(DOS_RUNTIME_OBJECTS) $(DOS_LIBRARY_OBJECTS) \
                      $(DOS_OUT)/obj/library/dos/string.o $(DOS_LIBRARY_ENTRIES)
DOS_EXECUTABLES := $(DOS_OUT)/KSFLASH.EXE $(DOS_OUT)/KSFLAB.EXE

$(DOS_OUT)/obj/src/%.o: src/%.cpp dos/dos.mk
	@mkdir -p $(@D)
	@echo "dos: $<"
	@$(DOS_CXX) $(DOS_PROGRAM_FLAGS) -c $< -o $@

$(DOS_OUT)/obj/dos/%.o: dos/%.cpp dos/dos.mk
	@mkdir -p $(@D)
	@echo "dos: $<"
	@$(DOS_CXX) $(DOS_RUNTIME_FLAGS) -c $< -o $@

$(DOS_OUT)/obj/dos/%.o: dos/%.S dos/dos.mk
	@mkdir -p $(@D)
	@echo "dos: $<"
	@$(DOS_CXX) -m16 -march=i386 -c $< -o $@

# The library segment's code: the compiler's assembly with the library's
# names and sections (dos/library.awk).
$(DOS_OUT)/obj/library/%.o: %.cpp dos/dos.mk dos/library.awk
	@mkdir -p $(@D)
	@echo "dos: $< (library segment)"
	@$(DOS_CXX) $(DOS_LIBRARY_FLAGS) -MT $@ -MF $(@:.o=.d) -S $< -o $(@:.o=.s)
	@awk -f dos/library.awk $(@:.o=.s) $(@:.o=.s) > $(@:.o=.library.s)
	@$(DOS_CXX) $(DOS_LIBRARY_FLAGS) -c $(@:.o=.library.s) -o $@

# Written for the library segment.
$(DOS_OUT)/obj/library/dos/%.o: dos/%.S dos/dos.mk
	@mkdir -p $(@D)
	@echo "dos: $< (library segment)"
	@$(DOS_CXX) -m16 -march=i386 -c $< -o $@

$(DOS_LIBRARY_ENTRIES): $(DOS_LIBRARY_OBJECTS) dos/library-entries.sh
	@dos/library-entries.sh $(DOS_LIBRARY_OBJECTS) > $(@:.o=.s)
	@$(DOS_CXX) -m16 -march=i386 -c $(@:.o=.s) -o $@

# No C or helper library is linked: a 64-bit division or any other call the
# runtime does not provide fails the link. The relocations stay in the ELF
# file for the check of what crosses between the two code segments.
$(DOS_OUT)/%.elf: $(DOS_OUT)/obj/src/families/%.o $(DOS_LINKED_OBJECTS) dos/ksflash.ld dos/library-check.sh
	@echo "linking $@"
	@$(DOS_CXX) $(DOS_PROGRAM_FLAGS) -nostdlib -no-pie -Wl,-T,dos/ksflash.ld -Wl,--gc-sections -Wl,--emit-relocs \
	  -Wl,--orphan-handling=error -Wl,--build-id=none -Wl,-Map,$(@:.elf=.map) -o $@.tmp $(filter %.o,$^)
	@dos/library-check.sh $@.tmp $(filter $(DOS_OUT)/obj/library/dos/% $(DOS_OUT)/obj/library/src/%,$^)
	@mv $@.tmp $@

$(DOS_OUT)/KSFLASH.EXE: $(DOS_OUT)/device_table.elf
$(DOS_OUT)/KSFLAB.EXE: $(DOS_OUT)/device_table_lab.elf
$(DOS_EXECUTABLES):
	@$(DOS_OBJCOPY) -O binary $< $@

-include $(shell find $(DOS_OUT)/obj -name '*.d' 2>/dev/null)

# The objects are kept between builds, the device tables' too.
.SECONDARY: $(DOS_LINKED_OBJECTS) $(DOS_OUT)/device_table.elf \
            $(DOS_OUT)/device_table_lab.elf $(DOS_OUT)/obj/src/families/device_table.o \
            $(DOS_OUT)/obj/src/families/device_table_lab.o
