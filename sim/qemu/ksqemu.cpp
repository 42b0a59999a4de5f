// ksqemu: QEMU with the emulated PC's adapters on its PCI bus.
//
//   ksqemu QEMU [ARGUMENT...]
//
// Starts QEMU with the arguments given and one x-pci-proxy-dev device for
// every adapter of the emulated machine (KSFLASH_MACHINE, or the default
// machine), at the adapter's own bus, device and function, and serves their
// configuration space and BARs from the emulated PC until QEMU ends. The
// guest's firmware assigns the BARs and its kernel lists the functions; a
// program in the guest then reaches the adapters' registers, controllers
// and chips as on the emulated PC, with the same contents files and
// KSFLASH_SIM_STATS. A bus from 1 to 0x20 is the secondary bus of a PCI
// bridge on bus 0: bridges take the slots from 1F down, one per bus number
// up to the highest an adapter uses. A bus above 0x20 lies behind a host
// bridge of its own, QEMU's expander (pxb) on bus 0 in the slots below the
// bridges: its root bus is the number below, and the bridge QEMU puts on
// that root gives the adapter's bus. The chips' busy times pass in real
// time, as the program in the guest waits on its own clock.
//
// QEMU must share its guest memory (-object memory-backend-memfd,id=M,
// size=S,share=on -machine memory-backend=M). The status is QEMU's, or 125
// when it cannot be started; at the machine file's power cut QEMU is killed
// with the devices and the status is 5, as for the emulated binaries.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/machine.h"
#include "sim/sim.h"

namespace {

// The multi-process protocol of QEMU's proxy device.
enum Command : int32_t {
    SYNC_SYSMEM = 0,
    RET = 1,
    PCI_CFGWRITE = 2,
    PCI_CFGREAD = 3,
    BAR_WRITE = 4,
    BAR_READ = 5,
    SET_IRQFD = 6,
    DEVICE_RESET = 7,
};

struct Header {
    int32_t cmd;
    int32_t padding;
    uint64_t size;  // payload bytes after the header
};

struct ConfigAccess {
    uint32_t addr;
    uint32_t val;
    int32_t len;
};

struct BarAccess {
    uint64_t addr;  // guest-physical address or port
    uint64_t val;
    uint32_t size;
    uint8_t memory;
    uint8_t padding[3];
};

constexpr size_t MAX_PAYLOAD = 512;  // the largest message, SYNC_SYSMEM, has 192 bytes
constexpr int MAX_FDS = 8;

struct Function {
    unsigned bus, device, function;
    bool multifunction;
    int socket = -1;        // ours
    int qemu_socket = -1;   // QEMU's end
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "ksqemu: %s\n", why.c_str());
    std::exit(125);
}

// Configuration mechanism #1 of the emulated PC reaches every function.
uint32_t cf8(const Function& f, uint32_t reg) {
    return 0x80000000u | f.bus << 16 | f.device << 11 | f.function << 8 | (reg & 0xFC);
}

uint32_t config_read(const Function& f, uint32_t reg, int len) {
    sim::port_out32(0xCF8, cf8(f, reg));
    if (len == 4 && reg % 4 == 0) return sim::port_in32(0xCFC);
    if (len == 2 && reg % 2 == 0) return sim::port_in16(uint16_t(0xCFC + (reg & 3)));
    uint32_t value = 0;
    for (int i = 0; i < len; ++i) {
        sim::port_out32(0xCF8, cf8(f, reg + i));
        value |= uint32_t(sim::port_in8(uint16_t(0xCFC + ((reg + i) & 3)))) << (8 * i);
    }
    return value;
}

void config_write(const Function& f, uint32_t reg, int len, uint32_t value) {
    sim::port_out32(0xCF8, cf8(f, reg));
    if (len == 4 && reg % 4 == 0) return sim::port_out32(0xCFC, value);
    if (len == 2 && reg % 2 == 0) return sim::port_out16(uint16_t(0xCFC + (reg & 3)), uint16_t(value));
    for (int i = 0; i < len; ++i) {
        sim::port_out32(0xCF8, cf8(f, reg + i));
        sim::port_out8(uint16_t(0xCFC + ((reg + i) & 3)), uint8_t(value >> (8 * i)));
    }
}

