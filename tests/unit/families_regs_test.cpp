// The register access methods: which bus cycles each one makes, seen through
// the emulated PC's access log.
#include <gtest/gtest.h>

#include <vector>

#include "families/adapter_table.h"
#include "families/regs.h"
#include "platform/flat.h"
#include "sim/machine.h"

namespace {

constexpr uint32_t BAR0 = 0xE0000000;  // defaults of the first adapter
constexpr uint32_t BAR5 = 0xE0900000;
constexpr uint16_t IO_BAR2 = 0xD000;

struct Cycle {
    bool write;
    bool io;
    uint32_t address;
    uint32_t value;  // checked for writes only
    bool operator==(const Cycle&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cycle& c) {
    return os << (c.write ? "write " : "read ") << (c.io ? "port " : "mem ") << std::hex << c.address << " = "
              << c.value;
}

class RegisterMethods : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim::use_machine_json(R"({"adapters": [{"device_id": "5D07"}]})"), "");
        enable_a20();
        enter_unreal_mode();
        sim::set_access_log(&log_);
    }
    void TearDown() override { sim::set_access_log(nullptr); }

    AdapterInfo adapter(uint16_t device_id, uint32_t reg_base) {
        AdapterInfo a{};
        a.vendor_id = SECOND_VENDOR_ID;
        a.device_id = device_id;
        a.reg_base = reg_base;
        return a;
    }

    // The logged cycles, 32 bits wide each, with read values blanked.
    std::vector<Cycle> cycles() {
        std::vector<Cycle> v;
        for (const auto& r : log_) {
            EXPECT_EQ(r.width, 4) << std::hex << r.address;
            v.push_back({r.write, r.io, r.address, r.write ? r.value : 0});
        }
        log_.clear();
        return v;
    }

    std::vector<sim::RegAccess> log_;
};

TEST_F(RegisterMethods, IndexedAddsTheAccessFlagsExceptForPlainIndexDevices) {
    AdapterInfo flagged = adapter(0x5D07, BAR5);
    AdapterInfo plain = adapter(0x5D10, BAR5);

    reg_read_indexed(&flagged, 0x14);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{{true, false, BAR5 + 0xA8, 0x06000014}, {false, false, BAR5 + 0xAC, 0}}));
    reg_write_indexed(&flagged, 0x18, 0xA1B2C3D4);
    EXPECT_EQ(cycles(),
              (std::vector<Cycle>{{true, false, BAR5 + 0xA8, 0x06000018}, {true, false, BAR5 + 0xAC, 0xA1B2C3D4}}));

    reg_read_indexed(&plain, 0x14);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{{true, false, BAR5 + 0xA8, 0x14}, {false, false, BAR5 + 0xAC, 0}}));
    reg_write_indexed(&plain, 0x18, 7);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{{true, false, BAR5 + 0xA8, 0x18}, {true, false, BAR5 + 0xAC, 7}}));
}

// The index register keeps the index written last: it goes out again only
// for another register, after an index written another way, and where the
// adapter may have changed it itself.
TEST_F(RegisterMethods, IndexedWritesTheIndexOnlyWhenItChanges) {
    AdapterInfo a = adapter(0x5D07, BAR5);
    const Cycle index_ctrl = {true, false, BAR5 + 0xA8, 0x06000000}, index_data = {true, false, BAR5 + 0xA8, 0x06000008};
    const Cycle read = {false, false, BAR5 + 0xAC, 0};
    auto write = [](uint32_t v) { return Cycle{true, false, BAR5 + 0xAC, v}; };

    reg_read_indexed(&a, 0x00);
    reg_read_indexed(&a, 0x00);
    reg_write_indexed(&a, 0x00, 5);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{index_ctrl, read, read, write(5)}));
    reg_write_indexed(&a, 0x08, 6);
    reg_read_indexed(&a, 0x08);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{index_data, write(6), read}));
    reg_write_indexed_flagged(&a, 0x70, 0);
    reg_read_indexed(&a, 0x08);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{{true, false, BAR5 + 0xA8, 0x02000070}, write(0), index_data, read}));
    forget_held_index(&a);
    reg_read_indexed(&a, 0x08);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{index_data, read}));

    // Two adapters of one kind each keep their own.
    AdapterInfo b = adapter(0x5D07, BAR0);
    reg_read_indexed(&b, 0x08);
    reg_read_indexed(&a, 0x08);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{{true, false, BAR0 + 0xA8, 0x06000008}, {false, false, BAR0 + 0xAC, 0}, read}));
}

TEST_F(RegisterMethods, FlaggedWriteCarriesTheCpuAccessFlagForEveryDevice) {
    for (uint16_t id : {uint16_t{0x5D07}, uint16_t{0x5D10}}) {
        AdapterInfo a = adapter(id, BAR5);
        reg_write_indexed_flagged(&a, 0x70, 0);
        EXPECT_EQ(cycles(), (std::vector<Cycle>{{true, false, BAR5 + 0xA8, 0x02000070}, {true, false, BAR5 + 0xAC, 0}}))
            << std::hex << id;
    }
}

TEST_F(RegisterMethods, WindowsAreOneCycleAtTheirDistanceFromTheBase) {
    AdapterInfo c0 = adapter(0x1A01, BAR5);
    AdapterInfo k64 = adapter(0x4A01, BAR0);

    reg_read_window_c0(&c0, 8);
    reg_write_window_c0(&c0, 0x10, 0x55);
    reg_read_window_64k(&k64, 8);
    reg_write_window_64k(&k64, 0x20, 0x66);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{{false, false, BAR5 + 0xC8, 0},
                                            {true, false, BAR5 + 0xD0, 0x55},
                                            {false, false, BAR0 + 0x10008, 0},
                                            {true, false, BAR0 + 0x10020, 0x66}}));
}

TEST_F(RegisterMethods, IoUsesOnlyTheLowSixteenBitsOfBaseAndOffset) {
    AdapterInfo a = adapter(0x2A01, 0xABCD0000u | IO_BAR2);
    reg_read_io(&a, 4);
    reg_write_io(&a, 0x00010008, 0x77);  // the offset's upper half is dropped too
    reg_read_io(&a, 0xFFF4);             // port arithmetic wraps at 16 bits
    io_read32(IO_BAR2, 0x1C);
    io_write32(IO_BAR2, 0x20, 0x88);
    EXPECT_EQ(cycles(), (std::vector<Cycle>{{false, true, IO_BAR2 + 0x14, 0},
                                            {true, true, IO_BAR2 + 0x18, 0x77},
                                            {false, true, IO_BAR2 + 0x04, 0},
                                            {false, true, IO_BAR2 + 0x1C, 0},
                                            {true, true, IO_BAR2 + 0x20, 0x88}}));
}

}  // namespace
