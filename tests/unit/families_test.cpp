// Families, their operations and the adapter table lookups. The unit tests
// link the laboratory device table, which lists every family.
#include <gtest/gtest.h>

#include <cstring>

#include "flash/records.h"
#include "families/family.h"
#include "families/regs.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "drivers/parallel.h"
#include "drivers/file_device.h"
#include "drivers/spi.h"

namespace {

AdapterInfo make_adapter(uint16_t device_id) {
    AdapterInfo a;
    std::memset(&a, 0, sizeof a);
    a.device_id = device_id;
    a.caps = capabilities(device_id);
    for (int b = 0; b < 6; ++b) a.bar[b] = 0xE0000000u + 0x100000u * b;
    return a;
}

using ReadFn = decltype(FlashOps::op_read);
using EraseFn = decltype(FlashOps::op_erase);

TEST(AdaptersFamilies, EachFamilyGetsItsWindowAndOperations) {
    struct Case {
        uint16_t device_id;
        int family;
        uint32_t reg_base;
        ReadFn read;
        EraseFn erase;
        decltype(FlashOps::op_update) update;
        RegReadFn reg_read;
    } cases[] = {
        {0x1A01, 1, 0xE0500000, spi_read, spi_erase, flash_update, reg_read_window_c0},
        {0x2A01, 2, 0xE0200000, spi_read, spi_erase, flash_update, reg_read_io},
        {0x3C21, 3, 0xE0400000, par_read, par_erase, flash_update, nullptr},
        {0x4A01, 4, 0xE0000000, spi_read, spi_erase, flash_update, reg_read_window_64k},
        {0x5D07, 5, 0xE0500000, spi_read, spi_erase, flash_update, reg_read_indexed},
        {0x6B01, 6, 0xE0000000, spi_read, spi_erase, flash_update_blocks, reg_read_window_64k},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        AdapterInfo a = make_adapter(c.device_id);
        ASSERT_EQ(family_code(&a), c.family);
        ASSERT_EQ(attach_flash_ops(&a), 0);
        EXPECT_EQ(family_for(c.device_id)->code, c.family);
        EXPECT_EQ(a.reg_base, c.reg_base);
        EXPECT_EQ(a.reg_read, c.reg_read);
        EXPECT_EQ(a.ops.op_read, c.read);
        EXPECT_EQ(a.ops.op_erase, c.erase);
        EXPECT_EQ(a.ops.op_update, c.update);
        EXPECT_EQ(a.ops.op_copy, flash_copy);
        EXPECT_EQ(a.ops.op_erase_range, flash_erase_range);
        EXPECT_EQ(a.driver, c.family == 3 ? &g_ParOps : &g_SpiOps);
        EXPECT_EQ(a.ops.op_reset, c.family == 3 ? par_reset_device : nullptr);
        EXPECT_EQ(a.ops.op_protect, c.family == 3 ? par_protect : nullptr);
        EXPECT_EQ(a.ops.op_unprotect, c.family == 3 ? nullptr : spi_unprotect);
        EXPECT_EQ(a.ops.op_probe, c.family == 3 ? par_probe : spi_probe);
    }
}

TEST(AdaptersFamilies, UnknownDeviceIsRefusedWithItsSlotsCleared) {
    AdapterInfo a = make_adapter(0x9999);
    a.ops.op_probe = spi_probe;
    a.ops.op_write = spi_write;
    a.ops.op_erase = spi_erase;
    a.reg_base = 0x1234;
    EXPECT_EQ(find_device_family(0x9999)->family, 0);
    EXPECT_EQ(attach_flash_ops(&a), -1);
    EXPECT_EQ(a.ops.op_probe, nullptr);
    EXPECT_EQ(a.ops.op_close, nullptr);
    EXPECT_EQ(a.ops.op_read, nullptr);
    EXPECT_EQ(a.ops.op_write, nullptr);
    EXPECT_EQ(a.ops.op_update, nullptr);
    EXPECT_EQ(a.ops.op_erase_range, nullptr);
    EXPECT_EQ(a.ops.op_erase, nullptr);
    EXPECT_EQ(a.reg_base, 0u);

    EXPECT_EQ(attach_flash_ops(nullptr), -1);
    AdapterInfo zero = make_adapter(0);
    zero.reg_base = 0x55;
    EXPECT_EQ(attach_flash_ops(&zero), -1);
    EXPECT_EQ(zero.reg_base, 0x55u) << "a record without identifier is left alone";
}

TEST(AdaptersFamilies, ParallelFamilyFallsBackToBar2ThenNothing) {
    AdapterInfo a = make_adapter(0x3C21);
    a.bar[4] = 0;
    ASSERT_EQ(attach_flash_ops(&a), 0);
    EXPECT_EQ(a.reg_base, 0xE0200000u);
    a.bar[2] = 0;
    ASSERT_EQ(attach_flash_ops(&a), 0);
    EXPECT_EQ(a.reg_base, 0u);
    EXPECT_EQ(a.ops.op_write, par_write);
}

TEST(AdaptersFamilies, FileDeviceReplacesOnlyProbeCloseReadWrite) {
    AdapterInfo plain = make_adapter(0x5D07);
    ASSERT_EQ(attach_flash_ops(&plain), 0);
    mode_set(MODE_TO_FILE);
    AdapterInfo to_file = make_adapter(0x5D07);
    ASSERT_EQ(attach_flash_ops(&to_file), 0);
    EXPECT_EQ(to_file.ops.op_probe, file_probe);
    EXPECT_EQ(to_file.ops.op_close, file_close);
    EXPECT_EQ(to_file.ops.op_read, file_read);
    EXPECT_EQ(to_file.ops.op_write, file_write);
    EXPECT_EQ(to_file.ops.op_erase, file_erase);
    EXPECT_EQ(to_file.driver, plain.driver) << "the file device wraps the driver";
    EXPECT_EQ(to_file.ops.op_protect, nullptr);
    EXPECT_EQ(to_file.ops.op_unprotect, nullptr);
    EXPECT_EQ(to_file.ops.op_update, plain.ops.op_update);
    EXPECT_EQ(to_file.ops.op_copy, plain.ops.op_copy);
    EXPECT_EQ(to_file.ops.op_erase_range, plain.ops.op_erase_range);
}

TEST(AdaptersFamilies, CapabilitiesComeFromTheFamilyAndItsDevice) {
    EXPECT_EQ(family_for(0x9999), nullptr);
    EXPECT_EQ(family_for(0), nullptr);
    EXPECT_EQ(family_for(0x5D00), family_for(0x5D29)) << "every family-5 device shares its row";
    AdapterInfo plain = make_adapter(0x5D10), indexed = make_adapter(0x5D07), unknown = make_adapter(0x9999);
    EXPECT_EQ(attach_flash_ops(&plain), 0);
    EXPECT_EQ(attach_flash_ops(&indexed), 0);
    EXPECT_EQ(attach_flash_ops(&unknown), -1);
    EXPECT_TRUE(has_capability(&indexed, CAP_AUTOLOAD_FIRST));
    EXPECT_TRUE(has_capability(&plain, CAP_AUTOLOAD_FIRST | CAP_ERASES_AUTOLOAD_WORDS));
    EXPECT_TRUE(has_capability(&plain, CAP_ERASES_AUTOLOAD_WORDS));
    EXPECT_FALSE(has_capability(&indexed, CAP_ERASES_AUTOLOAD_WORDS));
    EXPECT_FALSE(has_capability(&unknown, CAP_AUTOLOAD_FIRST));
    EXPECT_TRUE(known_device(0x5D29));
    EXPECT_FALSE(known_device(0x5D2A));
}

TEST(AdaptersFamilies, DeviceLookupRemembersItsLastEntry) {
    const DeviceEntry* first = find_device_family(0x5D07);
    EXPECT_EQ(first->family, 5);
    EXPECT_EQ(find_device_family(0x5D07), first);
    EXPECT_EQ(find_device_family(0x6B01)->family, 6);
    EXPECT_EQ(find_device_family(0x5D07), first);
    EXPECT_EQ(find_device_family(0x5D29)->device_id, 0x5D29);
    EXPECT_EQ(is_plain_index_device(0x5D10), 1);
    EXPECT_EQ(is_plain_index_device(0x5D1E), 1);
    EXPECT_EQ(is_plain_index_device(0x5D0F), 0);
    EXPECT_EQ(is_plain_index_device(0x5D1F), 0);
}

class AdapterTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        const uint16_t ids[] = {0x5D07, 0x4A01, 0x5D07, 0x5D08};
        for (int i = 0; i < 4; ++i) g_AdapterTable[i] = make_adapter(ids[i]);
        g_AdapterCount = 4;
    }
    void TearDown() override {
        g_AdapterCount = 0;
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
    }
};

