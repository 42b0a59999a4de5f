// Shared between the emulated PC's own sources; never seen by the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace sim {

// Virtual time is kept in quarter microseconds: a memory access costs one.
constexpr uint64_t QUS_PER_US = 4;
constexpr uint64_t NEVER = UINT64_MAX;

enum class Interface : uint8_t { indexed, window_c0, io, window_64k, parallel };
enum class Protection : uint8_t { block_bits, sectors };

// The read-identifier commands a part answers.
enum IdCommand : uint8_t {
    ID_JEDEC = 1,   // 0x9F: the identifier bytes, no address
    ID_REMS = 2,    // 0x90: three address bytes, then manufacturer and device byte, repeating
    ID_RES = 4,     // 0xAB: three dummy bytes, then the device byte, repeating
    ID_OLD = 8,     // 0x15: manufacturer and device byte, no address
};

// What enables a status-register write.
enum class StatusEnable : uint8_t { wren, ewsr, either };

// Datasheet times of one part, in microseconds.
struct ChipTimes {
    uint32_t byte_program;  // one byte (the first byte of a page program)
    uint32_t page_program;  // a whole 256-byte page; 0 on byte-program-only parts
    uint32_t erase_4k, erase_32k, erase_64k, chip_erase;
    uint32_t status_write;
};

// One erase opcode of a part and what it really erases (0: the whole chip).
struct EraseCommand {
    uint8_t opcode;
    uint32_t unit;
};

// What a chip does, as its datasheet would describe it.
struct ChipModel {
    uint8_t id[3];  // what 0x9F sends, or the manufacturer and device bytes of a part without it
    uint8_t id_len;
    bool early;     // the earliest revision of a part that shares its identifier with later ones
    uint32_t size;
    uint8_t id_commands;  // IdCommand bits
    uint8_t device_byte;  // the device byte 0x90 and 0xAB send
    bool res_as_rems;     // 0xAB answers as 0x90 does
    EraseCommand erases[5];  // opcode 0: no command
    Protection protection;
    uint8_t bp_bits;  // block-protect bits from status bit 2 up
    bool powers_up_protected;
    StatusEnable status_enable;
    bool status_unprotects_sectors;  // a status write of 0 lifts every sector's protection
    bool page_program;               // false: one byte per 0x02, further bytes ignored
    ChipTimes typ, max;

    uint32_t smallest_unit() const;
    const EraseCommand* erase_command(uint8_t opcode) const;
};
// The catalog part sending exactly these identifier bytes (or these followed
// by more), of the earliest revision or a later one; null when there is none.
const ChipModel* find_chip_model(const uint8_t* id, int len, bool early = false);
// Whether some catalog part's identifier starts with these bytes and is longer.
bool is_partial_chip_id(const uint8_t* id, int len);
// The catalog's identifiers, for a message ("1F63 1F0400 ...").
std::string catalog_ids();
// A chip the catalog does not know: JEDEC identification, common opcodes.
ChipModel generic_chip_model(uint32_t size);

struct BarConfig {
    bool present = false;
    uint32_t base = 0;
    uint32_t size = 0;
    bool io = false;
};

struct StuckBits {
    uint32_t address;
    uint8_t mask;
};

struct FlashConfig {
    bool present = false;
    uint8_t id[15] = {};
    int id_len = 0;
    ChipModel model{};
    std::string contents;  // resolved path
    enum class Start : uint8_t { as_the_part, all, none } start_protected = Start::as_the_part;
};

struct ParallelChipConfig {
    int cs = 0;
    uint16_t id = 0;
    std::string contents;
    uint32_t size = 0;         // from the parallel catalog, or given
    uint32_t decode_base = 0;  // decode window of the chip; it sits at the top
    uint32_t decode_size = 0;
    bool locked = false;       // every block locked at power-on
};

