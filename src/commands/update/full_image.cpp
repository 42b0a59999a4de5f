// The full-image update: checks the image against the adapter, reports what
// the adapter holds, asks, plans the update and carries the plan out.
#include "commands/update/full_image.h"

#include <cstring>

#include "families/discovery.h"
#include "families/family.h"
#include "flash/journal.h"
#include "flash/engine.h"
#include "base/globals.h"
#include "base/output.h"
#include "base/run.h"
#include "commands/update/autoload_rules.h"
#include "base/options.h"
#include "commands/update/bios_mode.h"
#include "commands/update/carry_out.h"
#include "commands/update/dual_image.h"
#include "commands/update/plan_record.h"
#include "commands/engine.h"
#include "commands/single_file.h"
#include "image/hba_info.h"
#include "image/hw_config.h"
#include "image/versions.h"

namespace {

bool spi_header_v2() { return g_SpiHeader.version_num >= 2; }

// check_hw_config refuses both a damaged image and one made for other
// adapters; only the first is a failed image check.
bool image_is_damaged() {
    return is_image_magic(g_ImageHeader.magic) != 0 || image_crc_matches(&g_ImageHeader) != 0 ||
           g_ImageHeader.section_count > MAX_SECTIONS || g_ImageHeader.entry_size != SECTION_ENTRY_SIZE;
}

// Images written by a release before 2.1.x.2601 keep their production bytes
// where the new SPI header does not look for them.
bool needs_prod_bytes(uint32_t v) {
    return v != 0 && version_major(v) <= 2 && version_minor(v) <= 1 && version_build(v) < 2601 && spi_header_v2();
}

int adapter_information_step(AdapterInfo* adapter, FlashInfo* flash) {
    if (has_capability(adapter, CAP_HBA_INFO)) {
        memset(g_ImageBuffer, 0xFF, HBA_INFO_RECORD_SIZE);
        read_hba_info(adapter, flash, g_ImageBuffer);
    }
    return FLASH_NEXT_ADAPTER;
}

int whole_chip_erase(AdapterInfo* adapter, FlashInfo* flash) {
    if (kept_erase_whole_chip(adapter, flash) != 0) return -1;
    // An autoload-first update writes its autoload again anyway.
    if (!has_capability(adapter, CAP_NO_AUTOLOAD | CAP_AUTOLOAD_FIRST)) check_autoload_present(adapter, flash);
    return FLASH_NEXT_ADAPTER;
}

// Where the copies of an own-address section go, and how much of each an
// erase-only run clears: the entry's own place and size, or fields of the
// SPI header.
struct Target {
    int copies;
    uint8_t field[2];
    uint8_t erase_field;
    uint32_t erase_fixed;
};

Target target_of(bool firmware, bool ddr_test, int second_half, uint32_t size) {
    const bool dual = image_copies() == 2;
    const uint8_t v2_size = spi_header_v2() ? SPI_FIELD(firmware_size) : (uint8_t)FIELD_NONE;
    if (dual && firmware) {
        // The copy in use is overwritten last.
        const bool second_first = second_half == 1 || second_half == 255;
        const uint8_t first = SPI_FIELD(firmware_1_offset), second = SPI_FIELD(firmware_2_offset);
        return {2, {second_first ? second : first, second_first ? first : second}, v2_size, 0x50000};
    }
    if (dual && ddr_test)
        return {1, {SPI_FIELD(DDR_test_image_offset)},
                spi_header_v2() ? SPI_FIELD(DDR_test_image_size) : (uint8_t)FIELD_NONE, 0x8000};
    return {1, {FIELD_FLASH_OFFSET}, FIELD_SIZE, size};
}

// Markers go last: the boot header (a dual image's SPI header), then the
// rebuilt header, whose version and type the next run reads; only a
// pre-erased family-5 autoload, which points at all of it, comes after.
enum Rank : uint8_t { RANK_SECTION, RANK_BOOT_HEADER, RANK_IMAGE_ALONE, RANK_IMAGE, RANK_LAST_AUTOLOAD };

// The rebuilt image, header and the sections behind it, goes in with the
// markers.
void joined(PlanStep* step) { step->rank = RANK_IMAGE_ALONE; }

bool share_a_unit(const PlanStep& s, uint32_t lo, uint32_t hi, uint32_t unit) {
    const uint32_t mask = ~(unit - 1);
    return (s.address & mask) <= ((hi - 1) & mask) && (lo & mask) <= ((s.address + s.length - 1) & mask);
}

// The sections of the rebuilt image that share an erase unit with the
// header, directly or through one another, go in with it as one write,
// which erases each unit once at most and the header's last. An erase-only
// run clears each range on its own.
void join_image(UpdatePlan* plan, uint32_t first, uint32_t unit) {
    PlanStep& header = plan->steps[plan->count - 1];
    header.rank = RANK_IMAGE;
    if (mode_is(MODE_OPT_E)) return;
    header.flags = STEP_JOINED;
    uint32_t lo = header.address, hi = lo + header.length;
    for (bool grew = true; grew;) {
        grew = false;
        for (uint32_t k = first; k < plan->count; ++k) {
            PlanStep& s = plan->steps[k];
            if (s.rank != RANK_IMAGE_ALONE || s.length == 0 || !share_a_unit(s, lo, hi, unit)) continue;
            s.rank = RANK_IMAGE;
            s.flags = STEP_JOINED;
            if (s.address < lo) lo = s.address;
            if (s.address + s.length > hi) hi = s.address + s.length;
            grew = true;
        }
    }
}

void put_markers_last(UpdatePlan* plan, uint32_t first) {
    for (uint32_t k = first + 1; k < plan->count; ++k) {
        const PlanStep step = plan->steps[k];
        uint32_t j = k;
        for (; j > first && plan->steps[j - 1].rank > step.rank; --j) plan->steps[j] = plan->steps[j - 1];
        plan->steps[j] = step;
    }
}

// The section writes, in the order of the section loop; the markers are
// put last afterwards.
void plan_sections(AdapterInfo* adapter, const FlashHeld& held, bool asking, bool pre_erased, UpdatePlan* plan) {
    const uint32_t count = section_count();
    const bool bios = mode_is(MODE_OPT_B), erase = mode_is(MODE_OPT_E);
    const bool to_file = mode_is(MODE_TO_FILE);
    uint32_t dropped = 0;  // the rebuilt header lists the header-relative entries only
    for (uint32_t j = 0; j < count; ++j) dropped += own_address(g_SectionTable[j]);

    for (uint32_t j = 0; j < count; ++j) {
        const SectionEntry& entry = plan_entry(*plan, j);
        if (!own_address(entry)) {
            if (bios) continue;
            // The section follows the rebuilt header, at its place in the rebuilt image.
            const uint32_t offset = entry.file_offset - dropped * SECTION_ENTRY_SIZE;
            PlanStep* step = add_step(plan, STEP_WRITE, SAY_SECTION, (uint8_t)j, entry.flash_offset + offset,
                                      entry.file_offset, round16(entry.size));
            joined(step);
            continue;
        }
        if (bios && !(asking ? select_bios_section(entry) : section_is_option_rom(&entry) == 0)) continue;
        if (has_capability(adapter, CAP_BOOTS_FROM_AUTOLOAD) && skip_same_autoload(entry, held.same_autoload)) continue;
        const bool firmware = section_named(entry, "FIRMWARE"), ddr_test = section_named(entry, "DDR_TEST");
        if (mode_is(MODE_OPT_X) && !firmware) {
            if (mode_is(MODE_VERBOSE)) print("Skipping %s!!\n\n", section_name(entry).text);
            continue;
        }
        if (section_is_option_rom(&entry) == 0 && !check_bios_header(adapter, entry)) continue;

        uint8_t rank = section_named(entry, "BOOT_HDR") ? RANK_BOOT_HEADER : RANK_SECTION;
        if (pre_erased && section_named(entry, "AUTOLOAD")) rank = RANK_LAST_AUTOLOAD;
        const Target target = target_of(firmware, ddr_test, held.second_half, entry.size);
        const uint8_t size_field = erase ? target.erase_field : (uint8_t)FIELD_SIZE;
        const uint32_t length = round16(field_value(size_field, erase ? target.erase_fixed : entry.size));
        for (int k = 0; k < target.copies; ++k) {
            PlanStep* step = add_step(plan, STEP_WRITE, k == 1 ? SAY_SECOND_COPY : SAY_SECTION, (uint8_t)j,
                                      field_value(target.field[k], entry.flash_offset), entry.file_offset, length);
            step->field = target.field[k];
            step->size_field = size_field;
            step->rank = rank;
            if (k == 0 && firmware && !to_file) update_for_dual(plan);
        }
        if (ddr_test && plan->need_prod_bytes && !to_file) CopyProdBytes(plan);
    }
}

// A dual image writes no header, so a section placed behind the header has
// no address to go to.
int check_dual_image(void) {
    if (image_copies() == 1) return 0;
    if (g_SpiHeaderEntry >= MAX_SECTIONS)
        return refuse_image("image_type", g_ImageHeader.image_type, "the header", "has no SPI header in BOOT_HDR");
    for (uint32_t i = 0; i < section_count(); ++i) {
        if (!own_address(g_SectionTable[i]) && !mode_is(MODE_OPT_B)) {
            print("Section %s of a dual image has no flash address of its own!!\n",
                  section_name(g_SectionTable[i]).text);
            return -1;
        }
    }
    return 0;
}

int no_print(const char*, ...) { return 0; }

// Stands in for the flash record of an adapter seen only in AHCI mode: the
// image checks need a geometry, and nothing is written to it.
FlashInfo s_NoFlash;

// The dual image this image is, with its boot header in place: the
// conversion of an earlier run is done, whatever the header slot says.
bool dual_image_in_place(AdapterInfo* adapter, FlashInfo* flash) {
    if (image_copies() == 1 || g_SpiHeaderEntry >= MAX_SECTIONS) return false;
    const SectionEntry& entry = g_SectionTable[g_SpiHeaderEntry];
    uint8_t* held = adapter->work_buffer;
    for (uint32_t done = 0; done < entry.size; done += IMAGE_BUFFER_SIZE) {
        const uint32_t n = entry.size - done < IMAGE_BUFFER_SIZE ? entry.size - done : IMAGE_BUFFER_SIZE;
        if (read_image_piece(g_ImageBuffer, entry.file_offset + done) < n ||
            adapter->ops.op_read(adapter, flash, entry.flash_offset + done, held, n) != 0 ||
            memcmp(held, g_ImageBuffer, n) != 0)
            return false;
    }
    return true;
}

// What the flash holds that the plan decides from; version was read before
// the question.
FlashHeld read_held(AdapterInfo* adapter, FlashInfo* flash, uint32_t version) {
    const int slot_type = read_image_type_quietly(adapter, flash, 0x20000);
    FlashHeld held{version, slot_type, slot_type, 0, g_IncomingAutoloadVersion == g_CurrentAutoloadVersion, {}, {}};
    if (slot_type == 0 && dual_image_in_place(adapter, flash)) held.type = g_ImageHeader.image_type;
    for (uint32_t i = 0; i < section_count(); ++i) {
        if (own_address(g_SectionTable[i]) && section_named(g_SectionTable[i], "FIRMWARE"))
            held.second_half = probe_second_half(adapter, flash, 0);
    }
    const uint32_t places[PLAN_WITNESSES] = {g_ImageHeader.image_flash_offset + 8, 0x20030, 0x80004};
    for (int w = 0; w < PLAN_WITNESSES; ++w) {
        held.witness_at[w] = places[w];
        held.witness[w] = flash_word(adapter, flash, places[w]);
    }
    return held;
}

}  // namespace

