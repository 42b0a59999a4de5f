// The parallel flash interface: its BAR0 registers and the byte-wide chips
// with the block-erase command set, 128 KiB blocks, a 32-byte write buffer
// and a lock bit per block. Like the SPI chips, they count a driver's
// mistakes instead of crashing.
#include "sim/parallel.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint64_t us(uint64_t n) { return n * QUS_PER_US; }

// Busy times of the chips and of the device reset.
constexpr uint64_t BLOCK_ERASE_QUS = us(400000);
constexpr uint64_t BUFFER_PROGRAM_QUS = us(64);
constexpr uint64_t LOCK_BIT_QUS = us(20);
constexpr uint64_t DEVICE_RESET_QUS = us(40);

// Limits stored messages only; the protocol error counter keeps rising past it.
constexpr size_t MAX_ERROR_TEXTS = 1000;

// Every size is a power of two, which the window code relies on when it wraps chip addresses with
// size - 1.
constexpr ParallelModel kParallelCatalog[] = {
    {0x8916, 0x400000},
    {0x8917, 0x800000},
    {0x8918, 0x1000000},
    {0x891D, 0x2000000},
};

// Chip select words, active-low enables in bits 8-12, and the attribute a
// decode window carries for each chip select.
constexpr uint32_t kCsWord[4] = {0x1E13, 0x1D13, 0x1B13, 0x0F13};
// Each attribute equals bits 8-15 of the select word at the same index, such as 0x1E for 0x1E13,
// so the two tables must change together.
constexpr uint32_t kCsAttribute[4] = {0x1E, 0x1D, 0x1B, 0x0F};

// The bits that command 0x50 clears. The suspend bits are left out because only a resume or a
// device reset ends a suspension.
constexpr uint8_t SR_ERRORS = SR_ERASE_ERROR | SR_PROGRAM_ERROR | SR_VPEN_LOW | SR_LOCKED;
// Both bits together report a broken command sequence, while one alone reports a failed erase or
// program.
constexpr uint8_t SR_SEQUENCE_ERROR = SR_ERASE_ERROR | SR_PROGRAM_ERROR;

}  // namespace

const ParallelModel* find_parallel_model(uint16_t id) {
    for (const ParallelModel& m : kParallelCatalog)
        if (m.id == id) return &m;
    return nullptr;
}

// Returns an empty string on success, otherwise the reason the contents could not be mapped. The
// bars, stats and errors pointers are kept, so their targets must outlive the powered interface.
std::string ParallelBus::power_on(const AdapterConfig& cfg, const uint32_t* bars, AdapterStats* stats,
                                  std::vector<std::string>* errors) {
    bars_ = bars;
    stats_ = stats;
    errors_ = errors;
    has_bar0_ = cfg.bars[0].present && !cfg.bars[0].io;
    bar0_size_ = cfg.bars[0].size;
    has_bar4_ = cfg.bars[4].present && !cfg.bars[4].io;
    bar4_size_ = cfg.bars[4].size < PAR_WINDOW ? cfg.bars[4].size : PAR_WINDOW;
    stuck_bits_ = cfg.stuck_bits;
    erase_fail_ = cfg.erase_fail;
    chips_.clear();
    chips_.reserve(cfg.parallel.size());
    for (size_t k = 0; k < cfg.parallel.size(); ++k) {
        const ParallelChipConfig& pc = cfg.parallel[k];
        // The entry joins the list before its contents are mapped, so the power_off on failure
        // also visits this chip.
        chips_.emplace_back();
        ParallelChip& c = chips_.back();
        c.cs = pc.cs;
        c.id = pc.id;
        c.size = pc.size;
        c.decode_base = pc.decode_base;
        c.decode_size = pc.decode_size;
        c.locked.assign(c.size / PAR_BLOCK, pc.locked);
        std::string why = map_contents(pc.contents, c.size, &c.mem, &c.fd);
        if (!why.empty()) {
            power_off();
            return why;
        }
        // One decode window per chip, in machine-file order.
        decode_[k][0] = 0x01 | 0x20 | kCsAttribute[c.cs] << 8 | ((c.decode_size >> 16) - 1) << 16;
        // The base keeps its upper 16 bits, in step with the control word's size field, which
        // holds the number of 64 KiB units less one: 0x400000 bytes gives 0x3F.
        decode_[k][1] = c.decode_base & 0xFFFF0000u;
    }
    return "";
}

