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
enum class Protection : uint8_t { status_bits, sectors };

// What a chip does, as its datasheet would describe it.
struct ChipModel {
    uint8_t id[3];
    uint8_t id_len;
    uint32_t size;
    uint32_t sector_size;
    uint32_t block_size;
    uint8_t id_opcode;     // the one identification command it answers
    uint8_t sector_erase;  // erases one sector
    uint8_t block_erase;   // erases one block (same as sector_erase on some chips)
    uint8_t chip_erase;
    Protection protection;
};
// The catalog chip sending exactly these identifier bytes (or these followed
// by more), or null.
const ChipModel* find_chip_model(const uint8_t* id, int len);
// A chip the catalog does not know: JEDEC identification, default opcodes.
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
    bool start_protected = false;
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
};

struct MachineConfig {
    std::vector<AdapterConfig> adapters;
    bool v86 = false;
    uint8_t kbc_output_port = 0xDD;  // bit 1 is the A20 gate
    uint64_t power_cut_after = 0;    // the controller command that never arrives; 0: none
    uint32_t timer_step = 2;         // count units per input clock of timer channel 0: 2 in mode 3, 1 in mode 2
};

// Every controller command of the machine, SPI or parallel, passes here
// before it reaches its chip. At the power cut it never does: the emulated
// PC stops on the spot.
void controller_command();
// An erase began at this chip address with the command counted last; kept
// for the command log of KSFLASH_SIM_COMMAND_LOG.
void note_erase(uint32_t address);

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
    uint8_t id[15] = {};
    int id_len = 0;
    uint8_t* mem = nullptr;  // shared mapping of the contents file
    int fd = -1;
    uint8_t status_high = 0;    // status bits 2-7 as last written
    bool wel = false;
    bool wel_clears_when_done = false;
    uint64_t busy_until = 0;    // quarter microseconds; NEVER for a stuck erase
    uint16_t sector_locked = 0; // one bit per protection sector
    std::vector<StuckBits> stuck_bits;
    std::vector<uint32_t> erase_fail;
    AdapterStats* stats = nullptr;
    std::vector<std::string>* errors = nullptr;

    // One command as the controller clocks it out; returns the bytes the chip
    // sent back (first byte in bits 0-7).
    uint32_t command(uint8_t opcode, bool has_address, uint32_t address, int count, uint32_t data, uint64_t now);
    uint8_t status(uint64_t now);
    bool is_protected(uint32_t address) const;

private:
    void settle(uint64_t now);
    uint32_t wrap(uint32_t address) const;
    void protocol_error(const char* what, uint32_t value);
    void program(uint32_t address, int count, uint32_t data, uint64_t now);
    void erase(uint32_t start, uint32_t length, uint64_t busy_qus, uint64_t now);
    int protection_sector(uint32_t address) const;
    bool needs_wel(const char* what, uint8_t opcode);
};

}  // namespace sim