std::vector<Function> find_functions() {
    std::vector<Function> found;
    for (unsigned bus = 0; bus < 256; ++bus) {
        for (unsigned dev = 0; dev < 32; ++dev) {
            for (unsigned fn = 0; fn < 8; ++fn) {
                Function f{bus, dev, fn, false};
                if (config_read(f, 0, 4) == 0xFFFFFFFFu) continue;
                f.multifunction = (config_read(f, 0x0E, 1) & 0x80) != 0;
                found.push_back(f);
            }
        }
    }
    return found;
}

// The BARs lie where the guest's firmware puts them, anywhere in 4 GiB.
void open_a20() {
    sim::port_out8(0x64, 0xD0);
    uint8_t port = sim::port_in8(0x60);
    sim::port_out8(0x64, 0xD1);
    sim::port_out8(0x60, uint8_t(port | 0x02));
}

constexpr unsigned FIRST_EXPANDER_BUS = 0x21;

std::vector<std::string> device_arguments(std::vector<Function>& functions) {
    unsigned top_bus = 0;
    std::vector<unsigned> expanded;  // the buses behind an expander, each once
    for (const Function& f : functions) {
        if (f.bus < FIRST_EXPANDER_BUS) top_bus = std::max(top_bus, f.bus);
        else if (std::find(expanded.begin(), expanded.end(), f.bus) == expanded.end()) expanded.push_back(f.bus);
    }
    const unsigned first_bridge_slot = 0x20 - top_bus;
    if (first_bridge_slot < 4 + expanded.size()) fail("the buses of the adapters need more slots than bus 0 has");
    const unsigned first_free_slot = first_bridge_slot - unsigned(expanded.size());
    std::vector<std::string> args;
    char text[160];
    for (unsigned bus = 1; bus <= top_bus; ++bus) {
        std::snprintf(text, sizeof text, "pci-bridge,id=ksbus%u,chassis_nr=%u,shpc=off,bus=pci.0,addr=0x%x", bus, bus,
                      first_bridge_slot + bus - 1);
        args.insert(args.end(), {"-device", text});
    }
    for (size_t i = 0; i < expanded.size(); ++i) {
        std::snprintf(text, sizeof text, "pxb,id=ksbus%u,bus_nr=%u,bus=pci.0,addr=0x%x", expanded[i], expanded[i] - 1,
                      first_free_slot + unsigned(i));
        args.insert(args.end(), {"-device", text});
    }
    for (size_t i = 0; i < functions.size(); ++i) {
        Function& f = functions[i];
        if (f.bus == 0 && (f.device < 2 || f.device >= first_free_slot)) {
            std::snprintf(text, sizeof text, "an adapter at 00:%02x.%u takes a slot of QEMU's or of a bridge", f.device,
                          f.function);
            fail(text);
        }
        bool slot_has_function0 = false;
        for (const Function& g : functions) slot_has_function0 |= g.bus == f.bus && g.device == f.device && g.function == 0;
        if (!slot_has_function0) fail("an adapter at a function other than 0 needs function 0 of its slot");
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) fail("no socket pair");
        f.socket = pair[0];
        f.qemu_socket = pair[1];
        std::snprintf(text, sizeof text, "x-pci-proxy-dev,id=ks%zu,fd=%d,bus=%s%u,addr=0x%x.%u%s", i, pair[1],
                      f.bus == 0 ? "pci." : "ksbus", f.bus, f.device, f.function,
                      f.multifunction ? ",multifunction=on" : "");
        args.insert(args.end(), {"-device", text});
    }
    return args;
}

// ---- messages ----

bool read_all(int fd, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// One message: its header, the descriptors that came with it (closed: the
// device needs neither guest memory nor interrupts) and its payload.
bool receive(int fd, Header* header, uint8_t* payload) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)];
    iovec iov{header, sizeof *header};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            close(received);
        }
    }
    if (size_t(n) < sizeof *header && !read_all(fd, reinterpret_cast<uint8_t*>(header) + n, sizeof *header - size_t(n)))
        return false;
    if (header->size > MAX_PAYLOAD) fail("a message of " + std::to_string(header->size) + " bytes");
    return read_all(fd, payload, header->size);
}

void reply(int fd, bool with_value, uint64_t value) {
    uint8_t out[sizeof(Header) + sizeof value];
    Header header{RET, 0, with_value ? sizeof value : 0};
    std::memcpy(out, &header, sizeof header);
    std::memcpy(out + sizeof header, &value, sizeof value);
    const size_t size = sizeof header + header.size;
    if (write(fd, out, size) != ssize_t(size)) fail("QEMU took no reply");
}