// Entries stay in chips_ until the next power_on clears the list.
void ParallelBus::power_off() {
    for (ParallelChip& c : chips_) {
        unmap_contents(&c.mem, &c.fd, c.size);
    }
}

// The pointer refers into chips_, so it must not be kept across a power_on, which rebuilds that
// vector.
ParallelChip* ParallelBus::chip(int cs) {
    for (ParallelChip& c : chips_)
        if (c.cs == cs) return &c;
    return nullptr;
}

// Null covers two cases: no select word is in effect, or the selected number has no chip fitted.
ParallelChip* ParallelBus::selected() { return selected_cs_ < 0 ? nullptr : chip(selected_cs_); }

// The window is open when page bit 0 is set and the programmed base equals the current BAR4
// address without its low four bits. BAR4 is read afresh each time, so moving it closes the window
// until the base register is rewritten to match.
bool ParallelBus::window_live() const {
    return has_bar4_ && (page_ & 1) && window_base_ == (bars_[4] & ~0xFu);
}

void ParallelBus::protocol_error(const char* what, uint32_t value) {
    ++stats_->protocol_errors;
    if (errors_->size() < MAX_ERROR_TEXTS) {
        char text[96];
        std::snprintf(text, sizeof text, "%s 0x%X", what, (unsigned)value);
        errors_->push_back(text);
    }
}

uint32_t* ParallelBus::reg_slot(uint32_t off) {
    // Rows are 16 bytes and columns 4: offset 0x20014 is 0x14 into the table, giving
    // decode_[1][1], the second window's base.
    if (off >= PAR_DECODE && off < PAR_DECODE + sizeof decode_ && off % 4 == 0)
        return &decode_[(off - PAR_DECODE) / 16][(off % 16) / 4];
    switch (off) {
    case PAR_BUS_CTRL: return &bus_ctrl_;
    case PAR_CS_STAGE: return &cs_stage_;
    case PAR_WINDOW_CTRL: return &window_ctrl_;
    case PAR_CS_APPLY: return &cs_apply_;
    case PAR_WINDOW_BASE: return &window_base_;
    case PAR_PAGE: return &page_;
    case PAR_RESET_CTRL: return &reset_ctrl_;
    default: return nullptr;
    }
}

// Looks at a register without touching the statistics or finishing a reset, so PAR_RESET still
// shows 1 after its time is up until read() polls it. Offsets without a slot, the heartbeat
// included, give 0.
uint32_t ParallelBus::reg(uint32_t off) {
    if (off == PAR_RESET) return resetting_ ? 1 : 0;
    uint32_t* slot = reg_slot(off);
    return slot ? *slot : 0;
}

