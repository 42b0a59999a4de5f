// dospc: runs a real-mode DOS program on a CPU emulator with the emulated PC
// around it. The processor is Unicorn's; ports, memory above the first
// megabyte, the PCI BIOS and the keyboard are the emulated PC's, with its
// machine file, contents files and statistics as for the Linux binary. DOS
// itself is the few services a C runtime uses, on host files in the
// current folder, with the console on standard input and output.
//
//   dospc [--name NAME] [--drop-limits] PROGRAM.EXE [ARGUMENT...]
//
// NAME is the program's name in its environment block (C:\NAME), which the
// program takes as argv[0]; the file's own name by default. The machine
// status word shows the machine file's "v86", as a virtual-8086 monitor
// shows it. --drop-limits makes every DOS and BIOS call leave the data
// segments with 64 KiB limits, as a memory manager or a disk cache that
// switches modes itself may: an access beyond them before the program has
// entered protected mode again is a fault. Host files that are neither
// regular files nor folders (pipes, devices) are DOS character devices that
// read nothing. The status is the program's exit code; 6 for a processor
// exception or an access beyond a segment limit, 7 when the program cannot
// be loaded, 8 for a DOS or BIOS call the host does not provide.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicorn/unicorn.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/sim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Conventional memory and the high memory area; everything above is the
// emulated PC's bus.
constexpr uint32_t RAM_SIZE = 0x110000;
constexpr uint16_t ENVIRONMENT_SEGMENT = 0x0100;
constexpr uint32_t ENVIRONMENT_MAX = 0x7FF0;
constexpr uint16_t PSP_SEGMENT = 0x0900;
constexpr uint16_t MEMORY_TOP_SEGMENT = 0xA000;
constexpr int MAX_HANDLES = 20;

constexpr int STATUS_EXCEPTION = 6;
constexpr int STATUS_LOAD = 7;
constexpr int STATUS_UNSUPPORTED = 8;

struct Dos {
    uc_engine* uc = nullptr;
    std::vector<uint8_t> ram = std::vector<uint8_t>(RAM_SIZE);
    std::string program_path;  // the host file
    std::string dos_name;      // C:\NAME
    int fds[MAX_HANDLES];
    bool device[MAX_HANDLES];  // a host pipe or device, seen as a DOS character device
    uint32_t code_start = 0, code_end = 0;
    bool drop_limits = false;  // --drop-limits
    bool limits_lost = false;  // a DOS or BIOS call left 64 KiB limits behind
};

Dos g_dos;