struct AdapterConfig {
    uint16_t vendor_id = 0x1E5B;
    uint16_t device_id = 0;
    uint8_t bus = 0, device = 0, function = 0;
    uint8_t class_code = 0x01, subclass = 0x04, prog_if = 0x00, revision = 0x10;
    bool multifunction = false;
    Interface interface = Interface::indexed;
    bool flagged = true;
    BarConfig bars[6];
    FlashConfig flash;
    std::vector<ParallelChipConfig> parallel;
    std::vector<StuckBits> stuck_bits;
    std::vector<uint32_t> erase_fail;
    bool controller_hang = false;
    uint64_t controller_hang_after = 0;  // the controller's command from which it hangs; 0: never
    uint8_t max_program_bytes = 4;       // data bytes the controller sends with a program command
    bool garbled_program_bytes = false;  // it sends 0x00 for every data byte of a program after the first
    bool protection_stuck = false;       // the chip's protection cannot be lifted
};

struct MachineConfig {
    std::vector<AdapterConfig> adapters;
    bool v86 = false;
    uint8_t kbc_output_port = 0xDD;  // bit 1 is the A20 gate
    uint64_t power_cut_after = 0;    // the controller command that never arrives; 0: none
    uint32_t timer_step = 2;         // count units per input clock of timer channel 0: 2 in mode 3, 1 in mode 2
    bool chip_timing_max = false;    // every chip operation takes its datasheet maximum
    // The machine's own place: the folder of its file, with its separator
    // ("" the current folder), where the program keeps its files.
    std::string folder;
};

// Every controller command of the machine, SPI or parallel, passes here
// before it reaches its chip. At the power cut it never does: the emulated
// PC stops on the spot.
void controller_command();
// An erase began at this chip address with the command counted last; kept
// for the command log of KSFLASH_SIM_COMMAND_LOG.
void note_erase(uint32_t address);
// A chip operation keeps its chip busy over [from, until) of the virtual
// clock; for the time split of the statistics.
void note_chip_busy(uint64_t from, uint64_t until);

constexpr int MAX_SIM_ADAPTERS = 16;

BarConfig default_bar(int position, int bar);

// A chip's memory is its contents file mapped shared, so every program and
// erase reaches the file at once. A missing file is created erased (0xFF);
// one of another length is refused. Empty string on success.
std::string map_contents(const std::string& path, uint32_t size, uint8_t** mem, int* fd);
void unmap_contents(uint8_t** mem, int* fd, uint32_t size);
// Parses and checks a machine-file text. Files are not touched, except for
// looking at the length of contents files that exist. Empty string on success.
std::string parse_machine(const std::string& text, const std::string& base_dir, MachineConfig& out);

// One SPI flash chip.
struct SpiChip {
    ChipModel model{};
    ChipTimes times{};  // the model's typical or maximum times
    uint8_t id[15] = {};
    int id_len = 0;
    uint8_t* mem = nullptr;  // shared mapping of the contents file
    int fd = -1;
    uint8_t status_high = 0;    // status bits 2-7 as last written
    bool wel = false;
    bool wel_clears_when_done = false;
    bool ewsr = false;          // the last command enabled a status write
    uint64_t busy_until = 0;    // quarter microseconds; NEVER for a stuck erase
    uint16_t sector_locked = 0; // one bit per protection sector
    std::vector<StuckBits> stuck_bits;
    std::vector<uint32_t> erase_fail;
    bool protection_stuck = false;  // status writes and sector unprotects are ignored
    AdapterStats* stats = nullptr;
    std::vector<std::string>* errors = nullptr;

    void power_on(bool start_protected);
    // One command as the controller clocks it out; returns the bytes the chip
    // sent back (first byte in bits 0-7).
    uint32_t command(uint8_t opcode, bool has_address, uint32_t address, int count, uint32_t data, uint64_t now);
    uint8_t status(uint64_t now);
    bool is_protected(uint32_t address) const;

private:
    void settle(uint64_t now);
    uint32_t wrap(uint32_t address) const;
    void protocol_error(const char* what, uint32_t value);
    uint32_t identify(uint8_t opcode, bool has_address, uint32_t address, int count);
    uint32_t program(uint32_t address, int count, uint32_t data, uint64_t now);
    uint32_t erase(const EraseCommand& e, bool has_address, uint32_t address, uint64_t now);
    uint32_t write_status(int count, uint32_t data, uint64_t now);
    uint32_t protection_command(uint8_t opcode, bool has_address, uint32_t address);
    bool any_protected(uint32_t start, uint32_t length) const;
    int protection_sector(uint32_t address) const;
    bool needs_wel(const char* what, uint8_t opcode);
};

}  // namespace sim