// A false result means the access was not claimed and nothing was counted. The subtraction is
// unsigned, so an address below a BAR wraps to a large offset and fails the size test.
bool ParallelBus::read(uint32_t phys, int width, uint64_t now, uint32_t* value) {
    uint32_t off = phys - (bars_[0] & ~0xFu);
    if (has_bar0_ && off < bar0_size_) {
        if (width != 4) return false;
        if (off == PAR_HEARTBEAT) {
            *value = (uint32_t)now;
        } else if (off == PAR_RESET) {
            // Reset completes only when this register is polled after the deadline. Completion
            // returns each chip to array reads and drops any operation, even an erase that never
            // ends; contents and lock bits survive.
            if (resetting_ && !reset_held_ && now >= reset_until_) {
                resetting_ = false;
                for (ParallelChip& c : chips_) {
                    c.mode = ParallelChip::Mode::array;
                    c.sr = 0;
                    c.op = ParallelChip::Op::none;
                    c.suspended = false;
                }
            }
            *value = resetting_ ? 1 : 0;
        } else if (uint32_t* slot = reg_slot(off)) {
            *value = *slot;
        } else {
            return false;
        }
        ++stats_->register_reads;
        return true;
    }
    uint32_t at = phys - (bars_[4] & ~0xFu);
    if (!has_bar4_ || at >= bar4_size_) return false;
    // A closed window or missing chip still claims the read, and each byte then comes back as
    // 0xFF.
    ParallelChip* c = window_live() ? selected() : nullptr;
    uint32_t v = 0;
    // Wide reads become one chip read per byte, lowest address in the lowest bits. The page
    // register's upper half supplies the high address bits: page 0x00030001 and window offset 0x10
    // reach chip address 0x30010.
    for (int i = 0; i < width; ++i) {
        uint8_t byte = 0xFF;
        if (c) byte = chip_read(*c, ((page_ >> 16) << 16 | ((at + (uint32_t)i) & 0xFFFF)) & (c->size - 1), now);
        v |= (uint32_t)byte << (8 * i);
    }
    *value = v;
    return true;
}

bool ParallelBus::write(uint32_t phys, int width, uint32_t value, uint64_t now) {
    uint32_t off = phys - (bars_[0] & ~0xFu);
    if (has_bar0_ && off < bar0_size_) {
        if (width != 4) return false;
        if (off == PAR_RESET) {
            // Writing 1 again during a reset restarts the wait; writing 0 does not cancel it.
            if (value & 1) {
                resetting_ = true;
                reset_until_ = now + DEVICE_RESET_QUS;
            }
        } else if (uint32_t* slot = reg_slot(off)) {
            *slot = value;
            if (off == PAR_CS_APPLY) {
                // Each write here first drops the selection, so a failed or disabling apply leaves
                // no chip selected. Bit 0 enables and is ignored in the comparison: staging 0x1E12
                // and then applying 0x1E13 selects chip 0.
                selected_cs_ = -1;
                if ((value & 1) && (value & ~1u) != (cs_stage_ & ~1u))
                    protocol_error("chip select applied without its staged word", value);
                else if (value & 1)
                    for (int cs = 0; cs < 4; ++cs)
                        if (value == kCsWord[cs]) selected_cs_ = cs;
            }
        } else {
            return false;
        }
        ++stats_->register_writes;
        return true;
    }
    uint32_t at = phys - (bars_[4] & ~0xFu);
    if (!has_bar4_ || at >= bar4_size_) return false;
    ParallelChip* c = selected();
    // Only the first failing check is recorded, and the access is claimed either way, so a
    // rejected write never reaches the chip.
    if (width != 1)
        protocol_error("flash window written wider than a byte", value);
    else if (!window_live())
        protocol_error("flash window written while it is closed", value);
    else if (!c)
        protocol_error("flash written with no chip selected", value);
    else
        chip_write(*c, ((page_ >> 16) << 16 | (at & 0xFFFF)) & (c->size - 1), (uint8_t)value, now);
    return true;
}

// ---- the chip ----

void ParallelBus::settle(ParallelChip& c, uint64_t now) {
    // Operations finish lazily, on the next chip access after their deadline. A suspended one
    // keeps its op so that it can be resumed.
    if (c.op != ParallelChip::Op::none && !c.suspended && now >= c.busy_until) c.op = ParallelChip::Op::none;
}

void ParallelBus::start(ParallelChip& c, ParallelChip::Op op, uint64_t busy_qus, uint64_t now) {
    c.op = op;
    // NEVER is passed through as it is, because adding the current time would turn it into an
    // ordinary deadline.
    c.busy_until = busy_qus == NEVER ? NEVER : now + busy_qus;
    note_chip_busy(now, c.busy_until);
}