[[noreturn]] void stop(int status, const char* format, ...) {
    std::fflush(stdout);
    std::fputs("dospc: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(status);
}

uint32_t reg(int id) {
    uint32_t value = 0;
    uc_reg_read(g_dos.uc, id, &value);
    return value;
}

void set_reg(int id, uint32_t value) { uc_reg_write(g_dos.uc, id, &value); }

uint32_t linear(uint32_t segment, uint32_t offset) { return segment * 16 + (offset & 0xFFFF); }

uint8_t* guest(uint32_t address, uint32_t size) {
    if (address + uint64_t(size) > RAM_SIZE) stop(STATUS_EXCEPTION, "DOS buffer at 0x%X outside memory", address);
    return g_dos.ram.data() + address;
}

std::string guest_text(uint32_t address) {
    std::string text;
    for (uint8_t* p = guest(address, 1); *p != 0 && text.size() < 256; p = guest(++address, 1)) text += char(*p);
    return text;
}

void set_carry(bool carry) {
    uint32_t flags = reg(UC_X86_REG_EFLAGS);
    set_reg(UC_X86_REG_EFLAGS, carry ? flags | 1u : flags & ~1u);
}

void succeed(uint16_t ax) {
    set_reg(UC_X86_REG_AX, ax);
    set_carry(false);
}

// DOS error codes from the host's errno.
void fail(int error) {
    uint16_t code = error == ENOENT ? 2 : error == EMFILE ? 4 : error == EACCES || error == EISDIR ? 5
                    : error == EBADF ? 6 : 0x1F;
    set_reg(UC_X86_REG_AX, code);
    set_carry(true);
}

// A DOS name on the host: the drive goes, backslashes become slashes, and
// the program's own name is its file.
std::string host_path(const std::string& name) {
    std::string path = name;
    if (path.size() >= 2 && path[1] == ':') path = path.substr(2);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (strcasecmp(name.c_str(), g_dos.dos_name.c_str()) == 0) return g_dos.program_path;
    if (!path.empty() && path[0] == '/') path = path.substr(1);  // the root of C: is the current folder
    return path;
}

int new_handle(int fd, bool device) {
    for (int h = 5; h < MAX_HANDLES; ++h) {
        if (g_dos.fds[h] < 0) {
            g_dos.fds[h] = fd;
            g_dos.device[h] = device;
            return h;
        }
    }
    close(fd);
    return -1;
}

int handle_fd(uint32_t handle) { return handle < MAX_HANDLES ? g_dos.fds[handle] : -1; }

void open_file(uint32_t name_address, int flags) {
    std::string path = host_path(guest_text(name_address));
    // Opening a pipe would wait for its other end; DOS has none, only
    // character devices.
    struct stat info;
    bool device = stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
    int fd = device ? open("/dev/null", O_RDWR) : open(path.c_str(), flags, 0644);
    if (fd < 0) return fail(errno);
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        return fail(EACCES);
    }
    int h = new_handle(fd, device);
    if (h < 0) return fail(EMFILE);
    succeed(uint16_t(h));
}

void transfer(bool reading) {
    int fd = handle_fd(reg(UC_X86_REG_BX));
    uint32_t count = reg(UC_X86_REG_CX) & 0xFFFF;
    uint8_t* data = guest(linear(reg(UC_X86_REG_DS), reg(UC_X86_REG_DX)), count);
    if (fd < 0) return fail(EBADF);
    if (!reading && count == 0) {  // a write of nothing cuts the file here
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0 || ftruncate(fd, at) != 0) return fail(errno);
        return succeed(0);
    }
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = reading ? read(fd, data + done, count - done) : write(fd, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        done += uint32_t(n);
        if (reading && fd == 0) break;  // the console gives what it has
    }
    succeed(uint16_t(done));
}

void seek() {
    int fd = handle_fd(reg(UC_X86_REG_BX));
    if (fd < 0) return fail(EBADF);
    int32_t offset = int32_t((reg(UC_X86_REG_CX) & 0xFFFF) << 16 | (reg(UC_X86_REG_DX) & 0xFFFF));
    int origins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    uint32_t origin = reg(UC_X86_REG_AX) & 0xFF;
    if (origin > 2) return fail(EINVAL);
    off_t at = lseek(fd, offset, origins[origin]);
    if (at < 0) return fail(errno);
    if (at > off_t(0xFFFFFFFF)) return fail(EINVAL);  // beyond what DX:AX holds
    set_reg(UC_X86_REG_DX, uint32_t(at >> 16) & 0xFFFF);
    succeed(uint16_t(at));
}

// The full name DOS would give a file: drive, folders from the root, upper case.
void true_name() {
    std::string name = guest_text(linear(reg(UC_X86_REG_DS), reg(UC_X86_REG_SI)));
    std::error_code error;
    std::string full = fs::weakly_canonical(fs::absolute(host_path(name)), error).string();
    if (error || full.size() + 3 > 128) return fail(ENOENT);
    std::string text = "C:";
    for (char c : full) text += c == '/' ? '\\' : char(toupper(uint8_t(c)));
    std::memcpy(guest(linear(reg(UC_X86_REG_ES), reg(UC_X86_REG_DI)), uint32_t(text.size() + 1)), text.c_str(),
                text.size() + 1);
    succeed(0);
}

[[noreturn]] void end_program(int status) {
    std::fflush(stdout);
    std::exit(status);
}

