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

std::string text_field(const Bytes& data, size_t offset, size_t width) {
    std::string out;
    for (size_t i = 0; i < width && data[offset + i] != 0; ++i) {
        uint8_t c = data[offset + i];
        out += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return out;
}

bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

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
        r.line(key + ".entries", std::to_string(i >= first ? i - first : 0));
        uint64_t version_at = uint64_t(at) + 4 * (i + 1);
        r.line(key + ".version", fits(version_at, 4, image.size()) ? hex32(get_u32(image, version_at)) : "beyond-file");
        return;
    }
    r.line(key + ".entries", std::to_string(words - first));
    r.line(key + ".version", "no-end-word");
}

void spi_facts(Report& r, const std::string& key, const Bytes& image, uint32_t at, uint32_t size) {
    if (size < HEADER_SIZE) {
        r.line(key + ".spi", "none");
        return;
    }
    uint32_t count = get_u32(image, at + 0x18);
    r.line(key + ".boot.magic", text_field(image, at, 8));
    r.line(key + ".boot.section_count", std::to_string(count));
    std::optional<uint32_t> spi_at;
    for (uint32_t j = 0; j < count && fits(HEADER_SIZE + uint64_t(ENTRY_SIZE) * (j + 1), 0, size); ++j) {
        uint32_t e = at + HEADER_SIZE + ENTRY_SIZE * j;
        if (get_u32(image, e + 0x10) != PLACEMENT_MARKER) continue;
        uint32_t offset = get_u32(image, e + 0x18);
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

uint16_t hex_value(const std::string& text) { return uint16_t(strtoul(text.c_str(), nullptr, 16)); }

void hw_config_facts(Report& r, const std::string& key, const Bytes& image, uint32_t at, uint32_t size) {
    std::string text(image.begin() + at, image.begin() + at + size);
    int list = -1;
    bool ended = false;
    size_t p = 0;
    while (p < text.size() && !ended) {
        size_t eol = text.find("\r\n", p);
        std::string l = text.substr(p, eol == std::string::npos ? std::string::npos : eol - p);
        p = eol == std::string::npos ? text.size() : eol + 2;
        auto values = [&](size_t from) {
            std::string joined;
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
            r.line(key + ".hw_config." + std::to_string(list) + ".vendors", values(12));
        } else if (l.rfind("DEVICE_ID_LIST = ", 0) == 0 && list >= 0) {
            r.line(key + ".hw_config." + std::to_string(list) + ".devices", values(17));
        } else if (l.rfind("[END]", 0) == 0) {
            ended = true;
        }
    }
    r.line(key + ".hw_config.end", ended ? "yes" : "no");
    if (size > 255) r.line(key + ".hw_config.too_long", std::to_string(size));
}

}  // namespace

int image_info(const Bytes& image, std::ostream& out) {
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
    }
    return r.finish();
}

}  // namespace ksimage