uint8_t ParallelBus::chip_read(ParallelChip& c, uint32_t address, uint64_t now) {
    settle(c, now);
    // While busy, a read at any address in any mode gives the status, which lets a driver poll for
    // completion.
    if (c.busy(now)) return c.status(now);
    switch (c.mode) {
    case ParallelChip::Mode::array: return c.mem[address];
    case ParallelChip::Mode::identifier:
        // Offsets repeat in every block: id 0x8917 reads as 0x89 at 0 and 0x17 at 2, while 4 gives
        // the lock bit of the addressed block.
        switch (address % PAR_BLOCK) {
        case 0: return (uint8_t)(c.id >> 8);
        case 2: return (uint8_t)c.id;
        case 4: return c.locked[address / PAR_BLOCK] ? 0x01 : 0x00;
        default: return 0x00;
        }
    case ParallelChip::Mode::buffer_count: return SR_READY;  // the write buffer is free
    default: return c.status(now);
    }
}

void ParallelBus::block_erase(ParallelChip& c, uint32_t address, uint64_t now) {
    uint32_t block = address / PAR_BLOCK;
    // A locked block fails at once, with no busy time and no erase counted.
    if (c.locked[block]) {
        c.sr |= SR_ERASE_ERROR | SR_LOCKED;
        return;
    }
    uint32_t start_address = block * PAR_BLOCK;
    ++stats_->block_erases;
    ++stats_->erase_counts[start_address];
    note_erase(start_address);
    bool fails = false;
    // Any configured address inside the block makes the erase fail: it is still counted, but the
    // contents stay and the chip remains busy with no deadline.
    for (uint32_t f : erase_fail_)
        if (f / PAR_BLOCK == block) fails = true;
    // The memory changes at the start of the erase; bus reads don't show it early because they
    // return status while busy.
    if (!fails) std::memset(c.mem + start_address, 0xFF, PAR_BLOCK);
    start(c, ParallelChip::Op::erase, fails ? NEVER : BLOCK_ERASE_QUS, now);
}

void ParallelBus::buffered_program(ParallelChip& c, uint64_t now) {
    // Checking the first byte is enough: a sequence that left its 32-byte line is refused before
    // this call, and a line never spans two blocks.
    if (c.locked[c.where[0] / PAR_BLOCK]) {
        c.sr |= SR_PROGRAM_ERROR | SR_LOCKED;
        return;
    }
    ++stats_->program_commands;
    stats_->bytes_programmed += c.count;
    bool failed = false;
    for (uint32_t i = 0; i < c.count; ++i) {
        uint32_t a = c.where[i];
        uint8_t keep = 0;
        for (const StuckBits& s : stuck_bits_)
            if (s.address == a) keep |= s.mask;
        // Programming only clears bits. With 0xFF in memory, data 0x0F and a stuck mask of 0x80,
        // the result is 0x8F, and the leftover 0x80 marks a failure.
        c.mem[a] &= (uint8_t)(c.data[i] | keep);
        // The chip checks what it programmed: a bit that stayed 1 is an error.
        if (c.mem[a] & (uint8_t)~c.data[i]) failed = true;
    }
    if (failed) c.sr |= SR_PROGRAM_ERROR;
    start(c, ParallelChip::Op::program, BUFFER_PROGRAM_QUS, now);
}

