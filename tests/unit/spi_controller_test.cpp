// The controller's command words and waits, checked register write by
// register write against a small fake controller and chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "machine_fixture.h"
#include "drivers/spi.h"

namespace {

// A controller whose chip answers status reads with its write-enable latch
// and data reads with the low address byte of every byte (byte at a = a).
struct FakeController {
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (offset, value)
    int ctrl_reads = 0;
    uint32_t busy_bits = 0;  // bits SPI_CTRL reads back set
    bool status_stuck_busy = false;  // write in progress never clears
    bool program_never_finishes = false;
    bool sector_stays_protected = false;  // 0x3C reads protected whatever 0x39 did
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

// The chip table's row of these identifier bytes.
const SpiChipEntry* table_row(std::vector<uint8_t> id) {
    for (const SpiChipEntry* e = g_SpiChipTable; e->chip_size != 0; ++e)
        if (e->id_count == id.size() && std::equal(id.begin(), id.end(), e->id_bytes)) return e;
    return nullptr;
}

uint32_t fake_read(AdapterInfo*, uint32_t offset) {
    FakeController& f = *g_Fake;
    if (offset == SPI_CTRL) {
        ++f.ctrl_reads;
        return f.busy_bits;
    }
    if (offset == SPI_DATA) {
        if (f.opcode == 0x05) return f.status | (f.status_stuck_busy ? 0x01 : 0x00);
        if (f.opcode == 0x3C && f.sector_stays_protected) return 0xFF;
        uint32_t a = f.address;
        return (a & 0xFF) | ((a + 1) & 0xFF) << 8 | ((a + 2) & 0xFF) << 16 | ((a + 3) & 0xFF) << 24;
    }
    return 0;
}

void fake_write(AdapterInfo*, uint32_t offset, uint32_t value) {
    FakeController& f = *g_Fake;
    f.writes.emplace_back(offset, value);
    if (offset == SPI_ADDR) {
        f.address = value;
    } else if (offset == SPI_CTRL) {
        f.command(uint8_t(value >> 16));
    }
}

class SpiControllerTest : public MachineFixture {
protected:
    void use(uint16_t device_id) {
        std::memset(&a_, 0, sizeof a_);
        fake_ = FakeController{};
        a_.device_id = device_id;
        a_.reg_read = fake_read;
        a_.reg_write = fake_write;
        g_Fake = &fake_;
    }
    AdapterInfo a_{};
    FlashInfo f_{0, 0, 0, 0, 0, 4096, table_row({0xC2, 0x20, 0x14})->erases, 0, 0, 4, table_row({0xC2, 0x20, 0x14}), 4, 0, 0};
    FakeController fake_;
};

TEST_F(SpiControllerTest, DirectStyleReadStatusAndWriteEnable) {
    use(0x5D07);
    uint8_t status = 0;
    fake_.status = 0x5C;
    ASSERT_EQ(spi_read_status(&a_, &f_, &status), 0);
    EXPECT_EQ(status, 0x5C);
    EXPECT_EQ(fake_.ctrl_words(), std::vector<uint32_t>{0x00052130});

    use(0x5D07);
    ASSERT_EQ(spi_write_enable(&a_, &f_), 0);
    std::vector<uint32_t> words = fake_.ctrl_words();
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], 0x00060030u);
    EXPECT_EQ(words[1], 0x00052130u);  // then the latch is polled
}

template <typename F>
uint64_t elapsed_us(F wait) {
    uint64_t start = sim::virtual_us();
    wait();
    return sim::virtual_us() - start;
}

TEST_F(SpiControllerTest, HungControllerTimesOutOnTheTimerWithItsLines) {
    use(0x5D07);
    fake_.busy_bits = 0x10;
    start_capture();
    // 100 ms measured on the timer, whatever a register read costs
    uint64_t t = elapsed_us([&] { EXPECT_NE(spi_wait_ready(&a_), 0); });
    EXPECT_GE(t, 100000u);
    EXPECT_LT(t, 100100u);
    uint8_t status = 0x42;
    EXPECT_NE(spi_read_status(&a_, &f_, &status), 0);
    EXPECT_EQ(status, 0x42);  // untouched on a time-out
    // A failed status read ends a status wait at once, whatever its limit.
    t = elapsed_us([&] { EXPECT_EQ(spi_wait_status(&a_, &f_, 0x01, 0x00, 200000), -1); });
    EXPECT_LT(t, 101000u);
    EXPECT_EQ(captured(), "664 timeout\n664 timeout\n1128 timeout\n664 timeout\n1128 timeout\n1198\n");
}

