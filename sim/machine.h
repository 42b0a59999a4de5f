// Test-facing control of the emulated PC: choose the machine, look inside
// its devices, read its counters. The program never includes this.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace sim {

// Replace the current machine (for in-process tests). json is a machine-file
// text; relative paths resolve against base_dir. Returns an empty string on
// success, else the reason text (does not exit); a rejected text leaves the
// current machine as it was. Loading is power-on: clock, latches, segments
// and counters start fresh, only the contents files carry over.
std::string use_machine_json(const std::string& json, const std::string& base_dir = ".");
// The built-in default machine (contents under ./ksflash-sim/).
void use_default_machine();
// Forget the machine; the next access loads KSFLASH_MACHINE or the default again.
void reset();
uint64_t virtual_us();
// Where the virtual time went, in microseconds; the parts add up to
// virtual_us(). chip_busy: an SPI or parallel chip busy with a program,
// erase or status write. controller: an SPI controller busy with a command
// while no chip is. poll_pauses: the timer and delay-port accesses of the
// program's pauses and time checks while neither is busy. other: every other
// port access and BIOS call (PCI configuration, keyboard controller) at
// such a time. registers: the rest, the program's memory accesses, nearly
// all of them an adapter's registers.
struct TimeSplit {
    uint64_t chip_busy, controller, poll_pauses, other, registers;
};
TimeSplit time_split();

struct AdapterStats {
    uint64_t spi_commands, read_commands, program_commands, bytes_programmed, sector_erases, block_erases,
        chip_erases, register_reads, register_writes, protocol_errors;
    std::map<uint32_t, uint64_t> erase_counts;
};
const AdapterStats& stats(int adapter);          // machine-file order
std::span<uint8_t> flash_contents(int adapter);  // the SPI chip's memory (writable, for setting up tests)
uint8_t flash_status(int adapter);               // the chip's status register

struct SpiCommand {
    uint8_t opcode;
    bool has_address;
    uint32_t address;
    uint8_t count;
    bool reading;
    uint32_t data;
};
// Every command the controller started, in order (the first 262144 of a run;
// data is what was sent, or what came back for a reading command).
const std::vector<SpiCommand>& spi_log(int adapter);

struct RegAccess {
    bool write;
    bool io;
    uint8_t width;
    uint32_t address;
    uint32_t value;
};
// When set, records every access inside any adapter's BAR windows (memory and I/O).
void set_access_log(std::vector<RegAccess>* log);
void clear_logs();

bool a20_open();
uint8_t kbc_output_port();
bool interrupts_enabled();
// Chip protection covering address (status block-protect bits or sector protection).
bool protection_bits_set(int adapter, uint32_t address);
// In-process key input; when set, read_key() takes from it (then -1 at its end) instead of stdin.
void feed_keys(const std::string& keys);

// Why each protocol error of an adapter was counted, in order (short texts).
const std::vector<std::string>& protocol_error_log(int adapter);
// Advance the virtual clock without any access (for tests of busy times).
void advance_us(uint64_t us);
// Called at the power cut of the machine file's power_cut, once the chips'
// contents and the statistics are written and just before the process
// ends: what else the power goes from (ksqemu's QEMU, with its disks).
void on_power_cut(void (*hook)());

}  // namespace sim
