// The output hook table, the key reader and the two confirmation idioms.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/globals.h"
#include "base/output.h"
#include "platform/pc.h"
#include "sim/machine.h"

namespace {

// Checks the output hook table, the print call that goes through slot 3, and the two confirmation
// calls. capture_print, installed by capture_console together with pc_read_key, appends formatted
// text to g_Printed, which the tests compare with the expected prompts. Keys are queued with
// sim::feed_keys, and a key that a call should leave alone is read back afterwards with
// pc_read_key.
std::string g_Printed;

int capture_print(const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Appending keeps the output of several print calls in order, so a prompt and a later cancel
    // message are compared as one string.
    g_Printed += text;
    return n;
}

// Not called here: its address is what matters, as a hook that differs from capture_print.
int other_stream_print(FILE*, const char*, ...) { return 7; }

// The console as main installs it: the print hook and the key reader.
void capture_console() {
    g_Printed.clear();
    set_output_hook(3, reinterpret_cast<OutputHook>(&capture_print));
    set_key_reader(&pc_read_key);
}

TEST(OutputHooks, OnlySlotsOneToThreeExist) {
    // The snapshot shows that a refused slot number changes none of the real slots; slot 1 is kept
    // at index 0.
    OutputHook before[3] = {get_output_hook(1), get_output_hook(2), get_output_hook(3)};
    for (int slot : {0, 4, -1, 255}) {
        EXPECT_EQ(set_output_hook(slot, reinterpret_cast<OutputHook>(&capture_print)), -1) << slot;
        EXPECT_EQ(get_output_hook(slot), nullptr) << slot;
    }
    for (int slot = 1; slot <= 3; ++slot) EXPECT_EQ(get_output_hook(slot), before[slot - 1]) << slot;

    EXPECT_EQ(set_output_hook(1, reinterpret_cast<OutputHook>(&other_stream_print)), 0);
    EXPECT_EQ(get_output_hook(1), reinterpret_cast<OutputHook>(&other_stream_print));
    EXPECT_EQ(get_output_hook(3), before[2]);
}

TEST(OutputHooks, SlotsStartSilentAndPrintGoesThroughSlotThree) {
    // Before anything is installed every slot is a function that prints
    // nothing and gives 0.
    for (int slot = 1; slot <= 3; ++slot) ASSERT_NE(get_output_hook(slot), nullptr) << slot;
    // Hooks are stored under one common type, so they must be cast back to their real signature
    // before the call.
    auto stream = reinterpret_cast<StreamPrintFn>(get_output_hook(1));
    auto string = reinterpret_cast<StringPrintFn>(get_output_hook(2));
    char buffer[8] = "keep";
    EXPECT_EQ(stream(stdout, "lost %d\n", 1), 0);
    EXPECT_EQ(string(buffer, "lost %d", 2), 0);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(print("lost %d\n", 3), 0);

    capture_console();
    print("%s %lX %d\n", "Flash", (unsigned long)0x20000, 5);
    EXPECT_EQ(g_Printed, "Flash 20000 5\n");

    // A null console hook prints nothing instead of failing.
    set_output_hook(3, nullptr);
    EXPECT_EQ(print("gone\n"), 0);
}

TEST(ConfirmPlain, AssumeYesGoesOnWithoutTakingAKey) {
    sim::feed_keys("n");
    capture_console();
    mode_set(MODE_ASSUME_YES);
    EXPECT_EQ(confirm_plain("Press \"Y\" to start, other to skip..\n"), 1);
    EXPECT_EQ(g_Printed, "Press \"Y\" to start, other to skip..\n");
    // Finding the key here proves that the 1 came from the mode flag and not from reading an
    // answer.
    EXPECT_EQ(pc_read_key(), 'n');  // still waiting in the keyboard buffer
}

TEST(ConfirmPlain, WithoutAKeyReaderEveryReadIsTheEndOfInput) {
    sim::feed_keys("y");
    EXPECT_EQ(confirm_plain("Press \"Y\" to start, other to skip..\n"), 0);
    EXPECT_EQ(pc_read_key(), 'y');  // the key was never taken
}

TEST(ConfirmPlain, EitherCaseOfYGoesOnAnythingElseCancels) {
    struct Case {
        const char* keys;
        int result;
    } cases[] = {{"y", 1}, {"Y", 1}, {"n", 0}, {"\r", 0}};
    for (auto& c : cases) {
        sim::feed_keys(c.keys);
        capture_console();
        EXPECT_EQ(confirm_plain("\nPress \"Y\" to start, other to skip..\n"), c.result) << '"' << c.keys << '"';
        // A refusal is silent in this variant: the prompt is the whole output for both results.
        EXPECT_EQ(g_Printed, "\nPress \"Y\" to start, other to skip..\n");
    }
}

TEST(ConfirmCapitalY, OnlyCapitalYGoesOnEvenWithAssumeYes) {
    const std::string prompt = "Press Capital \"Y\" to start, other to skip..\n";
    const std::string cancelled = "Flash Cancelled!!  Make sure to press Capital \"Y\" to continue\n";
    struct Case {
        const char* keys;
        int result;
    } cases[] = {{"Y", 1}, {"y", 0}, {"n", 0}};
    // The flag that answers confirm_plain is set here to show that confirm_capital_y still reads
    // the key: "y" gives 0 despite it.
    mode_set(MODE_ASSUME_YES);
    for (auto& c : cases) {
        sim::feed_keys(c.keys);
        capture_console();
        EXPECT_EQ(confirm_capital_y(), c.result) << '"' << c.keys << '"';
        EXPECT_EQ(g_Printed, c.result ? prompt : prompt + cancelled) << '"' << c.keys << '"';
    }
}

}  // namespace