void int21() {
    uint32_t ax = reg(UC_X86_REG_AX) & 0xFFFF;
    uint32_t name = linear(reg(UC_X86_REG_DS), reg(UC_X86_REG_DX));
    switch (ax >> 8) {
    case 0x3C: return open_file(name, O_RDWR | O_CREAT | O_TRUNC);
    case 0x3D: {
        static const int modes[] = {O_RDONLY, O_WRONLY, O_RDWR};
        if ((ax & 3) == 3) return fail(EINVAL);
        return open_file(name, modes[ax & 3]);
    }
    case 0x3E: {
        uint32_t h = reg(UC_X86_REG_BX) & 0xFFFF;
        int fd = handle_fd(h);
        if (fd < 0) return fail(EBADF);
        if (h >= 5) close(fd);
        g_dos.fds[h] = -1;
        return succeed(0);
    }
    case 0x3F: return transfer(true);
    case 0x40: return transfer(false);
    case 0x42: return seek();
    case 0x44:
        if ((ax & 0xFF) == 0) {
            uint32_t h = reg(UC_X86_REG_BX) & 0xFFFF;
            if (handle_fd(h) < 0) return fail(EBADF);
            // The console or a character device, or a file on C:. Standard
            // output is the console only where the host's is a terminal.
            const bool console = h <= 2 && (h != 1 || isatty(STDOUT_FILENO));
            set_reg(UC_X86_REG_DX, console || g_dos.device[h] ? 0x80D3 : 0x0002);
            return succeed(0);
        }
        break;
    case 0x4C: end_program(int(ax & 0xFF));
    case 0x0D: return succeed(uint16_t(ax));  // disk reset: the host's files are written at once
    case 0x2C: {  // the time of day, from the host's clock
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        set_reg(UC_X86_REG_CX, uint32_t(local.tm_hour << 8 | local.tm_min));
        set_reg(UC_X86_REG_DX, uint32_t(local.tm_sec << 8 | int(now.tv_nsec / 10000000)));
        return succeed(uint16_t(ax));
    }
    case 0x41: {
        std::string path = host_path(guest_text(name));
        if (unlink(path.c_str()) != 0) return fail(errno);
        return succeed(0);
    }
    case 0x68: {
        int fd = handle_fd(reg(UC_X86_REG_BX) & 0xFFFF);
        if (fd < 0) return fail(EBADF);
        if (fd > 2) fsync(fd);
        return succeed(0);
    }
    case 0x60: return true_name();
    default: break;
    }
    stop(STATUS_UNSUPPORTED, "DOS function %04X is not provided", ax);
}

void int1a() {
    uint32_t ax = reg(UC_X86_REG_AX) & 0xFFFF;
    if ((ax >> 8) != 0xB1) stop(STATUS_UNSUPPORTED, "BIOS time function %04X is not provided", ax);
    sim::BiosRegs r{uint16_t(ax), uint16_t(reg(UC_X86_REG_BX)), uint16_t(reg(UC_X86_REG_CX)),
                    uint16_t(reg(UC_X86_REG_DI)), 0};
    sim::int1a(&r);
    set_reg(UC_X86_REG_AX, r.ax);
    set_reg(UC_X86_REG_BX, r.bx);
    set_reg(UC_X86_REG_CX, r.cx);
    set_reg(UC_X86_REG_DI, r.di);
    set_carry(r.carry != 0);
}

void int16() {
    uint32_t ah = (reg(UC_X86_REG_AX) >> 8) & 0xFF;
    if (ah != 0x00 && ah != 0x10) stop(STATUS_UNSUPPORTED, "keyboard function %02X is not provided", ah);
    int key = sim::read_key();
    set_reg(UC_X86_REG_AX, key < 0 ? 0 : uint32_t(key));  // end of input reads as no key at all
}