void plan_full_image(AdapterInfo* adapter, FlashInfo* flash, const FlashHeld& held, bool asking, UpdatePlan* plan) {
    *plan = UpdatePlan{};
    plan->request = g_ModeFlags & PLAN_REQUEST_MODES;
    for (uint32_t j = 0; j < MAX_SECTIONS; ++j) plan->order[j] = (uint8_t)j;
    const bool single = image_copies() == 1;
    if (held.type == 0 && !single) plan->conversion = CONVERT_SINGLE_TO_DUAL;
    if (held.type != 0 && single) plan->conversion = CONVERT_DUAL_TO_SINGLE;
    plan->need_prod_bytes = needs_prod_bytes(held.version);

    // BIOS mode and "-x" leave the AUTOLOAD section unwritten, so the
    // adapter keeps the autoload it has.
    const bool pre_erased = has_capability(adapter, CAP_AUTOLOAD_FIRST) && !mode_is(MODE_OPT_B) && !mode_is(MODE_OPT_X);
    if (pre_erased) autoload_pre_erase(adapter, plan);
    add_step(plan, STEP_NOTE, SAY_IMAGE_TYPE, NO_SECTION, 0, (uint32_t)held.slot_type, 0);
    backup_for_dual(plan);
    if (mode_is(MODE_OPT_A) && autoload_only(adapter, plan)) {
        plan->end = END_AUTOLOAD_ONLY;
        return;
    }
    if (mode_is(MODE_OPT_B) &&
        (mode_is(MODE_OPT_E) || bios_file_given(g_FlashOptions.argc, g_FlashOptions.argv) != nullptr)) {
        plan->end = END_BIOS;
        return;
    }
    const uint32_t first = plan->count;
    plan_sections(adapter, held, asking, pre_erased, plan);
    if (single && !mode_is(MODE_OPT_B)) {
        uint32_t header_length = IMAGE_HEADER_SIZE;
        for (uint32_t j = 0; j < section_count(); ++j)
            header_length += own_address(g_SectionTable[j]) ? 0 : SECTION_ENTRY_SIZE;
        PlanStep* step = add_step(plan, STEP_HEADER, SAY_HEADERS, NO_SECTION, g_ImageHeader.image_flash_offset, 0,
                                  header_length);
        step->field = FIELD_IMAGE_FLASH_OFFSET;
        step->size_field = FIELD_NONE;
        join_image(plan, first, flash->sector_size);
    }
    put_markers_last(plan, first);
}