TEST_F(AdapterTableTest, LookupsByIndexIdentifierAndFamily) {
    struct Case {
        int key;
        int index;
        int expected;  // table position, -1 for none
    } cases[] = {
        {0, 0, 0},       {0, 3, 3},      {0, 4, -1},      {0, -1, -1},     {0x5D07, 0, 0}, {0x5D07, 1, 2},
        {0x5D07, 2, -1}, {0x4A01, 0, 1}, {0x5D08, 0, 3},  {5, -1, 0},      {5, -2, 2},     {5, -3, 3},
        {5, -4, -1},     {4, -1, 1},     {0x1A01, 0, -1}, {6, -1, -1},
    };
    for (const Case& c : cases) {
        AdapterInfo* expected = c.expected < 0 ? nullptr : &g_AdapterTable[c.expected];
        EXPECT_EQ(get_adapter(c.key, c.index), expected) << std::hex << c.key << " " << std::dec << c.index;
    }
    EXPECT_EQ(count_adapters(0), 4);
    EXPECT_EQ(count_adapters(0x5D07), 2);
    EXPECT_EQ(count_adapters(0x1A01), 0);
    g_AdapterCount = 0;
    EXPECT_EQ(count_adapters(0), 0);
}

TEST_F(AdapterTableTest, FlashPoolAndOrderingAndChipSelects) {
    FlashInfo* records[MAX_FLASH_INFOS];
    for (FlashInfo*& r : records) {
        r = alloc_flash_info();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->decode_addr, 0xFFFFFFFFu);
    }
    EXPECT_EQ(alloc_flash_info(), nullptr);
    free_flash_info(records[MAX_FLASH_INFOS - 1]);
    EXPECT_EQ(alloc_flash_info(), records[MAX_FLASH_INFOS - 1]);
    EXPECT_EQ(alloc_flash_info(), nullptr);

    AdapterInfo& a = g_AdapterTable[0];
    records[0]->decode_addr = 0x80000;
    records[0]->chip_select = 0;
    records[1]->decode_addr = 0x00000;
    records[1]->chip_select = 3;
    a.flash[0] = records[0];
    a.flash[1] = records[1];
    a.flash_count = 2;
    EXPECT_EQ(sort_adapter_flashes(&a), 2);
    EXPECT_EQ(a.flash[0], records[1]);
    EXPECT_EQ(flash_for_chip_select(&a, 1), records[1]) << "family 5 takes the first flash whatever the select";

    AdapterInfo parallel = make_adapter(0x3C21);
    parallel.flash[0] = records[0];
    parallel.flash[1] = records[1];
    parallel.flash_count = 2;
    EXPECT_EQ(flash_for_chip_select(&parallel, 3), records[1]);
    EXPECT_EQ(flash_for_chip_select(&parallel, 0), records[0]);
    EXPECT_EQ(flash_for_chip_select(&parallel, 1), nullptr);
    EXPECT_EQ(flash_for_chip_select(nullptr, 0), nullptr);
    parallel.flash_count = 0;
    EXPECT_EQ(sort_adapter_flashes(&parallel), 0);
}

}  // namespace
