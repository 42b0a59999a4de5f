// The controller's command words and waits, checked register write by
// register write against a small fake controller and chip.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "machine_fixture.h"
#include "spi/spi.h"

namespace {

// A controller whose chip answers status reads with its write-enable latch
// and data reads with the low address byte of every byte (byte at a = a).
struct FakeController {
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (offset, value)
    int ctrl_reads = 0;
    uint32_t busy_bits = 0;  // bits SPI_CTRL reads back set
    bool staged = false;
    bool status_stuck_busy = false;  // write in progress never clears
    bool program_never_finishes = false;
    uint8_t status = 0;
    uint32_t address = 0;
    uint8_t opcode = 0;

    void command(uint8_t op) {
        opcode = op;
        if (op == 0x02 && program_never_finishes) status_stuck_busy = true;
        if (op == 0x06) status |= 0x02;
        if (op == 0x02 || op == 0x01 || op == 0x20 || op == 0xD8 || op == 0x52 || op == 0xC7 || op == 0x60) {
            status &= ~0x02;
        }
    }
    // The words of CTRL writes that started a command, in order.
    std::vector<uint32_t> ctrl_words() const {
        std::vector<uint32_t> out;
        for (auto [offset, value] : writes) {
            if (offset == SPI_CTRL) out.push_back(value);
        }
        return out;
    }
};

FakeController* g_Fake;

uint32_t fake_read(AdapterInfo*, uint32_t offset) {
    FakeController& f = *g_Fake;
    if (offset == SPI_CTRL) {
        ++f.ctrl_reads;
        return f.busy_bits;
    }
    if (offset == SPI_DATA) {
        if (f.opcode == 0x05) return f.status | (f.status_stuck_busy ? 0x01 : 0x00);
        uint32_t a = f.address;
        return (a & 0xFF) | ((a + 1) & 0xFF) << 8 | ((a + 2) & 0xFF) << 16 | ((a + 3) & 0xFF) << 24;
    }
    return 0;
}

void fake_write(AdapterInfo*, uint32_t offset, uint32_t value) {
    FakeController& f = *g_Fake;
    f.writes.emplace_back(offset, value);
    if (f.staged) {
        if (offset == SPI_ADDR) f.command(uint8_t(value >> 24));
    } else if (offset == SPI_ADDR) {
        f.address = value;
    } else if (offset == SPI_CTRL) {
        f.command(uint8_t(value >> 16));
    }
}

class SpiControllerTest : public MachineFixture {
protected:
    // family 5 (direct style) or 1 (staged style) by the device identifier
    void use(uint16_t device_id) {
        std::memset(&a_, 0, sizeof a_);
        fake_ = FakeController{};
        a_.device_id = device_id;
        a_.reg_read = fake_read;
        a_.reg_write = fake_write;
        fake_.staged = family_of(&a_) == 1 || family_of(&a_) == 2;
        g_Fake = &fake_;
    }
    AdapterInfo a_{};
    FlashInfo f_{};
    FakeController fake_;
};

TEST_F(SpiControllerTest, StagedCommandWords) {
    struct Case {
        uint8_t opcode;
        bool reading;
        uint32_t count;
        uint32_t address;
        uint32_t word;
    } cases[] = {
        {0x03, true, 4, 0x2ABCD, 0x03u << 24 | 1u << 23 | 1u << 22 | 4u << 19 | 0x2ABCD},
        {0x06, false, 0, 0xFFFFFFFF, 0x06000000},
        {0x05, true, 1, 0xFFFFFFFF, 0x05880000},
        {0x20, false, 0, 0x0003F000, 0x2043F000},
        {0x20, false, 0, 0x0007F000, 0x2043F000},  // only 18 address bits travel
        {0x20, false, 0, 0x00000000, 0x20400000},  // address 0 still has its phase
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spi_staged_command(c.opcode, c.reading, c.count, c.address), c.word)
            << std::hex << "opcode " << int(c.opcode) << " address " << c.address;
    }
}

TEST_F(SpiControllerTest, DirectStyleReadStatusAndWriteEnable) {
    use(0x5D07);
    uint8_t status = 0;
    fake_.status = 0x5C;
    ASSERT_EQ(spi_read_status(&a_, &status), 0);
    EXPECT_EQ(status, 0x5C);
    EXPECT_EQ(fake_.ctrl_words(), std::vector<uint32_t>{0x00052130});

    use(0x5D07);
    ASSERT_EQ(spi_write_enable(&a_), 0);
    std::vector<uint32_t> words = fake_.ctrl_words();
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], 0x00060030u);
    EXPECT_EQ(words[1], 0x00052130u);  // then the latch is polled
}

TEST_F(SpiControllerTest, StagedStyleWriteEnableUsesThreeWritesAndBit20) {
    use(0x1A01);
    fake_.busy_bits = 0x10;  // the direct style's busy bit means nothing here
    ASSERT_EQ(spi_write_enable(&a_), 0);
    ASSERT_GE(fake_.writes.size(), 3u);
    std::vector<std::pair<uint32_t, uint32_t>> first(fake_.writes.begin(), fake_.writes.begin() + 3);
    std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {SPI_CTRL, 0x20000000}, {SPI_ADDR, 0x06000000}, {SPI_CTRL, 0x20100000}};
    EXPECT_EQ(first, expected);

    use(0x1A01);
    fake_.busy_bits = 1u << 20;
    start_capture();
    EXPECT_NE(spi_wait_ready(&a_, 3), 0);
    EXPECT_EQ(captured(), "664 timeout\n");
    EXPECT_EQ(fake_.ctrl_reads, 3);
}