int check_image_layout(AdapterInfo* adapter, FlashInfo* flash, uint32_t version) {
    if (check_dual_image() != 0) return -1;
    // The plan this flash leads to, from what it holds: single or dual, the
    // release (so the production bytes move or stay), the firmware copy in
    // use; every option ROM section counts as wanted. The plan made after
    // the question is checked again.
    const OutputHook console = get_output_hook(3);
    set_output_hook(3, reinterpret_cast<OutputHook>(&no_print));
    const FlashHeld held = read_held(adapter, flash, version);
    plan_full_image(adapter, flash, held, false, &g_UpdatePlan);
    set_output_hook(3, console);
    return check_plan(g_UpdatePlan, flash);
}

int full_image_update(AdapterInfo* adapter, FlashInfo* flash, int index, const FlashOptions& options) {
    if (flash == nullptr) {
        if (!adapter->ahci_mode) return skip_adapter(index);
        s_NoFlash = FlashInfo{};
        flash = &s_NoFlash;
    }

    // A missing or damaged image fails the run; an image made for other
    // adapters only skips this one.
    if (check_hw_config(adapter, g_ImageBuffer) != 0)
        return g_ImageFile.file == nullptr || image_is_damaged() ? -1 : FLASH_ADAPTER_SKIPPED;
    if (!mode_is(MODE_IMAGE_MISSING) && check_flash_image(adapter, flash, g_ImageBuffer) != 0) return -1;

    uint32_t held_version = 0;
    if (!adapter->ahci_mode) {
        held_version = read_current_image_version(adapter, flash, g_ImageHeader.image_flash_offset);
        // Only what this adapter holds may match the incoming version: the
        // scan keeps the old value when it finds no terminator.
        g_CurrentAutoloadVersion = 0;
        read_current_autoload_version(adapter, flash, 0, 0x400);
        run_versions(VERSIONS_BEFORE, held_version, g_CurrentAutoloadVersion);
    }
    // Without a flash record nothing is written: the update ends in AHCI mode.
    if (!mode_is(MODE_IMAGE_MISSING) && flash != &s_NoFlash && check_image_layout(adapter, flash, held_version) != 0)
        return -1;
    // Loader patch mode without its file would write nothing and end as done.
    if (mode_is(MODE_OPT_M) && !mode_is(MODE_OPT_W | MODE_OPT_R | MODE_OPT_D) && loader_patch_given() == nullptr) {
        print("Loader patch mode needs its file: -m FILE!!\n");
        return -1;
    }
    autoload_warnings(adapter);

    // Runs that only read the adapter leave a journal alone. A kept plan of
    // this adapter and image is finished instead of a new one.
    const bool writes = !mode_is(MODE_OPT_D) && !mode_is(MODE_OPT_R) && !adapter->ahci_mode;
    uint32_t done = 0;
    int kept = 0;
    if (writes) {
        if (replay_journal(adapter, flash) != 0) return FLASH_ADAPTER_FAILED;
        // The one range a whole-chip erase, the loader patch or the "-b"
        // file writes: a record of an interrupted write inside it is
        // written over.
        uint32_t address = 0, length = flash->size, size = 0;
        const char* file = file_given(options.argc, options.argv, mode_is(MODE_OPT_M) ? "-m" : "-b");
        if (!mode_is(MODE_OPT_W)) {
            address = mode_is(MODE_OPT_M) ? LOADER_PATCH_ADDRESS : bios_file_address();
            named_file_crc(mode_is(MODE_OPT_M) || mode_is(MODE_OPT_B) ? file : nullptr, &size);
            length = size;
        }
        kept = find_kept_plan(adapter, flash, &done, address, length);
        if (kept < 0) return FLASH_ADAPTER_FAILED;
    }
    if (!confirm_plain("\nPress \"Y\" to start, other to skip..\n")) {
        print("Flash Cancelled!!\n");
        return FLASH_ADAPTER_DECLINED;
    }
    if (mode_is(MODE_OPT_D)) return adapter_information_step(adapter, flash);

    if (has_capability(adapter, CAP_ASKS_BEFORE_ERASE) && (mode_is(MODE_OPT_W) || mode_is(MODE_OPT_E))) {
        print("\nAre you sure you want to do erase operation\n");
        if (!confirm_capital_y()) return FLASH_ADAPTER_DECLINED;
        print("Do not power off or reboot computer!\n");
    }
    if (adapter->ahci_mode) return 2;

    if (mode_is(MODE_OPT_W)) return whole_chip_erase(adapter, flash);
    if (mode_is(MODE_OPT_R)) {
        // A read-out that did not save the flash is not reported as done.
        if (read_out_flash(adapter, flash) != 0) return FLASH_ADAPTER_FAILED;
        print("Read out SPI Only. Gotta go now.\n");
        return FLASH_NEXT_ADAPTER;
    }
    if (mode_is(MODE_OPT_M)) return loader_patch_write(adapter, flash);

    // Every decision is made and on the disk before the first erase.
    if (kept == 0) {
        const FlashHeld held = read_held(adapter, flash, held_version);
        plan_full_image(adapter, flash, held, true, &g_UpdatePlan);
        name_plan(&g_UpdatePlan, adapter, flash, options.protect, held);
        if (check_plan(g_UpdatePlan, flash) != 0) return -1;
    }
    if (save_plan(&g_UpdatePlan, adapter, flash, kept != 0) != 0) return -1;
    const UpdatePlan& plan = g_UpdatePlan;
    const int result = carry_out_plan(adapter, flash, plan, done);
    if (result < 0) return -1;
    if (plan.end == END_AUTOLOAD_ONLY) return result == 0 ? FLASH_NEXT_ADAPTER : FLASH_ADAPTER_FAILED;
    if (plan.end == END_BIOS) {
        const uint16_t flags = plan.kept.protect ? PROGRAM_PROTECT : 0;
        return bios_mode(adapter, flash, flags, options.argc, options.argv);
    }
    if (result != 0) return FLASH_ADAPTER_FAILED;
    // What the update wrote: the image's header, and its autoload unless -x
    // kept the adapter's.
    if (!mode_is(MODE_OPT_E))
        run_versions(VERSIONS_AFTER, g_ImageHeader.version,
                     mode_is(MODE_OPT_X) ? g_CurrentAutoloadVersion : g_IncomingAutoloadVersion);

    if (!mode_is(MODE_VERBOSE)) print(mode_is(MODE_OPT_E) ? "\nErased Successful!!\n" : "\nFlashed Successful!!\n");
    return adapter_information_step(adapter, flash);
}
