// In-process fixture for unit tests that need the emulated PC: a fresh
// temporary directory (entered, removed afterwards), a machine loaded from
// JSON text, flat memory opened and the adapters discovered.
//
//   class MyTest : public MachineFixture {};
//   TEST_F(MyTest, Something) {
//       load(R"({"adapters": [{"device_id": "5D07",
//                "flash": {"jedec": "C22014", "contents": "a0.bin"}}]})");
//       ASSERT_NE(flash(), nullptr);
//       adapter()->ops.op_read(adapter(), flash(), 0, buf, 16);
//       EXPECT_EQ(chip()[0], 0xFF);
//       EXPECT_EQ(stats().protocol_errors, 0u);
//   }
//
// Console text: start_capture() before the calls, captured() after; both the
// print hook (installed as printf, as main does) and the messages that go
// straight to standard output land there, in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flash/records.h"
#include "families/discovery.h"
#include "base/globals.h"
#include "base/output.h"
#include "platform/flat.h"
#include "scratch_folder.h"
#include "sim/machine.h"

// The default machine's adapter: device 5D07 at bus 2 with a 1 MiB chip.
inline const char* const kDefaultMachineJson =
    R"({"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "adapter0.bin"}}]})";

// A command line as main hands it on: the program name, the words, then a
// null entry. The vector stays valid until the next set().
class ArgumentVector {
public:
    void set(std::vector<std::string> words) {
        words_ = std::move(words);
        words_.insert(words_.begin(), "ksflash");
        pointers_.clear();
        for (std::string& w : words_) pointers_.push_back(w.data());
        pointers_.push_back(nullptr);
    }
    int argc() const { return (int)words_.size(); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

class MachineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace();
        dir_ = folder_->path();
        set_output_hook(3, reinterpret_cast<OutputHook>(&printf));
        set_key_reader(&pc_read_key);  // as main installs them
        reset_program_state();
    }

    void TearDown() override {
        if (capturing_) captured();
        sim::set_access_log(nullptr);
        sim::reset();
        folder_.reset();
    }

    // Loads the machine (paths relative to the temporary directory), opens
    // flat memory and, unless told otherwise, discovers the adapters.
    void load(const std::string& json, bool discover = true) {
        std::string reason = sim::use_machine_json(json, dir_.string());
        ASSERT_EQ(reason, "") << json;
        enable_a20();
        enter_unreal_mode();
        if (discover) discover_adapters();
    }

    AdapterInfo* adapter(int i = 0) { return get_adapter(0, i); }
    FlashInfo* flash(int i = 0) {
        AdapterInfo* a = adapter(i);
        return a != nullptr && a->flash_count > 0 ? a->flash[0] : nullptr;
    }
    std::span<uint8_t> chip(int i = 0) { return sim::flash_contents(i); }
    const sim::AdapterStats& stats(int i = 0) { return sim::stats(i); }
    const std::vector<sim::SpiCommand>& spi_log(int i = 0) { return sim::spi_log(i); }
    // Opcodes of every command the controller of adapter i started, in order.
    std::vector<uint8_t> opcodes(int i = 0) {
        std::vector<uint8_t> out;
        for (const sim::SpiCommand& c : spi_log(i)) out.push_back(c.opcode);
        return out;
    }

    void start_capture() {
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        capturing_ = true;
    }
    std::string captured() {
        std::fflush(stdout);
        capturing_ = false;
        return ::testing::internal::GetCapturedStdout();
    }

    const std::filesystem::path& dir() const { return dir_; }

private:
    // Lets the whole binary run in one process too: each case starts with
    // an empty adapter table and FlashInfo pool and no mode flags.
    static void reset_program_state() {
        g_ModeFlags = 0;
        g_AdapterCount = 0;
        while (flash_info_in_use() > 0) free_flash_info(nullptr);
    }

    std::optional<ScratchFolder> folder_;
    std::filesystem::path dir_;
    bool capturing_ = false;
};