TEST_F(SpiControllerTest, HungControllerTimesOutWithItsLines) {
    use(0x5D07);
    fake_.busy_bits = 0x10;
    start_capture();
    EXPECT_NE(spi_wait_ready(&a_, 1), 0);
    EXPECT_EQ(fake_.ctrl_reads, 1);
    uint8_t status = 0x42;
    EXPECT_NE(spi_read_status(&a_, &status), 0);
    EXPECT_EQ(status, 0x42);  // untouched on a time-out
    EXPECT_EQ(captured(), "664 timeout\n664 timeout\n1128 timeout\n");
}

TEST_F(SpiControllerTest, WaitStatusIsBoundedByOneCommandPerPause) {
    use(0x5D07);
    fake_.status_stuck_busy = true;
    EXPECT_EQ(spi_wait_status(&a_, 0x01, 0x00, 3000), -1);
    EXPECT_EQ(fake_.ctrl_words().size(), 3000u / 20);
}

TEST_F(SpiControllerTest, ReadIssuesOneWordCommandPerFourBytes) {
    use(0x5D07);
    uint8_t buffer[16] = {};
    ASSERT_EQ(spi_read(&a_, &f_, 0x100, buffer, 16), 0);
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t a = 0x100; a < 0x110; a += 4) {
        expected.push_back({SPI_ADDR, a});
        expected.push_back({SPI_CTRL, 0x03u << 16 | 0x3030 | 4u << 8});
    }
    EXPECT_EQ(fake_.writes, expected);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], 0x00 + i) << i;
}

TEST_F(SpiControllerTest, ReadOfPartialWordsStaysInsideTheDestination) {
    struct Case {
        uint32_t address;
        uint32_t length;
        int words;
    } cases[] = {{0x102, 5, 2}, {0x101, 2, 1}, {0x104, 3, 1}, {0x0FF, 1, 1}, {0x100, 0, 0}};
    for (const Case& c : cases) {
        use(0x5D07);
        uint8_t buffer[12];
        std::memset(buffer, 0xAA, sizeof buffer);
        ASSERT_EQ(spi_read(&a_, &f_, c.address, buffer, c.length), 0);
        for (uint32_t i = 0; i < c.length; ++i) EXPECT_EQ(buffer[i], uint8_t(c.address + i)) << c.address << "+" << i;
        for (uint32_t i = c.length; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xAA) << "overrun at " << c.address;
        EXPECT_EQ(fake_.ctrl_words().size(), size_t(c.words)) << c.address;
        for (auto [offset, value] : fake_.writes) {
            if (offset == SPI_ADDR) {
                EXPECT_EQ(value % 4, 0u) << "unaligned word address";
            }
        }
    }
}

TEST_F(SpiControllerTest, WriteProgramsEachByteAfterItsOwnWriteEnable) {
    use(0x5D07);
    const uint8_t data[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(spi_write(&a_, &f_, 0x200, data, 3), 0);
    std::vector<uint32_t> starts;  // write enables and programs only, without the polls
    for (uint32_t w : fake_.ctrl_words()) {
        if (w != 0x00052130) starts.push_back(w);
    }
    std::vector<uint32_t> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back(0x06u << 16 | 0x30);
        expected.push_back(0x02u << 16 | 0x1030 | 1u << 8);
    }
    EXPECT_EQ(starts, expected);
    std::vector<uint32_t> data_writes, address_writes;
    for (auto [offset, value] : fake_.writes) {
        if (offset == SPI_DATA) data_writes.push_back(value);
        if (offset == SPI_ADDR) address_writes.push_back(value);
    }
    EXPECT_EQ(data_writes, (std::vector<uint32_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(address_writes, (std::vector<uint32_t>{0x200, 0x201, 0x202}));
}

TEST_F(SpiControllerTest, ProgramThatNeverFinishesReportsTheStatus) {
    use(0x5D07);
    fake_.program_never_finishes = true;
    start_capture();
    EXPECT_EQ(spi_program(&a_, &f_, 0, 0xAB, 1), -1);
    EXPECT_EQ(captured(), "write failed,flash status 1.\n");

    use(0x5D07);
    fake_.busy_bits = 0x10;
    start_capture();
    EXPECT_EQ(spi_program(&a_, &f_, 0, 0xAB, 1), -1);
    EXPECT_EQ(captured(), "664 timeout\n664 timeout\n1128 timeout\nwrite enable failed,flash status FF.\n");
}

TEST_F(SpiControllerTest, EraseWithoutAPowerOfTwoUnitIsRefusedUntouched) {
    for (uint32_t unit : {0u, 3000u}) {
        use(0x5D07);
        f_.sector_size = unit;
        f_.block_size = unit;
        EXPECT_EQ(spi_erase_sector(&a_, &f_, 0x1234), -1) << unit;
        EXPECT_EQ(spi_erase_block(&a_, &f_, 0x1234), -1) << unit;
        EXPECT_TRUE(fake_.writes.empty()) << unit;
    }
}

}  // namespace
