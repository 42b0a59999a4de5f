// The run's report as one JSON document, from the record of base/run.h,
// the adapter table and what the program found out for it. It calls
// nothing of the program but the C library: on DOS it runs in the library
// segment.
#include "families/adapter_table.h"
#include "shell/report_file.h"

#include <cstdio>

#include "base/json.h"
#include "base/run.h"
#include "image/image.h"
#include "platform/host.h"
#include "platform/own_file.h"
#include "platform/pc.h"

namespace {

FILE* s_Out;

// A text after the key part of the format.
void text(const char* format, const char* value) {
    fputs(format, s_Out);
    json_text(s_Out, value);
}

// The words of the report, quoted; null where there is none.
constexpr const char* ASKED[] = {"null", "\"list\"", "\"backup\"", "\"erase\"", "\"autoload get\"",
                                 "\"autoload set\"", "\"flash\""};
constexpr const char* OUTCOMES[] = {"null", "\"done\"", "\"refused\"", "\"declined\"", "\"failed\"", "\"cut\""};
constexpr const char* FILE_EVENTS[] = {"\"restored\"", "\"kept\"", "\"left\"", "\"resumed\"", "\"kept\"", "\"left\""};
constexpr uint32_t DAY_MS = 86400000;

// A word of the flash: 0 and all ones are none.
bool is_version(uint32_t v) { return v != 0 && v != 0xFFFFFFFF; }

void versions(const char* key, bool known, const uint32_t* v) {
    const uint32_t image = v[0], autoload = v[1];
    fprintf(s_Out, ",\"%s\":", key);
    if (!known) {
        fputs("null", s_Out);
        return;
    }
    char words[2][24] = {};
    if (is_version(image))
        sprintf(words[0], "%d.%d.%d.%d", version_major(image), version_minor(image), version_release(image),
                version_build(image));
    if (is_version(autoload)) sprintf(words[1], "0x%08lX", (unsigned long)autoload);
    text("{\"image\":", words[0]);
    text(",\"autoload\":", words[1]);
    fputc('}', s_Out);
}

// The events of the journal (bits 0-2), then of the plan (bits 3-5).
void file_events(uint8_t files) {
    const char* comma = "";
    for (int i = 0; i < 6; ++i) {
        if (i % 3 == 0) {
            fputs(i == 0 ? ",\"journal\":[" : "],\"plan\":[", s_Out);
            comma = "";
        }
        if (!(files & (1u << i))) continue;
        fprintf(s_Out, "%s%s", comma, FILE_EVENTS[i]);
        comma = ",";
    }
    fputc(']', s_Out);
}

void adapter_entry(const ReportFacts& facts, int index) {
    const AdapterInfo& a = g_AdapterTable[index];
    const RunAdapter& r = g_Run.adapters[index];
    fprintf(s_Out, "%s{\"index\":%d,\"location\":\"%s\",\"vendor_id\":\"%4.4X\",\"device_id\":\"%4.4X\",\"family\":%d,"
            "\"flashes\":[",
            index != 0 ? "," : "", index, facts.location[index], unsigned(a.vendor_id), unsigned(a.device_id),
            int(facts.family[index]));
    for (int k = 0; k < a.flash_count; ++k) {
        const FlashInfo& f = *a.flash[k];
        // The identifier's bytes in the order the chip sends them; a
        // parallel chip's is its manufacturer and device bytes.
        char id[12];
        sprintf(id, "%4.4lX", (unsigned long)f.flash_id);
        for (uint32_t i = 0; i < f.id_length && i < 4; ++i)
            sprintf(id + 2 * i, "%2.2X", unsigned(f.flash_id >> (8 * i) & 0xFF));
        fprintf(s_Out, "%s{\"chip_select\":%u,\"id\":\"%s\",\"size\":%lu,\"erase_unit\":%lu}", k != 0 ? "," : "",
                unsigned(f.chip_select), id, (unsigned long)f.size, (unsigned long)f.sector_size);
    }
    fprintf(s_Out, "],\"asked\":%s,\"result\":%s", ASKED[r.asked], OUTCOMES[r.outcome]);
    text(",\"line\":", r.outcome != OUTCOME_NONE ? r.line : nullptr);
    fprintf(s_Out, ",\"bytes_written\":%lu,\"bytes_erased\":%lu,\"bytes_kept\":%lu", (unsigned long)r.written,
            (unsigned long)r.erased, (unsigned long)r.kept);
    versions("versions_before", r.versions & VERSIONS_BEFORE, r.version);
    versions("versions_after", r.versions & VERSIONS_AFTER, r.version + 2);
    file_events(r.files);
    fputc('}', s_Out);
}

// The run's result: a status of 1 is a refusal unless some adapter failed.
const char* run_result(int status) {
    uint8_t outcome = OUTCOME_FAILED;  // 3, 6: the emulated PC could not run the program on
    if (status == 0) outcome = OUTCOME_DONE;
    if (status == 4) outcome = OUTCOME_DECLINED;
    if (status == 5) outcome = OUTCOME_CUT;
    if (status == 2 || status == 255) outcome = OUTCOME_REFUSED;
    if (status == 1) {
        outcome = OUTCOME_REFUSED;
        for (const RunAdapter& r : g_Run.adapters) {
            if (r.outcome == OUTCOME_FAILED) outcome = OUTCOME_FAILED;
        }
    }
    return OUTCOMES[outcome];
}

void report_failed(const char* name) {
    char prefix[80];
    snprintf(prefix, sizeof prefix, "ksflash: report %s cannot be written", name);
    perror(prefix);
}

}  // namespace

void write_report_file(const ReportFacts& facts) {
    s_Out = open_replacement(facts.name);
    if (s_Out == nullptr) {
        report_failed(facts.name);
        return;
    }
    fprintf(s_Out, "{\"report_version\":%d", REPORT_VERSION);
    text(",\"program\":", facts.program);
    fprintf(s_Out, ",\"version\":\"%s\",\"binary\":\"%s\",\"command_line\":[", facts.version, g_PcKind);
    for (int i = 1; i < g_Run.words; ++i) text(i > 1 ? "," : "", g_Run.word[i]);
    fprintf(s_Out, "],\"status\":%d,\"result\":%s", facts.status, run_result(facts.status));
    text(",\"line\":", g_Run.line);
    fprintf(s_Out, ",\"duration_ms\":%lu,\"adapters\":[",
            (unsigned long)((clock_ms() + DAY_MS - g_Run.started_ms) % DAY_MS));
    for (int i = 0; i < facts.adapters; ++i) adapter_entry(facts, i);
    fputs("]}\n", s_Out);
    if (close_replacement(s_Out, facts.name) != 0) report_failed(facts.name);
}