void ParallelBus::chip_write(ParallelChip& c, uint32_t address, uint8_t value, uint64_t now) {
    using Mode = ParallelChip::Mode;
    using Op = ParallelChip::Op;
    // Every bus write cycle the chip takes is one command cycle of its
    // protocol, data bytes of a buffered write included.
    controller_command();
    settle(c, now);
    // Three stages follow: a busy chip takes only status and suspend, a pending sequence consumes
    // the byte as its next cycle, and otherwise the byte is a new command.
    if (c.busy(now)) {
        if (value == 0x70) {
            c.mode = Mode::status;
        } else if (value == 0xB0 && (c.op == Op::erase || c.op == Op::program)) {
            c.suspended = true;
            // Saves the unspent time: an erase suspended after 100000 of its 400000 microseconds
            // has 300000 left when 0xD0 resumes it.
            c.remaining = c.busy_until == NEVER ? NEVER : c.busy_until - now;
            c.sr |= c.op == Op::erase ? SR_ERASE_SUSPENDED : SR_PROGRAM_SUSPENDED;
            c.mode = Mode::status;
        } else {
            protocol_error("command while the chip is busy", value);
        }
        return;
    }
    uint32_t block = address / PAR_BLOCK;
    switch (c.mode) {
    case Mode::erase_setup:
        c.mode = Mode::status;
        // The confirm must fall in the block named by the setup cycle. Status mode stays on after
        // the erase, so array data needs a 0xFF first.
        if (value == 0xD0 && block == c.setup_address / PAR_BLOCK)
            block_erase(c, address, now);
        else
            c.sr |= SR_SEQUENCE_ERROR;
        return;
    case Mode::lock_setup:
        c.mode = Mode::status;
        if (value == 0x01 || value == 0xD0) {
            // The block comes from this second cycle's address; 0x01 locks it and 0xD0 unlocks it.
            c.locked[block] = value == 0x01;
            start(c, Op::lock, LOCK_BIT_QUS, now);
        } else {
            c.sr |= SR_SEQUENCE_ERROR;
        }
        return;
    case Mode::buffer_count:
        if (value == 0xE8) return;  // asks for the buffer again
        // The byte is the count less one, so 0x00 means one byte and 0x1F the full 32.
        if (value >= PAR_BUFFER || block != c.setup_address / PAR_BLOCK) {
            c.sr |= SR_SEQUENCE_ERROR;
            c.mode = Mode::status;
            return;
        }
        c.count = value + 1u;
        c.got = 0;
        c.bad_sequence = false;
        c.mode = Mode::buffer_data;
        return;
    case Mode::buffer_data:
        if (c.got == 0) {
            // The first byte fixes the line. Later bytes may come in any order within it, since
            // each is stored with its own address.
            c.line = address / PAR_BUFFER;
            if (block != c.setup_address / PAR_BLOCK) c.bad_sequence = true;
        }
        if (address / PAR_BUFFER != c.line) {
            // The bytes are still collected after a mistake, so the rest of the data isn't taken
            // for commands; the confirm cycle then reports the error.
            c.bad_sequence = true;
            protocol_error("buffered write crosses its 32-byte line", address);
        }
        c.data[c.got] = value;
        c.where[c.got] = address;
        if (++c.got == c.count) c.mode = Mode::buffer_confirm;
        return;
    case Mode::buffer_confirm:
        c.mode = Mode::status;
        if (value == 0xD0 && !c.bad_sequence)
            buffered_program(c, now);
        else
            c.sr |= SR_SEQUENCE_ERROR;
        return;
    default: break;
    }
    switch (value) {
    case 0xFF: c.mode = Mode::array; return;
    case 0x90: c.mode = Mode::identifier; return;
    case 0x70: c.mode = Mode::status; return;
    case 0x50: c.sr &= (uint8_t)~SR_ERRORS; return;
    case 0x20: c.setup_address = address, c.mode = Mode::erase_setup; return;
    case 0x60: c.setup_address = address, c.mode = Mode::lock_setup; return;
    case 0xE8: c.setup_address = address, c.mode = Mode::buffer_count; return;
    case 0xD0:
        // Without a suspended operation, 0xD0 only switches to status reads.
        if (c.suspended) {
            c.suspended = false;
            c.busy_until = c.remaining == NEVER ? NEVER : now + c.remaining;
            c.sr &= (uint8_t)~(SR_ERASE_SUSPENDED | SR_PROGRAM_SUSPENDED);
        }
        c.mode = Mode::status;
        return;
    case 0xB0: c.mode = Mode::status; return;  // nothing to suspend
    // The read mode is left as it was.
    default: protocol_error("unknown flash command", value); return;
    }
}

// The span is the chip's own memory, so writes through it bypass commands, lock bits and busy
// times.
std::span<uint8_t> parallel_contents(int adapter, int cs) {
    ParallelBus* bus = parallel_bus(adapter);
    ParallelChip* c = bus ? bus->chip(cs) : nullptr;
    if (!c || !c->mem) return {};
    return {c->mem, c->size};
}

}  // namespace sim