void on_interrupt(uc_engine*, uint32_t number, void*) {
    // A software interrupt leaves IP past its two bytes; an exception leaves
    // it on the faulting instruction.
    uint32_t at = linear(reg(UC_X86_REG_CS), reg(UC_X86_REG_IP));
    bool software = at >= 2 && at <= RAM_SIZE && g_dos.ram[at - 2] == 0xCD && g_dos.ram[at - 1] == number;
    if (!software) {
        stop(STATUS_EXCEPTION, "processor exception %u at %04X:%04X", number, reg(UC_X86_REG_CS) & 0xFFFF,
             reg(UC_X86_REG_IP) & 0xFFFF);
    }
    if (g_dos.drop_limits) g_dos.limits_lost = true;
    switch (number) {
    case 0x21: return int21();
    case 0x1A: return int1a();
    case 0x16: return int16();
    case 0x20: end_program(0);
    default: stop(STATUS_UNSUPPORTED, "interrupt %02X is not provided", number);
    }
}

// An access beyond 64 KiB of a segment whose limit a DOS or BIOS call took
// back, as the emulated PC reports it for the Linux binary.
void check_limits(uint32_t address) {
    if (g_dos.limits_lost) stop(STATUS_EXCEPTION, "segment limit exceeded at 0x%08X", address);
}

void on_far_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void*) { check_limits(uint32_t(address)); }

// "mov reg, cr0" that sets PE: the program is entering protected mode, where
// it loads its segments with 4 GiB limits again.
void on_cr0_write(uc_engine*, uint64_t address, uint32_t, void*) {
    static const int regs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    if (reg(regs[g_dos.ram[address + 2] & 7]) & 1) g_dos.limits_lost = false;
}

// The instruction after "smsw ax": AX holds the machine status word, whose
// protection-enable bit is the emulated PC's, as a virtual-8086 monitor
// shows it. Reading it is a hardware access, which loads the machine as the
// Linux binary's CR0 read does.
void after_smsw(uc_engine*, uint64_t, uint32_t, void*) {
    set_reg(UC_X86_REG_AX, (reg(UC_X86_REG_AX) & ~1u) | (sim::read_cr0() & 1));
}

// Every place of the program's code holding these instruction bytes.
std::vector<uint32_t> code_places(std::initializer_list<uint8_t> bytes, uint8_t last_mask) {
    std::vector<uint32_t> places;
    std::vector<uint8_t> b(bytes);
    for (uint32_t at = g_dos.code_start; at + b.size() <= g_dos.code_end; ++at) {
        bool same = true;
        for (size_t i = 0; i < b.size() && same; ++i)
            same = (g_dos.ram[at + i] & (i + 1 == b.size() ? last_mask : 0xFF)) == b[i];
        if (same) places.push_back(at);
    }
    return places;
}

uint32_t on_in(uc_engine*, uint32_t port, int size, void*) {
    switch (size) {
    case 1: return sim::port_in8(uint16_t(port));
    case 2: return sim::port_in16(uint16_t(port));
    default: return sim::port_in32(uint16_t(port));
    }
}

void on_out(uc_engine*, uint32_t port, int size, uint32_t value, void*) {
    switch (size) {
    case 1: return sim::port_out8(uint16_t(port), uint8_t(value));
    case 2: return sim::port_out16(uint16_t(port), uint16_t(value));
    default: return sim::port_out32(uint16_t(port), value);
    }
}

uint64_t on_bus_read(uc_engine*, uint64_t offset, unsigned size, void*) {
    check_limits(uint32_t(RAM_SIZE + offset));
    return sim::bus_read(uint32_t(RAM_SIZE + offset), int(size));
}

void on_bus_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void*) {
    check_limits(uint32_t(RAM_SIZE + offset));
    sim::bus_write(uint32_t(RAM_SIZE + offset), int(size), uint32_t(value));
}

