// The record a write keeps for its flash carries the protect bits it lifted:
// the run that carries the write on after a cut puts them back at its end,
// on a part whose bits outlast the power-down.
#include <gtest/gtest.h>

#include "commands/update/plan_record.h"
#include "machine_fixture.h"
#include "drivers/spi.h"

namespace {

class KeptRecord : public MachineFixture {};

TEST_F(KeptRecord, ProtectBitsLiftedBeforeACutGoBackAtTheEndOfTheRunThatCarriesOn) {
    load(R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "chip.bin", "protected": true}}]})");
    ASSERT_NE(flash(), nullptr);
    ASSERT_EQ(keep_write(adapter(), flash(), KEPT_WRITE, 0x1000, 0x100, 0x12345678, 0x100), 0);
    EXPECT_EQ(sim::flash_status(0) & 0x3C, 0) << "lifted for the write";
    // The power goes: the bits stay lifted, and the next run knows of
    // them only from the record.
    flash()->kept_status = 0;
    ASSERT_EQ(check_kept(adapter(), flash(), 0x1000, 0x100), 0) << "the same range again";
    ASSERT_EQ(spi_close(adapter(), flash()), 0);
    EXPECT_EQ(sim::flash_status(0) & 0x3C, 0x1C);
    EXPECT_EQ(drop_write(adapter(), flash(), 0), 0);
}

}  // namespace