uint64_t bar_access(const BarAccess& a, bool write) {
    uint64_t value = 0;
    // An access of 8 bytes is two of 4, low half first.
    for (uint32_t done = 0; done < a.size; done += 4) {
        const int width = int(std::min<uint32_t>(a.size - done, 4));
        const uint32_t part = uint32_t(a.val >> (8 * done));
        uint32_t got = 0;
        if (a.memory) {
            const uint32_t address = uint32_t(a.addr + done);
            if (write) sim::bus_write(address, width, part); else got = sim::bus_read(address, width);
        } else {
            const uint16_t port = uint16_t(a.addr + done);
            if (write) {
                if (width == 1) sim::port_out8(port, uint8_t(part));
                else if (width == 2) sim::port_out16(port, uint16_t(part));
                else sim::port_out32(port, part);
            } else {
                got = width == 1 ? sim::port_in8(port) : width == 2 ? sim::port_in16(port) : sim::port_in32(port);
            }
        }
        value |= uint64_t(got) << (8 * done);
    }
    return value;
}

// The emulated clock runs at least as fast as the real one.
void follow_real_time() {
    static uint64_t last_ns = 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ns = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
    if (last_ns == 0) last_ns = ns;
    const uint64_t us = (ns - last_ns) / 1000;
    if (us == 0) return;
    sim::advance_us(us);
    last_ns += us * 1000;
}

// Serves one message; false when QEMU has closed the device.
bool serve(const Function& f) {
    Header header{};
    alignas(8) uint8_t payload[MAX_PAYLOAD];
    if (!receive(f.socket, &header, payload)) return false;
    follow_real_time();
    ConfigAccess config{};
    BarAccess bar{};
    std::memcpy(&config, payload, std::min<size_t>(sizeof config, header.size));
    std::memcpy(&bar, payload, std::min<size_t>(sizeof bar, header.size));
    switch (header.cmd) {
    case SYNC_SYSMEM:
    case SET_IRQFD: return true;  // no reply is awaited
    case PCI_CFGREAD:
        reply(f.socket, true, config.addr < 256 ? config_read(f, config.addr, config.len) : 0);
        return true;
    case PCI_CFGWRITE:
        if (config.addr < 256) config_write(f, config.addr, config.len, config.val);
        reply(f.socket, true, 0);
        return true;
    case BAR_READ: reply(f.socket, true, bar_access(bar, false)); return true;
    case BAR_WRITE:
        bar_access(bar, true);
        reply(f.socket, true, 0);
        return true;
    case DEVICE_RESET: reply(f.socket, false, 0); return true;
    default: fail("unknown command " + std::to_string(header.cmd));
    }
}

// A stop asked of ksqemu is QEMU's: the devices go when it has gone, and
// the statistics are written then.
pid_t g_qemu = 0;
void forward_to_qemu(int signal) {
    if (g_qemu > 0) kill(g_qemu, signal);
}

// The machine file's power cut takes the whole machine: QEMU ends at once,
// its disks holding what the guest had written to them, nothing more.
void cut_qemu() {
    if (g_qemu <= 0) return;
    kill(g_qemu, SIGKILL);
    while (waitpid(g_qemu, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ksqemu QEMU [ARGUMENT...]\n");
        return 2;
    }
    std::vector<Function> functions = find_functions();
    open_a20();
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& a : device_arguments(functions)) args.push_back(a);

    std::fflush(nullptr);
    pid_t qemu = fork();
    if (qemu < 0) fail("cannot fork");
    if (qemu == 0) {
        for (const Function& f : functions) close(f.socket);
        std::vector<char*> exec_args;
        for (std::string& a : args) exec_args.push_back(a.data());
        exec_args.push_back(nullptr);
        execvp(exec_args[0], exec_args.data());
        std::fprintf(stderr, "ksqemu: cannot start %s\n", exec_args[0]);
        _exit(125);
    }
    g_qemu = qemu;
    sim::on_power_cut(cut_qemu);
    struct sigaction forward{};
    forward.sa_handler = forward_to_qemu;
    forward.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGINT, &forward, nullptr);
    // QEMU holds its ends now: its exit closes them.
    for (const Function& f : functions) close(f.qemu_socket);

    std::vector<pollfd> polled;
    for (const Function& f : functions) polled.push_back({f.socket, POLLIN, 0});
    size_t open_count = polled.size();
    while (open_count > 0) {
        if (poll(polled.data(), polled.size(), -1) < 0) continue;
        for (size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            if (!serve(functions[i])) {
                close(polled[i].fd);
                polled[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(qemu, &status, 0) < 0) {
    }
    // The statistics are written at exit, as for the program.
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