// The block of NAME=value texts, then the count 1 and the program's name.
void write_environment() {
    std::vector<uint8_t> block;
    for (char** e = environ; *e != nullptr; ++e) {
        size_t n = strlen(*e);
        if (block.size() + n + 1 + 3 + g_dos.dos_name.size() + 1 > ENVIRONMENT_MAX) continue;
        block.insert(block.end(), *e, *e + n + 1);
    }
    if (block.empty()) block.push_back(0);
    block.push_back(0);
    block.push_back(1);
    block.push_back(0);
    block.insert(block.end(), g_dos.dos_name.begin(), g_dos.dos_name.end());
    block.push_back(0);
    std::memcpy(guest(linear(ENVIRONMENT_SEGMENT, 0), uint32_t(block.size())), block.data(), block.size());
}

void write_psp(const std::vector<std::string>& arguments) {
    uint8_t* psp = guest(linear(PSP_SEGMENT, 0), 256);
    psp[0] = 0xCD;  // int 20h
    psp[1] = 0x20;
    psp[2] = uint8_t(MEMORY_TOP_SEGMENT);
    psp[3] = uint8_t(MEMORY_TOP_SEGMENT >> 8);
    psp[0x2C] = uint8_t(ENVIRONMENT_SEGMENT);
    psp[0x2D] = uint8_t(ENVIRONMENT_SEGMENT >> 8);
    std::string tail;
    for (const std::string& a : arguments) tail += " " + a;
    if (tail.size() > 126) stop(STATUS_LOAD, "command line longer than 126 characters");
    psp[0x80] = uint8_t(tail.size());
    std::memcpy(psp + 0x81, tail.data(), tail.size());
    psp[0x81 + tail.size()] = '\r';
}

uint16_t word_at(const std::vector<uint8_t>& file, size_t at) { return uint16_t(file[at] | file[at + 1] << 8); }

// Loads the MZ file after the program segment prefix and sets the
// registers as DOS leaves them at the start.
void load_program() {
    FILE* f = std::fopen(g_dos.program_path.c_str(), "rb");
    if (f == nullptr) stop(STATUS_LOAD, "%s cannot be read", g_dos.program_path.c_str());
    std::vector<uint8_t> file;
    uint8_t piece[65536];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) file.insert(file.end(), piece, piece + n);
    std::fclose(f);
    if (file.size() < 28 || word_at(file, 0) != 0x5A4D) stop(STATUS_LOAD, "%s is no MZ executable", g_dos.program_path.c_str());
    uint32_t pages = word_at(file, 4), last = word_at(file, 2);
    uint32_t size = pages * 512 - (last != 0 ? 512 - last : 0);
    uint32_t header = word_at(file, 8) * 16u;
    if (size > file.size() || header > size) stop(STATUS_LOAD, "%s: the header does not match the file", g_dos.program_path.c_str());
    uint16_t load = PSP_SEGMENT + 0x10;
    uint32_t image = size - header;
    if (linear(load, 0) + image + word_at(file, 10) * 16u > linear(MEMORY_TOP_SEGMENT, 0))
        stop(STATUS_LOAD, "not enough memory for %s", g_dos.program_path.c_str());
    std::memcpy(guest(linear(load, 0), image), file.data() + header, image);
    for (uint32_t i = 0; i < word_at(file, 6); ++i) {
        size_t at = word_at(file, 24) + 4u * i;
        uint32_t fixup = linear(load + word_at(file, at + 2), word_at(file, at));
        uint8_t* p = guest(fixup, 2);
        uint16_t value = uint16_t(p[0] | p[1] << 8) + load;
        p[0] = uint8_t(value);
        p[1] = uint8_t(value >> 8);
    }
    // The code runs up to the data segment, which the header gives as SS.
    g_dos.code_start = linear(load + word_at(file, 22), 0);
    g_dos.code_end = linear(load + word_at(file, 14), 0);
    set_reg(UC_X86_REG_DS, PSP_SEGMENT);
    set_reg(UC_X86_REG_ES, PSP_SEGMENT);
    set_reg(UC_X86_REG_SS, load + word_at(file, 14));
    set_reg(UC_X86_REG_ESP, word_at(file, 16));
    set_reg(UC_X86_REG_CS, load + word_at(file, 22));
    set_reg(UC_X86_REG_EIP, word_at(file, 20));
}

}  // namespace

