// Drives the emulated PC the way a program on it would: a fresh folder per
// test, flat memory set up, and the flash-interface registers of each wiring.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/machine.h"
#include "sim/sim.h"

namespace simtest {

namespace fs = std::filesystem;

// Runs the test in a fresh folder of its own with a fresh machine.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kssim-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = fs::current_path();
        fs::current_path(dir_);
        unsetenv("KSFLASH_MACHINE");
        unsetenv("KSFLASH_SIM_STATS");
        sim::reset();
    }
    void TearDown() override {
        sim::reset();
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Loads a machine; fails the test on a rejected file.
    void machine(const nlohmann::json& j) {
        std::string why = sim::use_machine_json(j.dump(), dir_.string());
        ASSERT_EQ(why, "") << j.dump();
    }
    fs::path dir_;
    fs::path old_;
};

// One adapter with a chip, the other keys given by the caller.
inline nlohmann::json one_adapter(const std::string& jedec, nlohmann::json extra = nlohmann::json::object(),
                                  nlohmann::json flash_extra = nlohmann::json::object()) {
    nlohmann::json flash = {{"jedec", jedec}, {"contents", "chip.bin"}};
    if (!flash_extra.is_null()) flash.update(flash_extra);
    nlohmann::json a = {{"device_id", "5D07"}, {"flash", flash}};
    if (!extra.is_null()) a.update(extra);
    return {{"adapters", {a}}};
}

// The program's way into flat real mode: A20 through the keyboard
// controller, a 4 GiB descriptor, back to real mode with GS = 0.
inline void kbc_wait_input_empty() {
    while (sim::port_in8(0x64) & 0x02) {
    }
}

inline void open_a20() {
    kbc_wait_input_empty();
    sim::port_out8(0x64, 0xAD);
    kbc_wait_input_empty();
    sim::port_out8(0x64, 0xD0);
    while (!(sim::port_in8(0x64) & 0x01)) {
    }
    uint8_t port = sim::port_in8(0x60);
    kbc_wait_input_empty();
    sim::port_out8(0x64, 0xD1);
    kbc_wait_input_empty();
    sim::port_out8(0x60, port | 0x02);
    kbc_wait_input_empty();
    sim::port_out8(0x64, 0xAE);
    kbc_wait_input_empty();
}

alignas(16) inline uint8_t g_flat_gdt[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0xCF, 0x00};

inline void enter_flat() {
    open_a20();
    uint32_t base = sim::linear_address(g_flat_gdt, sizeof g_flat_gdt);
    uint8_t image[6] = {0x10, 0x00, (uint8_t)base, (uint8_t)(base >> 8), (uint8_t)(base >> 16), (uint8_t)(base >> 24)};
    ASSERT_EQ(sim::load_gdtr(image), 0);
    ASSERT_EQ(sim::write_cr0(sim::read_cr0() | 1), 0);
    ASSERT_EQ(sim::load_segment(3, 0x08), 0);
    ASSERT_EQ(sim::write_cr0(sim::read_cr0() & ~1u), 0);
    ASSERT_EQ(sim::load_segment(3, 0), 0);
}

inline uint32_t rd32(uint32_t phys) { return sim::mem_read32(3, phys); }
inline void wr32(uint32_t phys, uint32_t v) { sim::mem_write32(3, phys, v); }

// The flash-interface registers of one wiring.
struct Regs {
    std::string wiring;  // indexed, plain, window_c0, io, window_64k
    uint32_t bar0 = 0xE0000000, bar5 = 0xE0900000;
    uint16_t io = 0xD000;

    bool staged() const { return wiring == "window_c0" || wiring == "io"; }
    uint32_t read(uint32_t off) const {
        if (wiring == "indexed") return wr32(bar5 + 0xA8, off | 0x06000000), rd32(bar5 + 0xAC);
        if (wiring == "plain") return wr32(bar5 + 0xA8, off), rd32(bar5 + 0xAC);
        if (wiring == "window_c0") return rd32(bar5 + 0xC0 + off);
        if (wiring == "io") return sim::port_in32((uint16_t)(io + 0x10 + off));
        return rd32(bar0 + 0x10000 + off);
    }
    void write(uint32_t off, uint32_t v) const {
        if (wiring == "indexed") return wr32(bar5 + 0xA8, off | 0x06000000), wr32(bar5 + 0xAC, v);
        if (wiring == "plain") return wr32(bar5 + 0xA8, off), wr32(bar5 + 0xAC, v);
        if (wiring == "window_c0") return wr32(bar5 + 0xC0 + off, v);
        if (wiring == "io") return sim::port_out32((uint16_t)(io + 0x10 + off), v);
        wr32(bar0 + 0x10000 + off, v);
    }
    // Polls the busy bit a bounded number of times; true when idle.
    bool wait_ready(int polls = 1000) const {
        uint32_t busy = staged() ? 0x00100000 : 0x10;
        for (int i = 0; i < polls; ++i)
            if (!(read(0x00) & busy)) return true;
        return false;
    }
    // One flash command; returns SPI_DATA afterwards.
    uint32_t command(uint8_t op, int count = 0, bool reading = false, int64_t address = -1, uint32_t data = 0) const {
        if (!reading && count) write(0x08, data);
        if (staged()) {
            uint32_t w = (uint32_t)op << 24 | (uint32_t)count << 19 | (reading ? 1u << 23 : 0);
            if (address >= 0) w |= 1u << 22 | ((uint32_t)address & 0x3FFFF);
            write(0x00, 0x20000000);
            write(0x04, w);
            write(0x00, 0x20100000);
        } else {
            if (address >= 0) write(0x04, (uint32_t)address);
            write(0x00, (uint32_t)op << 16 | 0x30 | (uint32_t)count << 8 | (address >= 0 ? 0x1000 : 0) |
                            (reading ? 0x2000 : 0));
        }
        EXPECT_TRUE(wait_ready()) << "controller stayed busy after opcode " << (int)op;
        return read(0x08);
    }
    uint8_t status() const { return (uint8_t)command(0x05, 1, true); }
    // Polls the status register until write-in-progress clears; true when it did.
    bool wait_idle(int polls = 100) const {
        for (int i = 0; i < polls; ++i)
            if (!(status() & 0x01)) return true;
        return false;
    }
    void wren() const { command(0x06); }
    uint32_t read4(uint32_t address) const { return command(0x03, 4, true, address); }
    void program(uint32_t address, uint32_t data, int count = 1) const {
        wren();
        command(0x02, count, false, address, data);
        EXPECT_TRUE(wait_idle());
    }
    void erase(uint8_t op, int64_t address = -1) const {
        wren();
        command(op, 0, false, address);
    }
};

inline std::string wiring_interface(const std::string& wiring) {
    return wiring == "plain" ? "indexed" : wiring;
}

inline nlohmann::json wiring_keys(const std::string& wiring) {
    nlohmann::json j = {{"interface", wiring_interface(wiring)}};
    if (wiring == "plain") j["index_mode"] = "plain";
    return j;
}

}  // namespace simtest
