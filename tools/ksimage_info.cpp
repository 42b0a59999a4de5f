// `ksimage info`: one "key value" line per fact of an image, then the
// problems found and "status ok" or "status bad".
#include "ksimage_info.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace ksimage {

namespace {

std::string hex32(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

// Stops at the first NUL or after width bytes, since a full-width name has no terminator.
// Unprintable bytes become '?', so a line break in the data cannot split an output line. The
// caller guarantees that the field lies inside data.
std::string text_field(const Bytes& data, size_t offset, size_t width) {
    std::string out;
    for (size_t i = 0; i < width && data[offset + i] != 0; ++i) {
        uint8_t c = data[offset + i];
        out += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return out;
}

// Subtracting after the first comparison avoids offset + size, which could wrap for large values.
// An empty range at the very end still fits.
bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

// Facts are written to the stream at once, while problems are held back until finish(), so they
// follow all the facts regardless of when they were found. finish() also yields the exit value, 0
// without problems and 1 otherwise. The stream is held by reference and must outlive the report.
class Report {
public:
    explicit Report(std::ostream& out) : out_(out) {}
    void line(const std::string& key, const std::string& value) { out_ << key << ' ' << value << '\n'; }
    void problem(const std::string& what) {
        problems_.push_back(what);
    }
    int finish() {
        for (const std::string& p : problems_) line("problem", p);
        line("status", problems_.empty() ? "ok" : "bad");
        return problems_.empty() ? 0 : 1;
    }

private:
    std::ostream& out_;
    std::vector<std::string> problems_;
};

// image_info has already checked that [at, at + size) lies in the file. One to three bytes left
// over after the last whole word are ignored.
void autoload_facts(Report& r, const std::string& key, const Bytes& image, uint32_t at, uint32_t size) {
    uint32_t words = size / 4;
    uint32_t first = 0;
    if (words > 0 && get_u32(image, at) == AUTOLOAD_SIGNATURE) {
        r.line(key + ".signature", hex32(AUTOLOAD_SIGNATURE));
        first = 1;
    } else {
        r.line(key + ".signature", "none");
    }
    for (uint32_t i = 0; i < words; ++i) {
        if (get_u32(image, at + 4 * i) != AUTOLOAD_EOF) continue;
        // The signature is not an entry: with signature, two entries and end word, the end is
        // found at i = 3 and first is 1, giving 2.
        r.line(key + ".entries", std::to_string(i >= first ? i - first : 0));
        uint64_t version_at = uint64_t(at) + 4 * (i + 1);
        // The version word is checked against the file, not the section, so it is also read when
        // the section ends right at its end word.
        r.line(key + ".version", fits(version_at, 4, image.size()) ? hex32(get_u32(image, version_at)) : "beyond-file");
        return;
    }
    r.line(key + ".entries", std::to_string(words - first));
    r.line(key + ".version", "no-end-word");
}

// Requires the section to lie in the file. A section too short for the inner header is reported as
// having no SPI header, which is a fact and not a problem.
void spi_facts(Report& r, const std::string& key, const Bytes& image, uint32_t at, uint32_t size) {
    if (size < HEADER_SIZE) {
        r.line(key + ".spi", "none");
        return;
    }
    uint32_t count = get_u32(image, at + 0x18);
    r.line(key + ".boot.magic", text_field(image, at, 8));
    r.line(key + ".boot.section_count", std::to_string(count));
    std::optional<uint32_t> spi_at;
    // count comes from the image and may be huge, so the walk also stops at the first entry that
    // does not fit whole in the section. Entry 0 needs 0x60 bytes.
    for (uint32_t j = 0; j < count && fits(HEADER_SIZE + uint64_t(ENTRY_SIZE) * (j + 1), 0, size); ++j) {
        uint32_t e = at + HEADER_SIZE + ENTRY_SIZE * j;
        if (get_u32(image, e + 0x10) != PLACEMENT_MARKER) continue;
        uint32_t offset = get_u32(image, e + 0x18);
        // The full 256 bytes are checked here, which is what allows the field reads at the end to
        // go unchecked.
        if (!fits(offset, SPI_HEADER_SIZE, size)) {
            r.problem(key + ": SPI header entry " + std::to_string(j) + " points beyond the section");
            continue;
        }
        spi_at = at + offset;  // the last such entry counts
    }
    if (!spi_at) {
        r.line(key + ".spi", "none");
        return;
    }
    for (size_t i = 0; i < SPI_FIELDS.size(); ++i)
        r.line(key + ".spi." + std::string(SPI_FIELDS[i]), hex32(get_u32(image, *spi_at + 4 * i)));
}

// Parsing stops at the first character that is not a hexadecimal digit, text without digits gives
// 0, and larger values keep their low 16 bits.
uint16_t hex_value(const std::string& text) { return uint16_t(strtoul(text.c_str(), nullptr, 16)); }

void hw_config_facts(Report& r, const std::string& key, const Bytes& image, uint32_t at, uint32_t size) {
    std::string text(image.begin() + at, image.begin() + at + size);
    // Stays -1 until the first VENDOR_ID line, so a DEVICE_ID_LIST line before it is skipped. Each
    // VENDOR_ID line starts the next list number.
    int list = -1;
    bool ended = false;
    size_t p = 0;
    while (p < text.size() && !ended) {
        size_t eol = text.find("\r\n", p);
        std::string l = text.substr(p, eol == std::string::npos ? std::string::npos : eol - p);
        // A last line without CR LF is still taken, and p then reaches the end and stops the loop.
        p = eol == std::string::npos ? text.size() : eol + 2;
        auto values = [&](size_t from) {
            std::string joined;
            // Values are normalised to four upper-case digits, so "1e5a,20" becomes "1E5A,0020".
            // An empty value between two commas becomes 0000, while a trailing comma adds nothing.
            for (size_t q = from; q < l.size();) {
                size_t comma = l.find(',', q);
                std::string v = l.substr(q, comma == std::string::npos ? std::string::npos : comma - q);
                char out[8];
                snprintf(out, sizeof out, "%04X", unsigned(hex_value(v)));
                joined += (joined.empty() ? "" : ",") + std::string(out);
                q = comma == std::string::npos ? l.size() : comma + 1;
            }
            return joined;
        };
        if (l.rfind("VENDOR_ID = ", 0) == 0) {
            ++list;
            // 12 is the length of "VENDOR_ID = ", as 17 is that of "DEVICE_ID_LIST = " below;
            // changing a key means changing its number.
            r.line(key + ".hw_config." + std::to_string(list) + ".vendors", values(12));
        } else if (l.rfind("DEVICE_ID_LIST = ", 0) == 0 && list >= 0) {
            r.line(key + ".hw_config." + std::to_string(list) + ".devices", values(17));
        } else if (l.rfind("[END]", 0) == 0) {
            ended = true;
        }
    }
    r.line(key + ".hw_config.end", ended ? "yes" : "no");
    // Reported as a fact, so it does not turn the status to bad.
    if (size > 255) r.line(key + ".hw_config.too_long", std::to_string(size));
}

// ---- where the image would write, as the flash command checks it ----

uint32_t round16(uint32_t n) { return (n + 15) & ~15u; }

// Half-open range [at, at + length). The 64-bit members keep sums of 32-bit image values from
// wrapping.
struct Range {
    uint64_t at, length;
    std::string what;   // "FIELD VALUE of OWNER", for the problem line
    std::string owner;  // what a later range overlaps
};

// Ranges that merely touch do not overlap: 0x1000 bytes at 0x1000 end where a range at 0x2000
// begins. Empty ranges overlap nothing.
bool overlap(const Range& a, const Range& b) {
    return a.length != 0 && b.length != 0 && a.at < b.at + b.length && b.at < a.at + a.length;
}

std::string field_of(const std::string& field, uint64_t value, const std::string& owner) {
    char text[24];
    snprintf(text, sizeof text, "%llX", (unsigned long long)value);
    return field + " " + text + " of " + owner;
}

// The single image's data areas, and the end of a 1 MB flash: an area at
// one of them ends where the next begins.
constexpr uint32_t kAreaPlaces[] = {0x1000,  0x11000, 0x70000, 0x76000, 0x80000, 0x82000, 0x90000,
                                    0x98000, 0xA0000, 0xB0000, 0xE0000, 0xF0000, 0x100000};
// Compared with destinations that come from an SPI header field. Only the owner text is used in
// messages, so the other text stays empty.
const Range kSlots[] = {{0, 0x1000, "", "the autoload"},
                        {0x8000, 0x8000, "", "an option ROM slot"},
                        {0x18000, 0x8000, "", "an option ROM slot"},
                        {0x20000, 0x1000, "", "an image header slot"},
                        {0xA0000, 0x1000, "", "an image header slot"}};

// The limit applies when place is exactly a listed start: 0x70000 allows 0x6000 bytes, up to
// 0x76000. Other addresses pass here and are left to the overlap checks. The table must stay in
// ascending order.
bool bounded(uint32_t place, uint64_t length) {
    for (size_t i = 0; i + 1 < std::size(kAreaPlaces); ++i)
        if (place == kAreaPlaces[i]) return length <= kAreaPlaces[i + 1] - place;
    return true;
}

// Works out the flash ranges the image would write and move, then reports those that leave the
// flash or collide. The caller guarantees that count entries lie inside the file; the data they
// point at may not.
void layout_facts(Report& r, const Bytes& image, uint32_t count, uint32_t flash_size) {
    r.line("layout.flash_size", hex32(flash_size));
    const uint32_t image_offset = get_u32(image, 0x24);
    const bool dual = image[0x30] == 1 || image[0x30] == 2;
    struct Entry {
        std::string name;
        uint32_t placement, size, file_offset, flash_offset;
    };
    std::vector<Entry> entries;
    std::optional<uint32_t> spi_at;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t e = HEADER_SIZE + ENTRY_SIZE * i;
        Entry entry{text_field(image, e, 16), get_u32(image, e + 0x10), get_u32(image, e + 0x14),
                    get_u32(image, e + 0x18), get_u32(image, e + 0x1C)};
        // The two special offsets are resolved first, because the BOOT_HDR test below and the
        // ranges need real addresses. In a 1 MB flash the last 64 KB start at 0xF0000.
        if (entry.flash_offset == OFFSET_IMAGE) entry.flash_offset = image_offset;
        else if (entry.flash_offset == OFFSET_LAST64K) entry.flash_offset = flash_size - 0x10000;
        // Counts the entries carrying the placement marker. They are left out of the rebuilt
        // header, which shortens it by 32 bytes apiece.
        dropped += entry.placement == PLACEMENT_MARKER;
        if (entry.name.substr(0, 8) == "BOOT_HDR" && (entry.flash_offset == 0x8D000 || entry.flash_offset == 0x2000) &&
            fits(entry.file_offset, entry.size, image.size()) && entry.size >= HEADER_SIZE) {
            // Unlike spi_facts, this walk bounds the inner entries by the file, while the SPI
            // header itself must still fit in the section. A later match replaces an earlier one,
            // also across sections.
            for (uint32_t j = 0, inner = get_u32(image, entry.file_offset + 0x18); j < inner; ++j) {
                uint64_t at = uint64_t(entry.file_offset) + HEADER_SIZE + ENTRY_SIZE * j;
                if (!fits(at, ENTRY_SIZE, image.size())) break;
                uint32_t offset = get_u32(image, uint32_t(at) + 0x18);
                if (get_u32(image, uint32_t(at) + 0x10) == PLACEMENT_MARKER && fits(offset, SPI_HEADER_SIZE, entry.size))
                    spi_at = entry.file_offset + offset;
            }
        }
        entries.push_back(entry);
    }
    // Gives 0 when there is no SPI header or no such field. For an image without one, version_num
    // therefore reads as 0 and the production bytes are not considered.
    auto spi = [&](const char* field) {
        for (size_t i = 0; i < SPI_FIELDS.size(); ++i)
            if (SPI_FIELDS[i] == field) return spi_at ? get_u32(image, *spi_at + 4 * uint32_t(i)) : 0u;
        return 0u;
    };
    // A dual image takes its firmware and move addresses from the SPI header, so without one there
    // is nothing to check them against.
    if (dual && !spi_at) {
        r.problem("dual image without an SPI header in BOOT_HDR");
        return;
    }

    // The writes: every section's copies and the rebuilt header.
    std::vector<Range> writes;
    auto inside = [&](const Range& range) {
        if (range.at + range.length <= flash_size) return true;
        r.problem(range.what + " lies past the end of the flash");
        return false;
    };
    for (const Entry& e : entries) {
        const uint32_t size = round16(e.size);
        const std::string offset = e.placement == PLACEMENT_MARKER ? "flash_offset" : "file_offset";
        if (e.placement != PLACEMENT_MARKER && dual) {
            r.problem(e.name + " of a dual image has no flash address of its own");
        } else if (e.placement != PLACEMENT_MARKER) {
            // Data behind the header moves up by the size of the dropped entries. With
            // flash_offset 0x20000, file_offset 0x100 and two dropped entries it lands at 0x200C0.
            uint64_t at = uint64_t(e.flash_offset) + e.file_offset - uint64_t(dropped) * ENTRY_SIZE;
            writes.push_back({at, size, field_of("flash_offset", e.flash_offset, e.name), e.name});
        } else if (dual && e.name.substr(0, 8) == "FIRMWARE") {
            // The firmware section of a dual image is written twice, so both places take part in
            // the checks.
            writes.push_back({spi("firmware_1_offset"), size, field_of("firmware_1_offset", spi("firmware_1_offset"), e.name), e.name});
            writes.push_back({spi("firmware_2_offset"), size, field_of("firmware_2_offset", spi("firmware_2_offset"), e.name), e.name});
        } else if (dual && e.name.substr(0, 8) == "DDR_TEST") {
            writes.push_back({spi("DDR_test_image_offset"), size,
                              field_of("DDR_test_image_offset", spi("DDR_test_image_offset"), e.name), e.name});
        } else {
            writes.push_back({e.flash_offset, size, field_of("flash_offset", e.flash_offset, e.name), e.name});
        }
    }
    if (!dual)
        writes.push_back({image_offset, HEADER_SIZE + ENTRY_SIZE * (count - dropped),
                          field_of("image_flash_offset", image_offset, "the header"), "the header"});
    // Comparing with earlier writes alone reports a colliding pair once, with the later write
    // named first. A write past the end is not compared itself, but later ones are still compared
    // with it.
    for (size_t i = 0; i < writes.size(); ++i) {
        if (!inside(writes[i])) continue;
        for (size_t j = 0; j < i; ++j)
            if (overlap(writes[i], writes[j])) r.problem(writes[i].what + " overlaps " + writes[j].owner);
    }

    // The areas a dual image moves from a single one, and the production bytes.
    struct Move {
        // Also identifies the row: 0x80000 marks the production bytes, which follow a different
        // condition in the loop below.
        uint32_t source;
        const char* destination;  // a field of the SPI header, or null: fixed_destination
        uint32_t fixed_destination;
        const char* length;       // a field, or null: fixed_length
        uint32_t fixed_length;
        bool after_first_copy;
    };
    // Row order matters, since a destination is compared with those accepted from earlier rows.
    const Move moves[] = {
        {0xA0000, nullptr, 0x90000, nullptr, 0x8000, false},
        {0xB0000, nullptr, 0x98000, "max_event_size", 0, false},
        {0xE0000, nullptr, 0x1000, "max_defect_list_size", 0, false},
        {0x70000, "nand_info_offset", 0, nullptr, 0x200, true},
        {0x76000, nullptr, 0x82000, "max_erase_cnt_size", 0, true},
        {0x82000, "erase_cnt_offset", 0, "max_erase_cnt_size", 0, true},
        {0xF0000, "erase_cnt_copy_offset", 0, "max_erase_cnt_size", 0, true},
        {0x11000, "defect_list_offset", 0, "max_defect_list_size", 0, true},
        {0x1000, "defect_list_copy_offset", 0, "max_defect_list_size", 0, true},
        {0x98000, "event_offset", 0, "max_event_size", 0, true},
        {0x80000, "production_byte_offset", 0, nullptr, 8, true},
    };
    const bool v2 = spi("version_num") >= 2;
    bool ddr_test = false;
    for (const Entry& e : entries) ddr_test |= e.placement == PLACEMENT_MARKER && e.name.substr(0, 8) == "DDR_TEST";
    std::vector<Range> destinations;
    for (const Move& m : moves) {
        const bool production = m.source == 0x80000;
        // The production bytes need an SPI version of at least 2 and a DDR_TEST section with the
        // placement marker, whether or not the image is dual. The other rows need a dual image.
        if (production ? !(v2 && ddr_test) : !dual) continue;
        const uint32_t at = m.destination ? spi(m.destination) : m.fixed_destination;
        const uint32_t length = m.length ? spi(m.length) : m.fixed_length;
        if (length == 0) continue;
        // With a fixed destination the address is not the image's choice, so the message names the
        // length instead.
        const std::string what = m.destination ? field_of(m.destination, at, "the SPI header")
                                               : field_of(m.length ? m.length : "size", length, "the SPI header");
        Range range{at, length, what, m.destination ? m.destination : "an area of the old layout"};
        // Both ends count. Moving 0x76000 to 0x82000 allows 0xA000 bytes at the source but 0xE000
        // at the destination, so the source sets the limit. A row that fails is not compared
        // further or remembered.
        if (!bounded(m.source, length) || !bounded(at, length)) {
            r.problem(field_of(m.length ? m.length : "size", length, "the SPI header") + " is longer than its area");
            continue;
        }
        if (!inside(range)) continue;
        for (const Range& slot : kSlots)
            if (m.destination && overlap(range, slot)) r.problem(what + " overlaps " + slot.owner);
        for (const Range& w : writes)
            if (overlap(range, w)) r.problem(what + " overlaps " + w.owner);
        for (const Range& d : destinations)
            if (overlap(range, d)) r.problem(what + " overlaps " + d.owner);
        // Moved after the first firmware copy, whichever copy goes first.
        const Range source{m.source, length, "", ""};
        if (overlap(range, source)) r.problem(what + " overlaps its own data");
        // A firmware copy written before the move would destroy data still waiting at its old
        // place. Both copies are tested, since either may be the first.
        for (const Range& w : writes)
            if (m.after_first_copy && !production && w.owner.substr(0, 8) == "FIRMWARE" && overlap(source, w))
                r.problem(w.what + " overlaps data moved after it");
        destinations.push_back(range);
    }
}

}  // namespace

int image_info(const Bytes& image, std::ostream& out, uint32_t flash_size) {
    Report r(out);
    r.line("file.size", std::to_string(image.size()));
    if (image.size() < HEADER_SIZE) {
        r.problem("file shorter than the 64-byte header");
        return r.finish();
    }
    uint32_t version = get_u32(image, 0x08);
    uint32_t count = get_u32(image, 0x18);
    uint32_t entry_size = get_u32(image, 0x1C);
    uint32_t stored_crc = get_u32(image, CRC_FIELD);
    uint32_t length = get_u32(image, 0x2C);
    r.line("header.magic", text_field(image, 0, 8));
    r.line("header.magic_valid", is_image_magic(image.data()) ? "yes" : "no");
    r.line("header.version", version_text(version));
    r.line("header.version_raw", hex32(version));
    r.line("header.section_count", std::to_string(count));
    r.line("header.entry_size", std::to_string(entry_size));
    r.line("header.image_flash_offset", hex32(get_u32(image, 0x24)));
    r.line("header.crc32", hex32(stored_crc));
    r.line("header.image_length", hex32(length));
    r.line("header.image_type", std::to_string(image[0x30]));
    if (!is_image_magic(image.data())) r.problem("magic is not an image magic");

    if (length > image.size()) {
        r.line("crc.valid", "no");
        r.problem("image_length " + hex32(length) + " beyond the file");
    } else {
        uint32_t crc = image_crc(image, length);
        r.line("crc.computed", hex32(crc));
        r.line("crc.valid", crc == stored_crc ? "yes" : "no");
        if (crc != stored_crc) r.problem("CRC does not match");
    }
    if (count == 0) r.problem("section_count 0: no section");
    if (count > PROGRAM_TABLE_CAPACITY) r.problem("section_count above " + std::to_string(PROGRAM_TABLE_CAPACITY));
    if (entry_size != ENTRY_SIZE) r.problem("entry_size is not 32");
    if (!fits(HEADER_SIZE, uint64_t(ENTRY_SIZE) * count, image.size())) {
        r.problem("section table beyond the file");
        count = uint32_t((image.size() - HEADER_SIZE) / ENTRY_SIZE);
    }

    for (uint32_t i = 0; i < count; ++i) {
        uint32_t e = HEADER_SIZE + ENTRY_SIZE * i;
        std::string key = "section." + std::to_string(i);
        std::string name = text_field(image, e, 16);
        uint32_t size = get_u32(image, e + 0x14);
        uint32_t offset = get_u32(image, e + 0x18);
        r.line(key + ".name", name.empty() ? "-" : name);
        r.line(key + ".placement", hex32(get_u32(image, e + 0x10)));
        r.line(key + ".size", hex32(size));
        r.line(key + ".file_offset", hex32(offset));
        r.line(key + ".flash_offset", hex32(get_u32(image, e + 0x1C)));
        if (!fits(offset, size, image.size())) {
            r.problem(key + ": data beyond the file");
            continue;
        }
        if (name.substr(0, 8) == "AUTOLOAD") autoload_facts(r, key + ".autoload", image, offset, size);
        else if (name.substr(0, 8) == "BOOT_HDR") spi_facts(r, key, image, offset, size);
        else if (name.substr(0, 9) == "HW_CONFIG") hw_config_facts(r, key, image, offset, size);
        // The CRC covers what the update writes.
        if (uint64_t(offset) + size > length) r.problem(key + ": data beyond image_length");
    }
    if (length < HEADER_SIZE + uint64_t(ENTRY_SIZE) * count) r.problem("image_length short of the section table");
    if (count <= PROGRAM_TABLE_CAPACITY) layout_facts(r, image, count, flash_size);
    return r.finish();
}

}  // namespace ksimage