// Code hooks on every place of the program's code that holds an instruction
// the host must see.
uc_err hook_instructions(uc_engine* uc) {
    struct Wanted {
        std::vector<uint32_t> places;
        uint32_t after;  // the hook runs this many bytes later
        void* callback;
    };
    std::vector<Wanted> wanted;
    wanted.push_back({code_places({0x0F, 0x01, 0xE0}, 0xFF), 3, (void*)after_smsw});
    if (g_dos.drop_limits) wanted.push_back({code_places({0x0F, 0x22, 0xC0}, 0xF8), 0, (void*)on_cr0_write});
    for (const Wanted& w : wanted) {
        for (uint32_t at : w.places) {
            uc_hook hook;
            uc_err error = uc_hook_add(uc, &hook, UC_HOOK_CODE, w.callback, nullptr, at + w.after, at + w.after);
            if (error != UC_ERR_OK) return error;
        }
    }
    if (!g_dos.drop_limits) return UC_ERR_OK;
    // The work buffer lies beyond the first 64 KiB of the data segment.
    uc_hook hook;
    return uc_hook_add(uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void*)on_far_access, nullptr,
                       g_dos.code_end + 0x10000, RAM_SIZE - 1);
}

int main(int argc, char** argv) {
    int first = 1;
    std::string name;
    for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
        if (std::strcmp(argv[first], "--drop-limits") == 0) {
            g_dos.drop_limits = true;
        } else if (std::strcmp(argv[first], "--name") == 0 && first + 1 < argc) {
            name = argv[++first];
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: dospc [--name NAME] [--drop-limits] PROGRAM.EXE [ARGUMENT...]\n");
        return 2;
    }
    g_dos.program_path = argv[first];
    if (name.empty()) name = fs::path(g_dos.program_path).filename().string();
    g_dos.dos_name = "C:\\" + name;
    for (int h = 0; h < MAX_HANDLES; ++h) g_dos.fds[h] = h <= 2 ? h : -1;

    uc_err error = uc_open(UC_ARCH_X86, UC_MODE_16, &g_dos.uc);
    if (error != UC_ERR_OK) stop(STATUS_LOAD, "no processor: %s", uc_strerror(error));
    uc_engine* uc = g_dos.uc;
    error = uc_mem_map_ptr(uc, 0, RAM_SIZE, UC_PROT_ALL, g_dos.ram.data());
    if (error == UC_ERR_OK)
        error = uc_mmio_map(uc, RAM_SIZE, 0x100000000ull - RAM_SIZE, on_bus_read, nullptr, on_bus_write, nullptr);
    uc_hook hooks[3];
    if (error == UC_ERR_OK) error = uc_hook_add(uc, &hooks[0], UC_HOOK_INTR, (void*)on_interrupt, nullptr, 1, 0);
    if (error == UC_ERR_OK)
        error = uc_hook_add(uc, &hooks[1], UC_HOOK_INSN, (void*)on_in, nullptr, 1, 0, UC_X86_INS_IN);
    if (error == UC_ERR_OK)
        error = uc_hook_add(uc, &hooks[2], UC_HOOK_INSN, (void*)on_out, nullptr, 1, 0, UC_X86_INS_OUT);
    if (error != UC_ERR_OK) stop(STATUS_LOAD, "processor set-up: %s", uc_strerror(error));

    write_environment();
    write_psp(std::vector<std::string>(argv + first + 1, argv + argc));
    load_program();
    error = hook_instructions(uc);
    if (error != UC_ERR_OK) stop(STATUS_LOAD, "processor set-up: %s", uc_strerror(error));
    uint32_t start = linear(reg(UC_X86_REG_CS), reg(UC_X86_REG_EIP));
    error = uc_emu_start(uc, start, 0, 0, 0);
    stop(STATUS_EXCEPTION, "the processor stopped at %04X:%04X: %s", reg(UC_X86_REG_CS) & 0xFFFF,
         reg(UC_X86_REG_IP) & 0xFFFF, uc_strerror(error));
}
