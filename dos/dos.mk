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
DOS_PROGRAM_FLAGS := $(DOS_FLAGS) -flto

# Every source of the program except the emulated PC's seam, the Linux
# own-file support, the Linux and UEFI backends with what they share and the
# two device tables.
DOS_PROGRAM_SOURCES := $(filter-out src/platform/pc_sim.cpp src/platform/own_file.cpp src/platform/hosted.cpp \
                         %_linux.cpp %_uefi.cpp \
                         src/adapters/device_table.cpp src/adapters/device_table_lab.cpp, \
                         $(shell find src -name '*.cpp'))
DOS_RUNTIME_SOURCES := $(wildcard dos/*.cpp) dos/crt0.S

dos_object = $(DOS_OUT)/obj/$(basename $(1)).o
# Every object depends on this file too: a change of flags must rebuild them,
# or a stale object links and the size check measures the old code.
DOS_PROGRAM_OBJECTS := $(foreach s,$(DOS_PROGRAM_SOURCES),$(call dos_object,$(s)))
DOS_RUNTIME_OBJECTS := $(foreach s,$(DOS_RUNTIME_SOURCES),$(call dos_object,$(s)))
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

# No C or helper library is linked: a 64-bit division or any other call the
# runtime does not provide fails the link.
$(DOS_OUT)/%.elf: $(DOS_OUT)/obj/src/adapters/%.o $(DOS_PROGRAM_OBJECTS) $(DOS_RUNTIME_OBJECTS) dos/ksflash.ld
	@echo "linking $@"
	@$(DOS_CXX) $(DOS_PROGRAM_FLAGS) -nostdlib -no-pie -Wl,-T,dos/ksflash.ld -Wl,--gc-sections \
	  -Wl,--orphan-handling=error -Wl,--build-id=none -Wl,-Map,$(@:.elf=.map) -o $@ $(filter %.o,$^)

$(DOS_OUT)/KSFLASH.EXE: $(DOS_OUT)/device_table.elf
$(DOS_OUT)/KSFLAB.EXE: $(DOS_OUT)/device_table_lab.elf
$(DOS_EXECUTABLES):
	@$(DOS_OBJCOPY) -O binary $< $@

-include $(shell find $(DOS_OUT)/obj -name '*.d' 2>/dev/null)

# The objects are kept between builds, the device tables' too.
.SECONDARY: $(DOS_PROGRAM_OBJECTS) $(DOS_RUNTIME_OBJECTS) $(DOS_OUT)/device_table.elf \
            $(DOS_OUT)/device_table_lab.elf $(DOS_OUT)/obj/src/adapters/device_table.o \
            $(DOS_OUT)/obj/src/adapters/device_table_lab.o