TEST_F(SpiControllerTest, WaitStatusEndsAtItsLimitOnTheTimer) {
    for (uint32_t limit_ms : {3u, 250u}) {
        use(0x5D07);
        fake_.status_stuck_busy = true;
        uint64_t t = elapsed_us([&] { EXPECT_EQ(spi_wait_status(&a_, &f_, 0x01, 0x00, limit_ms), -1); });
        EXPECT_GE(t, limit_ms * 1000u) << limit_ms;
        EXPECT_LT(t, limit_ms * 1000u + 100u) << limit_ms;
        // the reads a program command ends within, then one status command
        // per pause of 20 us, and the timer read with it
        EXPECT_GT(fake_.ctrl_words().size(), limit_ms * 1000u / 40) << limit_ms;
        EXPECT_LE(fake_.ctrl_words().size(), limit_ms * 1000u / 20 + 1 + 32) << limit_ms;
    }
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

// Up to four bytes per command on a page-program chip, never across a
// 256-byte page; one on a byte-program chip. Each command has its own write
// enable; the run's first command of more than one byte is read back. The
// bytes written are the fake chip's own (byte at a = a), so they read back.
TEST_F(SpiControllerTest, WriteGroupsBytesWithinAPageOnPageProgramChipsOnly) {
    struct Case {
        std::vector<uint8_t> row;
        uint32_t address, length;
        std::vector<std::pair<uint32_t, uint32_t>> programs;  // (address, count)
    } cases[] = {
        {{0xC2, 0x20, 0x14}, 0x200, 3, {{0x200, 3}}},
        {{0xC2, 0x20, 0x14}, 0x101, 9, {{0x101, 4}, {0x105, 4}, {0x109, 1}}},
        {{0xC2, 0x20, 0x14}, 0x2FE, 7, {{0x2FE, 2}, {0x300, 4}, {0x304, 1}}},
        {{0xBF, 0x25, 0x8D}, 0x200, 3, {{0x200, 1}, {0x201, 1}, {0x202, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row[0]) + " at " + std::to_string(c.address));
        use(0x5D07);
        FlashInfo flash = f_;
        flash.chip = table_row(c.row);
        ASSERT_NE(flash.chip, nullptr);
        flash.program_bytes = flash.chip->program_bytes < 4 ? uint8_t(flash.chip->program_bytes) : 4;
        std::vector<uint8_t> data(c.length);
        for (uint32_t i = 0; i < c.length; ++i) data[i] = uint8_t(c.address + i);
        ASSERT_EQ(spi_write(&a_, &flash, c.address, data.data(), c.length), 0);

        std::vector<uint32_t> expected_words, words;
        std::vector<std::pair<uint32_t, uint32_t>> expected_data;  // (address, data register) of each program
        bool first_group = true;
        for (auto [at, n] : c.programs) {
            expected_words.push_back(0x06u << 16 | 0x30);
            expected_words.push_back(0x02u << 16 | 0x1030 | n << 8);
            uint32_t value = 0;
            for (uint32_t k = 0; k < n; ++k) value |= uint32_t(uint8_t(at + k)) << (8 * k);
            expected_data.push_back({at, value});
            if (n > 1 && first_group) {
                for (uint32_t word = at & ~3u; word < at + n; word += 4) expected_words.push_back(0x03u << 16 | 0x3430);
                first_group = false;
            }
        }
        for (uint32_t w : fake_.ctrl_words()) {
            if (w != 0x00052130) words.push_back(w);  // without the status polls
        }
        EXPECT_EQ(words, expected_words);
        std::vector<std::pair<uint32_t, uint32_t>> programs;
        uint32_t data_register = 0;
        for (size_t i = 0; i + 1 < fake_.writes.size(); ++i) {
            auto [offset, value] = fake_.writes[i];
            if (offset == SPI_DATA) data_register = value;
            const uint32_t next = fake_.writes[i + 1].second;
            if (offset == SPI_ADDR && fake_.writes[i + 1].first == SPI_CTRL && next >> 16 == 0x02)
                programs.push_back({value, data_register});
        }
        EXPECT_EQ(programs, expected_data);
    }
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

// An unprotect that gives up is a failure, and a chip erase that needs it
// sends no erase.
TEST_F(SpiControllerTest, SectorThatStaysProtectedFailsItsUnprotectAndTheChipErase) {
    FlashInfo sector_chip = f_;
    sector_chip.chip = table_row({0x1F, 0x04});
    ASSERT_NE(sector_chip.chip, nullptr);
    use(0x5D07);
    fake_.sector_stays_protected = true;
    uint64_t t = elapsed_us([&] { EXPECT_EQ(spi_unprotect_sector(&a_, &sector_chip, 0x30000), -1); });
    EXPECT_GE(t, sector_chip.chip->limits.status_ms * 1000u);
    EXPECT_LT(t, sector_chip.chip->limits.status_ms * 1000u + 1000u);
    std::vector<uint32_t> unprotects;
    for (uint32_t w : fake_.ctrl_words())
        if (w >> 16 == 0x39) unprotects.push_back(w);
    EXPECT_EQ(unprotects.size(), 1u);

    use(0x5D07);
    fake_.sector_stays_protected = true;
    EXPECT_EQ(spi_erase(&a_, &sector_chip, &sector_chip.chip->erases[2], 0), -1);
    for (uint32_t w : fake_.ctrl_words()) EXPECT_NE(w >> 16, 0xC7u) << "the chip erase went out";
}

TEST_F(SpiControllerTest, CommandsThatCannotBeRightAreRefusedUntouched) {
    // An erase unit that is no power of two would align every address wrong.
    for (uint32_t unit : {3000u, 0x10001u}) {
        use(0x5D07);
        const EraseUnit odd = {unit, 100, 10, 0x20, 0};
        EXPECT_EQ(spi_erase(&a_, &f_, &odd, 0x1234), -1) << unit;
        EXPECT_TRUE(fake_.writes.empty()) << unit;
    }
    // A byte-program chip takes one byte per command; the controller four.
    use(0x5D07);
    FlashInfo byte_chip = f_;
    byte_chip.chip = table_row({0xBF, 0x25, 0x8D});
    ASSERT_EQ(byte_chip.chip->program_bytes, 1);
    EXPECT_EQ(spi_program(&a_, &byte_chip, 0, 0x2211, 2), -1);
    EXPECT_EQ(spi_program(&a_, &f_, 0, 0x44332211, 5), -1);
    // A record without a chip description has no opcodes to send.
    FlashInfo bare = f_;
    bare.chip = nullptr;
    uint8_t buffer[4];
    EXPECT_EQ(spi_read(&a_, &bare, 0, buffer, 4), -1);
    EXPECT_EQ(spi_erase(&a_, &bare, &f_.erases[2], 0), -1);
    EXPECT_TRUE(fake_.writes.empty());
}

}  // namespace
