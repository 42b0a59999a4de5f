# The two commands of the README: `make demo` and `make check`.
# Each installs what a fresh Debian machine lacks, configures, builds and runs.

PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev \
            nlohmann-json3-dev libcli11-dev zlib1g-dev \
            dpkg-dev lintian man-db groff-base zip unzip \
            g++-multilib libunicorn-dev dosbox gnu-efi
JOBS ?= $(shell nproc)

.PHONY: all deps fleet-deps profile build build-asan dos uefi uefi-toolchain demo check check-dos check-hw check-uefi tree-check test test-asan bench cut-matrix clean fuzz-deps fuzz-build fuzz fuzz-smoke

all: build

# Installs the missing packages through apt-get when run as root; otherwise
# prints the line to run.
deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "missing packages; run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

# ansible-core for the case that runs the README's play for a fleet
# (FleetPlaybook.*): installed as the packages above where apt-get can;
# elsewhere the case is skipped with one line.
fleet-deps:
	@dpkg-query -W -f='$${Status}' ansible-core 2>/dev/null | grep -q "install ok installed" || \
	  { [ "$$(id -u)" = 0 ] && apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	      --no-install-recommends ansible-core >/dev/null 2>&1 || \
	    echo "fleet-deps: ansible-core is not installed: FleetPlaybook.* is skipped"; }

# The default build is optimised with a profile of training runs on the
# emulated PC, made by an instrumented build of its own. It is made again
# whenever a source of the program or the machine changes: a stale profile
# still builds, but with warnings.
PROFILE_STAMP := build/profile/.trained
PROFILED_SOURCES := $(shell find src sim -name '*.cpp' -o -name '*.h' -o -name '*.inc') \
                    CMakeLists.txt sim/CMakeLists.txt scripts/profile-train.sh

$(PROFILE_STAMP): $(PROFILED_SOURCES) | deps
	rm -rf build/profile
	cmake --preset profile-train >/dev/null
	cmake --build --preset profile-train -j $(JOBS)
	./scripts/profile-train.sh build/profile-train
	touch $@

profile: deps
	rm -f $(PROFILE_STAMP)
	@$(MAKE) --no-print-directory $(PROFILE_STAMP)

build: deps $(PROFILE_STAMP)
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# KSFLASH.EXE and KSFLAB.EXE in build/dos, from the same sources (dos/dos.mk);
# the tests run them in DOSBox and on the emulated PC with a CPU emulator.
include dos/dos.mk

dos: deps
	@$(MAKE) --no-print-directory $(DOS_EXECUTABLES)
	@dos/sizes.sh $(DOS_OUT)/device_table.elf $(DOS_OUT)/KSFLASH.EXE
	@dos/sizes.sh $(DOS_OUT)/device_table_lab.elf $(DOS_OUT)/KSFLAB.EXE

# KSFLASH.EFI and KSFLAB.EFI in build/uefi, the UEFI shell's program from
# the same sources (uefi/uefi.mk); make check-uefi runs them under UEFI
# firmware in QEMU.
include uefi/uefi.mk

uefi: deps
	@$(MAKE) --no-print-directory uefi-toolchain
	@$(MAKE) --no-print-directory -j $(JOBS) $(UEFI_EXECUTABLES)
	@for f in $(UEFI_EXECUTABLES); do echo "$$f: $$(stat -c %s $$f) bytes"; done

# The main job on the default emulated machine, in a folder of its own so
# that the emulated flash and the files the program writes stay there.
demo: build
	@./scripts/demo.sh build/default

test: build dos fleet-deps
	ctest --preset default

# The sanitized build's own tests, then the default build's end-to-end cases
# run against its programs.
test-asan: build-asan build dos
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan-cli

check: test test-asan fuzz-smoke man-check package-check dist-dos-check dist-uefi-check check-hw check-uefi
	@$(MAKE) --no-print-directory tree-check

# In a git checkout, nothing a check ran may be left in the work tree: no
# file beside the ignored build folders, no change to a tracked one.
tree-check:
	@if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	  left=$$(git status --porcelain); \
	  if [ -n "$$left" ]; then echo "the work tree is not clean:"; echo "$$left"; exit 1; fi; \
	fi

