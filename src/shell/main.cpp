// The spine of the program: start-up in its fixed order, then the chain of
// commands whose result becomes the exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/records.h"
#include "families/discovery.h"
#include "families/display.h"
#include "base/globals.h"
#include "base/options.h"
#include "base/output.h"
#include "base/run.h"
#include "commands/autoload_command.h"
#include "commands/backup.h"
#include "commands/erase.h"
#include "commands/flash_command.h"
#include "commands/result.h"
#include "commands/update/plan_record.h"
#include "image/image_file.h"
#include "platform/flat.h"
#include "platform/host.h"
#include "shell/help.h"
#include "shell/options.h"
#include "shell/report.h"
#include "shell/self_flash.h"
#include "shell/startup.h"
#include "drivers/file_device.h"

namespace {

constexpr const char* VERSION_TEXT = "1.0.0.2461";
constexpr size_t BANNER_NAME_MAX = 36;

// No part of the program fetches slots 1 and 2: they keep their silent
// functions, which spares KSFLASH.EXE the C library's string print.
void install_output_hooks() {
    g_ConsoleIsTerminal = stdout_is_terminal();
    set_output_hook(3, reinterpret_cast<OutputHook>(&console_print));
    set_key_reader(&pc_read_key);
}

int has_option(int argc, char** argv, const char* name) { return find_option(argc - 1, argv + 1, name) >= 0; }

// The program's base name up to its first ".".
void banner_name(const char* program, char (&name)[BANNER_NAME_MAX + 1]) {
    size_t n = 0;
    while (n < BANNER_NAME_MAX && program[n] != '\0' && program[n] != '.') {
        name[n] = program[n];
        ++n;
    }
    name[n] = '\0';
}

uint32_t letter_bit(char letter) { return letter_to_mask(0, 's', letter); }

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    // A program started with an empty argument vector still needs a path in
    // argv[0] for the host test, the banner and the self-flash name.
    static char empty_path[1] = "";
    static char* fallback_argv[2] = {empty_path, nullptr};
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        argc = 1;
        argv = fallback_argv;
    }
    // The runs that return here end as every other does (exit_program).
    const int status = run(argc, argv);
    run_end(status);
    return status;
}

