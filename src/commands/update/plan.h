// The full-image update as a plan. The plan holds every decision of the
// autoload, BIOS, single/dual and production-byte rules, with its
// addresses and lengths, made from the checked image and what the flash
// holds before anything is erased. It is also what the flash's .PLN file
// keeps on the disk while it is carried out (plan_record.h), so that the
// next run after a power cut finishes it with the same decisions instead
// of reading them from a half-written flash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/kept_files.h"
#include "flash/records.h"
#include "base/globals.h"
#include "image/image.h"

enum PlanStepKind : uint8_t {
    STEP_NOTE,    // prints its line only
    STEP_ERASE,   // sets [address, address + length) to 0xFF
    STEP_WRITE,   // length bytes of the image file from offset source to address
    STEP_HEADER,  // the rebuilt header of a single image, length bytes, to address
    STEP_MOVE,    // length flash bytes from source to address
};

// What a step prints before it acts.
enum PlanSay : uint8_t {
    SAY_NOTHING,
    SAY_SECTION,         // "Flashing section %d", "Erasing section %d" or the verbose line
    SAY_SECOND_COPY,     // the same for the second copy of FIRMWARE
    SAY_HEADERS,         // the verbose line of the rebuilt header
    SAY_FOUND_AUTOLOAD,  // the pre-erase of the AUTOLOAD range
    SAY_ALWAYS_ERASE,    // the pre-erase of the first 32 bytes
    SAY_AUTOLOAD_ONLY,   // a dot, or the verbose line, of the autoload-only pass
    SAY_BACKING_UP,      // the verbose conversion lines
    SAY_UPDATE_INFO,
    SAY_PROD_BYTES,      // "CopyProdBytes() ...", "Copy Prod Bytes..."
    SAY_IMAGE_TYPE,      // the verbose line of the image type read (in source) at 0x20000
};

enum PlanStepFlag : uint8_t {
    STEP_SAVES = 0x01,         // saves an area before it is written over: a failure stops the plan
    STEP_MAY_FAIL = 0x02,      // a failure is reported, the plan goes on and the update fails at its end
    STEP_NO_AUTOLOAD = 0x04,   // "Didn't find suitable autoload" follows the step
    STEP_AUTOLOAD_LINE = 0x08, // "Flashing Autoload" (or a dot) precedes the write
    STEP_JOINED = 0x10,        // the rebuilt image: steps of it that share an erase unit are one write
};

constexpr uint8_t NO_SECTION = 0xFF;

struct PlanStep {
    uint8_t kind;
    uint8_t say;
    uint8_t flags;
    uint8_t section;     // the index printed: its section's place in the update's order
    uint8_t entry;       // that section's entry of the table, or NO_SECTION
    uint8_t field;       // the ImageField of the address
    uint8_t size_field;  // of the length
    uint8_t rank;        // markers go last: the header, the boot header, a pre-erased autoload
    uint32_t address;
    uint32_t source;
    uint32_t length;
};
static_assert(sizeof(PlanStep) == 20);

// What the update of one adapter ends with once its steps are done.
enum PlanEnd : uint8_t {
    END_UPDATE,         // the success line and the adapter-information step
    END_AUTOLOAD_ONLY,  // the autoload-only pass found its section
    END_BIOS,           // BIOS mode: the slots' erase or the "-b" file
};

constexpr int MAX_PLAN_STEPS = 48;
constexpr int PLAN_WITNESSES = 3;

// What the flash held when the plan was made: the decisions read from it,
// and the words they were read from.
struct FlashHeld {
    uint32_t version;    // of the image header at image_flash_offset; 0 none
    int32_t slot_type;   // what the header slot at 0x20000 says
    int32_t type;        // what the flash holds: 0 single, else not single
    int32_t second_half; // probe_second_half
    bool same_autoload;  // it holds the incoming autoload's version
    uint32_t witness_at[PLAN_WITNESSES], witness[PLAN_WITNESSES];
};

enum Conversion : uint8_t { CONVERT_NONE, CONVERT_SINGLE_TO_DUAL, CONVERT_DUAL_TO_SINGLE };

// What a kept record of a flash (its .PLN file) is for.
enum KeptKind : uint8_t { KEPT_UPDATE = 1, KEPT_WRITE, KEPT_ERASE };
constexpr uint32_t KEPT_WORDS = 80;

// Whose write a kept record is and what it may leave torn: the start of a
// plan, and the whole of the intent record of a write of one range.
struct KeptWrite {
    FlashIdentity id;
    uint8_t kind;     // KeptKind
    uint8_t protect;  // "-p"
    uint8_t unused[2];
    uint32_t file_crc, file_size;  // the file written: an image's CRC field, another file's CRC-32
    uint32_t address, length;      // what the write may leave torn: for an update, every step's range
    uint16_t user_status;          // the chip's status the write lifted protect bits of (FlashInfo::kept_status)
    uint8_t unused2[2];
    char words[KEPT_WORDS];        // the command's words after the program's name, for the line that finishes it
};
// What makes two records the same write, up to the range.
constexpr uint32_t KEPT_IDENTITY = offsetof(KeptWrite, address);

struct UpdatePlan {
    KeptWrite kept;
    uint8_t count;  // steps
    uint8_t end;    // PlanEnd
    uint32_t request;        // the mode letters that shape the plan
    uint32_t image_length;
    uint32_t bios_file_crc;  // of the "-b" file, which BIOS mode writes after the steps
    // Words of the flash the decisions were read from, as they were.
    uint32_t witness_at[PLAN_WITNESSES], witness[PLAN_WITNESSES];
    // The decisions.
    uint8_t conversion;       // Conversion
    uint8_t need_prod_bytes;  // the adapter held an image of an old release
    uint8_t overflow;         // more steps were asked for than the plan holds
    uint8_t order[MAX_SECTIONS];  // the update's order of the section table
    PlanStep steps[MAX_PLAN_STEPS];
};

// The mode letters a plan is made for; a kept plan finishes only for the same.
constexpr uint32_t PLAN_REQUEST_MODES = MODE_OPT_E | MODE_OPT_W | MODE_OPT_A | MODE_OPT_B | MODE_OPT_X | MODE_OPT_U |
                                        MODE_OPT_M | MODE_TO_FILE;

// The plan of the update in progress.
extern UpdatePlan g_UpdatePlan;

// Appends a step for the section at place `section` of the update's order
// (NO_SECTION: none); its fields name the place and the size. A plan that
// is full takes no more steps and fails its check.
PlanStep* add_step(UpdatePlan* plan, uint8_t kind, uint8_t say, uint8_t section, uint32_t address, uint32_t source,
                   uint32_t length);
PlanStep* add_move(UpdatePlan* plan, uint8_t say, uint32_t source, uint32_t destination, uint32_t length,
                   uint8_t field, uint8_t size_field);

// The entry of the section table at place j of the update's order.
inline const SectionEntry& plan_entry(const UpdatePlan& plan, uint32_t j) { return g_SectionTable[plan.order[j]]; }

// Refuses a plan that would write outside the flash, write two things over
// each other, put a moved area over a slot or another area, or write over
// data that a later step still moves: one line naming the field. 0 or -1.
int check_plan(const UpdatePlan& plan, const FlashInfo* flash);