# Every CLI case with every run on both binaries: the Linux one and
# KSFLASH.EXE on dospc must give the same status, text, files, chip contents
# and statistics (tests/cli/cli_harness.h). The BothBinaries.* cases of
# make check are a chosen part of it.
check-dos: build dos
	KSFLASH_BOTH_BINARIES=1 ctest --test-dir build/default -L cli -LE dos -j $(JOBS) --timeout 1500 --output-on-failure

# ksflash-hw on a real PCI bus: Debian's kernel boots under QEMU with the
# emulated adapters served as proxy PCI devices, and every run in the guest
# must agree with the emulated binaries on the same machine. Installs QEMU
# and busybox (as root) and downloads the kernel package into build/default/hw;
# a machine without them skips with one line.
check-hw: build
	./tests/hw/check-hw.sh build/default

# KSFLASH.EFI on a real PCI bus: OVMF boots under QEMU into its UEFI shell
# with the emulated adapters served as proxy PCI devices; a power cut
# during a raw write is made whole by the next run, and every run must
# agree with the emulated binaries on the same machine. Installs QEMU, OVMF,
# mtools and dosfstools (as root); a machine without them skips with one line.
check-uefi: build uefi
	@$(MAKE) --no-print-directory $(UEFI_TEST_EXECUTABLES)
	./tests/uefi/check-uefi.sh build/default $(UEFI_OUT)

# Benchmarks of the hot paths, on the optimised build.
bench: build
	./build/default/bench/ksflash_bench

# Every write path cut by the power at 40 points or more, each cut run
# again and compared with the uninterrupted run; one table row per path.
cut-matrix: build
	cmake --build --preset default --target ksflash_cut_matrix -j $(JOBS)
	./build/default/tests/ksflash_cut_matrix

clean:
	rm -rf build

# Fuzzing: libFuzzer needs clang and its run-time libraries, in a build of
# its own beside the g++ ones. `make fuzz` runs every target for
# FUZZ_SECONDS at once; `make fuzz-smoke` (part of check) a few seconds each.
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 5

fuzz-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) $(FUZZ_PACKAGES)"

fuzz-build: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKSFLASH_FUZZ=ON -DKSFLASH_TESTS=OFF >/dev/null
	cmake --build build/fuzz --target fuzz_targets -j $(JOBS)

fuzz: fuzz-build
	./fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	./fuzz/run.sh build/fuzz $(FUZZ_SMOKE_SECONDS)

# What a technician installs. The version is the project's, which is the one
# the program's banner shows.
.PHONY: man-check package package-check dist-dos dist-dos-check dist-uefi dist-uefi-check
VERSION := $(shell sed -n 's/^project.ksflash VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
DEB := build/ksflash_$(VERSION)_$(shell dpkg --print-architecture).deb
DOS_ZIP := build/dos/ksflash-$(VERSION)-dos.zip
UEFI_ZIP := build/uefi/ksflash-$(VERSION)-uefi.zip

# Every manual page renders without a single warning.
man-check: deps
	@for page in man/*.1; do \
	  warnings=$$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z $$page 2>&1 >/dev/null); \
	  if [ -n "$$warnings" ]; then echo "$$page:"; echo "$$warnings"; exit 1; fi; \
	done

# The Debian package of the optimised build; CPack's work folder stays in
# build/default.
package: build
	cpack --config build/default/CPackConfig.cmake -B build/default/cpack \
	  -D CPACK_OUTPUT_FILE_PREFIX=$(CURDIR)/build

package-check: package
	./scripts/check-package.sh $(DEB)

# The DOS zip: KSFLASH.EXE of the DOS build and KSFLASH.TXT.
dist-dos: dos
	./scripts/dist-zip.sh build/dos/KSFLASH.EXE KSFLASH.EXE packaging/KSFLASH.TXT $(DOS_ZIP)

dist-dos-check: dist-dos
	./scripts/check-dist-zip.sh $(DOS_ZIP) KSFLASH.EXE

# The UEFI zip: KSFLASH.EFI and its text for the UEFI shell user.
dist-uefi: uefi
	./scripts/dist-zip.sh $(UEFI_OUT)/KSFLASH.EFI KSFLASH.EFI packaging/KSFLASH-UEFI.TXT $(UEFI_ZIP)

dist-uefi-check: dist-uefi
	./scripts/check-dist-zip.sh $(UEFI_ZIP) KSFLASH.EFI