namespace {

int run(int argc, char** argv) {
    // 1. Output hooks and the console key reader; the run's report.
    install_output_hooks();
    static char name[BANNER_NAME_MAX + 1];
    banner_name(base_name(argv[0]), name);
    start_report(argc, argv, name, VERSION_TEXT);

    // The version alone, for scripts: no banner and no hardware.
    if (has_option(argc, argv, "--version") || has_option(argc, argv, "-V")) {
        print("%s %s\n", name, VERSION_TEXT);
        return 0;
    }

    // 2. "-cli" is accepted and changes nothing.
    uint32_t operation_mask = 0xFFFFFFFFu;
    (void)has_option(argc, argv, "-cli");

    // 3. A carriage return, straight to standard output.
    fputc('\r', stdout);

    // 4. Host test: a Windows host or the debug name runs without hardware.
    if (env_matches("OS", "windows") == 0 || same_ignoring_case(base_name(argv[0]), "ksfdbg.exe")) {
        mode_set(MODE_DEBUG | MODE_NO_HARDWARE);
    }

    // 5. Self-flash check; 0 means this run prepared the copy.
    if (check_self_flash(&argc, argv) == 0) return 0;

    // 6. Banner.
    g_ProgramName = base_name(argv[0]);
    print("\n%s v%s\n\n", name, VERSION_TEXT);

    // 7. "-o": flash probe, read, write and close go to a file of this size.
    int o = find_option(argc - 1, argv + 1, "-o");
    if (o >= 0) {
        mode_set(MODE_TO_FILE);
        print("Write to file instead of SPI flash... \n");
        const char* value = argv[o + 2];
        if (value == nullptr || value[0] == '-') {
            print("You need to give size for -o option!\n");
            return -1;
        }
        if (!parse_output_size(value, &g_OutputFileSize)) {
            print("Size %s of -o is too large, the file must stay below 2048M\n", value);
            return RESULT_FAILED;
        }
    }

    // 8. Options of main alone; no later consumer sees them.
    if (take_option(&argc, argv, "-dbg")) mode_set(MODE_DEBUG);
    if (take_option(&argc, argv, "-nohw")) mode_set(MODE_NO_HARDWARE);
    if (take_option(&argc, argv, "-reset")) mode_set(MODE_RESET);

    g_ArgumentCount = argc;
    g_Arguments = argv;

    // 9. Help screens.
    if (has_option(argc, argv, "-h") || has_option(argc, argv, "--help")) return show_usage();
    if (has_option(argc, argv, "-advanceuserhelp")) return show_advanced_help();
    if (has_option(argc, argv, "-zerkhelp")) return show_codename_help();

    // Every word is read by some command before the hardware is touched.
    if (const int unread = unread_word(argc, argv)) {
        print("Unknown word %s on the command line!!\n", argv[unread]);
        exit_program(RESULT_USAGE);
    }

    // 10. Flat physical addressing. Under a virtual-8086 monitor the switch
    // is refused and no adapter window could be reached, so the run stops.
    if (!mode_is(MODE_NO_HARDWARE)) {
        if (in_v86_mode()) {
            fputs("Machine in virtual 8086 mode, remove QEMM and other such drivers.\n", stdout);
            exit_program(1);
        }
        enable_a20();
        enter_unreal_mode();
    }

    // 11. An armed self-flash copy reads its image out of its own file and
    // neither backs up nor gets or sets autoload data.
    if (mode_is(MODE_SELF_FLASH)) {
        const char* own = base_name(argv[0]);
        memset(g_ImageFile.name, 0, sizeof g_ImageFile.name);
        if (strlen(own) < sizeof g_ImageFile.name) strcpy(g_ImageFile.name, own);
        operation_mask &= ~letters_to_mask(0, 's', "ber");
    }

    // 12. Adapter discovery. A journal left by an interrupted write is the
    // first step of the next command that writes, not of every run. A
    // device file of "-o" that cannot be made leaves nothing to write to.
    if (!mode_is(MODE_NO_HARDWARE)) {
        discover_adapters();
        if (file_device_failed()) exit_program(RESULT_FAILED);
    }

    // 13. "-l": the adapter and flash blocks, and the files a write kept
    // for a flash.
    if (has_option(argc, argv, "-l")) {
        for (int i = 0; i < g_AdapterCount; ++i) {
            run_begin(i, ASKED_LIST);
            print_adapter_info(&g_AdapterTable[i], i, 1);
            list_kept(&g_AdapterTable[i]);
            run_settle(g_AdapterTable[i].left_alone ? RESULT_DECLINED : RESULT_DONE);
        }
        return adapters_left_alone() != 0 ? RESULT_DECLINED : 0;
    }

    // 14. Nothing to work on.
    if (g_AdapterCount == 0) {
        print("No adapter found!!\n");
        exit_program(0);
    }
    if (flash_info_in_use() == 0) {
        // A controller that never answered is a failure, not a flash the
        // program does not know.
        if (adapters_silent() != 0) {
            print("The flash controller did not answer!!\n");
            exit_program(RESULT_FAILED);
        }
        print("No supported flash found!!\n");
        exit_program(0);
    }

    // 15. Dispatch chain, each command gated by its letter in the mask. The
    // first step's commands end the run with their result; -1 goes on.
    int result = -1;
    if (has_option(argc, argv, "-bkup")) {
        if (operation_mask & letter_bit('b')) result = backup_command(argc, argv);
    } else if (has_option(argc, argv, "-erase")) {
        if (operation_mask & letter_bit('d')) result = erase_command(argc, argv);
    } else if (has_option(argc, argv, "-eget") || has_option(argc, argv, "-eset")) {
        if (operation_mask & letter_bit('e')) result = autoload_command(argc, argv);
    }
    if (result >= 0) exit_program(result);

    int run_status = 0;
    if (operation_mask & letter_bit('f')) {
        parse_mode_letters(argc, argv);
        result = flash_command(argc, argv);
        if (result == 0 || result == RESULT_DECLINED) exit_program(result);
        if (result != 2) {
            // The adapter's line is the one that said why.
            run_settle(RESULT_FAILED);
            g_Run.closing = 1;
            print("\nFlash Failed!!\n");
            exit_program(RESULT_FAILED);
        }
        run_status = 2;
    }

    if (operation_mask & letter_bit('e')) {
        result = autoload_command(argc, argv);
        if (result > 0) run_status = result;
    }
    exit_program(run_status);
}

}  // namespace
