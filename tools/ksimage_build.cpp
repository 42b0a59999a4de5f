// `ksimage build`: a flash image from a JSON manifest (format in README.md).
#include "ksimage_build.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ksimage {

namespace {

using nlohmann::json;

// Turns a JSON manifest into the bytes of a flash image: a header, a table with one entry per
// section, then the sections' data. build_image reads the header values, has section_of turn each
// list item into a Section, lays the sections out and fills in the fields, with the CRC last.
// Checks report through fail, mostly with a text that names the place in the manifest, such as
// "sections[2].fill". Counts, sizes, offsets, length and CRC are computed unless the manifest
// states them; a stated value is written as it is, even if it contradicts the data.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

uint64_t number_of(const json& value, const std::string& what) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // Non-negative numbers parsed from a file are unsigned already; this branch serves values made
    // in code, such as the json(0x20000) default in build_image. Negative numbers, fractions and
    // booleans end in fail.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return uint64_t(value.get<int64_t>());
    if (value.is_string()) {
        if (auto n = parse_number(value.get<std::string>())) return *n;
    }
    fail(what + ": expected a number or a \"0x...\" text, got " + value.dump());
}

uint32_t u32_of(const json& value, const std::string& what) {
    uint64_t n = number_of(value, what);
    // Checked before narrowing, as 0x100000000 would otherwise turn into 0.
    if (n > 0xFFFFFFFFu) fail(what + ": does not fit 32 bits");
    return uint32_t(n);
}

uint16_t u16_of(const json& value, const std::string& what) {
    uint64_t n = number_of(value, what);
    if (n > 0xFFFF) fail(what + ": does not fit 16 bits");
    return uint16_t(n);
}

// Identifiers in HW_CONFIG lists are hexadecimal even without "0x".
uint16_t id_of(const json& value, const std::string& what) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        // Only texts get the prefix: "10" means 16 here, while the JSON number 10 stays ten.
        if (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0) text = "0x" + text;
        return u16_of(json(text), what);
    }
    return u16_of(value, what);
}

// Refuses keys that are not in the list, so a misspelt optional key is an error and does not
// silently leave its default in force.
void check_keys(const json& object, std::initializer_list<const char*> known, const std::string& what) {
    if (!object.is_object()) fail(what + ": expected an object");
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool found = false;
        for (const char* k : known) found = found || it.key() == k;
        if (!found) fail(what + ": unknown key \"" + it.key() + "\"");
    }
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes hex_bytes(const std::string& text, const std::string& what) {
    Bytes out;
    // The first digit of a pair waits here, -1 when none does. Separators are skipped even inside
    // a pair, so "A 5" gives 0xA5.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) fail(what + ": not a hex digit: '" + std::string(1, c) + "'");
        if (high < 0) {
            high = digit;
        } else {
            // For "a5", high is 10 and digit is 5: 10 << 4 | 5 = 0xA5.
            out.push_back(uint8_t(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) fail(what + ": odd number of hex digits");
    return out;
}

Bytes spi_header_section(const json& fields, std::string_view magic, const std::string& what) {
    if (!fields.is_object()) fail(what + ": expected an object of SPI header fields");
    // A field's position in SPI_FIELDS is also its word's index, so the order of that list decides
    // the layout. Fields the manifest doesn't name stay 0.
    std::array<uint32_t, 64> words{};
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        size_t i = 0;
        while (i < SPI_FIELDS.size() && SPI_FIELDS[i] != it.key()) ++i;
        if (i == SPI_FIELDS.size()) fail(what + ": unknown SPI header field \"" + it.key() + "\"");
        words[i] = u32_of(it.value(), what + "." + it.key());
    }
    return build_boot_header(words, magic);
}

Bytes hw_config_section(const json& lists, const std::string& what) {
    if (lists.is_string()) return Bytes(lists.get<std::string>().begin(), lists.get<std::string>().end());
    if (!lists.is_array()) fail(what + ": expected a text or a list of {vendors, devices}");
    std::vector<HwConfigList> parsed;
    for (const json& list : lists) {
        check_keys(list, {"vendors", "devices"}, what);
        HwConfigList l;
        // A missing list counts as an empty one.
        for (const json& v : list.value("vendors", json::array())) l.vendors.push_back(id_of(v, what + ".vendors"));
        for (const json& d : list.value("devices", json::array())) l.devices.push_back(id_of(d, what + ".devices"));
        parsed.push_back(l);
    }
    std::string text = build_hw_config(parsed);
    return Bytes(text.begin(), text.end());
}

Bytes autoload_section(const json& request, const std::string& what) {
    check_keys(request, {"signature", "entries", "end", "version", "size", "pad"}, what);
    AutoloadRequest a;
    // Three cases: no key keeps the default of AutoloadRequest, "none" removes the signature, and
    // a number replaces it.
    if (request.contains("signature")) {
        const json& s = request["signature"];
        if (s.is_string() && s.get<std::string>() == "none") a.signature.reset();
        else a.signature = u32_of(s, what + ".signature");
    }
    for (const json& e : request.value("entries", json::array())) a.entries.push_back(u32_of(e, what + ".entries"));
    a.end_word = request.value("end", true);
    if (request.contains("version")) {
        const json& v = request["version"];
        // "none" has the same effect as leaving the key out.
        if (!(v.is_string() && v.get<std::string>() == "none")) a.version = u32_of(v, what + ".version");
    }
    if (request.contains("size")) a.size = u32_of(request["size"], what + ".size");
    if (request.contains("pad")) a.pad = uint8_t(u32_of(request["pad"], what + ".pad"));
    std::string error;
    Bytes out = build_autoload(a, error);
    if (!error.empty()) fail(what + ": " + error);
    return out;
}

// One section ready for layout: its bytes and the values for its table entry. The two optional
// fields change only what the table says; the data and its place in the file stay the same.
struct Section {
    std::string name;
    uint32_t placement = 0;
    uint32_t flash_offset = 0;
    Bytes data;
    std::optional<uint32_t> size_field;
    std::optional<uint32_t> file_offset_field;
};

Section section_of(const json& s, size_t index, const std::filesystem::path& base, std::string_view magic) {
    std::string what = "sections[" + std::to_string(index) + "]";
    check_keys(s,
               {"name", "placement", "flash_offset", "file", "hex", "text", "fill", "size", "spi_header",
                "boot_magic", "hw_config", "autoload", "size_field", "file_offset_field"},
               what);
    Section out;
    out.name = s.value("name", "");
    // The table gives the name 16 bytes before the next field at 0x10, so 15 characters leave a
    // terminating zero.
    if (out.name.size() > 15) fail(what + ".name: at most 15 characters");
    if (s.contains("placement")) {
        const json& p = s["placement"];
        // Other texts go to u32_of, so "0x..." works here as well as a number.
        out.placement = p.is_string() && p.get<std::string>() == "marker" ? PLACEMENT_MARKER : u32_of(p, what + ".placement");
    }
    if (s.contains("flash_offset")) {
        const json& f = s["flash_offset"];
        if (f.is_string() && f.get<std::string>() == "image") out.flash_offset = OFFSET_IMAGE;
        else if (f.is_string() && f.get<std::string>() == "last64k") out.flash_offset = OFFSET_LAST64K;
        else out.flash_offset = u32_of(f, what + ".flash_offset");
    }
    int sources = 0;
    for (const char* k : {"file", "hex", "text", "fill", "spi_header", "hw_config", "autoload"}) sources += s.contains(k);
    // With exactly one source present, the last else of the chain below can only mean autoload.
    if (sources != 1) fail(what + ": give exactly one of file, hex, text, fill, spi_header, hw_config, autoload");
    // True when just one of the two keys is there. It must come before s["size"] is read, since
    // operator[] on a const object needs the key to exist.
    if (s.contains("size") != s.contains("fill")) fail(what + ": \"size\" goes with \"fill\" (the size of the pattern)");

    if (s.contains("file")) {
        std::filesystem::path p = s["file"].get<std::string>();
        // A relative path starts from base, the directory handed to build_image.
        out.data = read_file(p.is_absolute() ? p : base / p);
    } else if (s.contains("hex")) {
        out.data = hex_bytes(s["hex"].get<std::string>(), what + ".hex");
    } else if (s.contains("text")) {
        std::string t = s["text"].get<std::string>();
        out.data.assign(t.begin(), t.end());
    } else if (s.contains("fill")) {
        const json& f = s["fill"];
        // A text without "0x" is a pattern of hex digits of any length; a number or a "0x" text
        // gives one byte, its low eight bits.
        Bytes pattern = f.is_string() && f.get<std::string>().rfind("0x", 0) != 0
                            ? hex_bytes(f.get<std::string>(), what + ".fill")
                            : Bytes{uint8_t(u32_of(f, what + ".fill") & 0xFF)};
        // A text of separators alone gets this far, and the remainder below would then divide by
        // zero.
        if (pattern.empty()) fail(what + ".fill: empty pattern");
        uint32_t size = u32_of(s["size"], what + ".size");
        out.data.resize(size);
        // The pattern may be cut at the end: "A55A" with size 5 gives A5 5A A5 5A A5.
        for (uint32_t i = 0; i < size; ++i) out.data[i] = pattern[i % pattern.size()];
    } else if (s.contains("spi_header")) {
        // The section's own boot_magic comes first; otherwise the image's magic is used for the
        // boot header as well.
        std::string boot_magic = s.value("boot_magic", std::string(magic));
        out.data = spi_header_section(s["spi_header"], boot_magic, what + ".spi_header");
    } else if (s.contains("hw_config")) {
        out.data = hw_config_section(s["hw_config"], what + ".hw_config");
    } else {
        out.data = autoload_section(s["autoload"], what + ".autoload");
    }
    if (s.contains("size_field")) out.size_field = u32_of(s["size_field"], what + ".size_field");
    if (s.contains("file_offset_field")) out.file_offset_field = u32_of(s["file_offset_field"], what + ".file_offset_field");
    return out;
}

// Rounds up to a multiple of 16: 0x101 becomes 0x110, and 0x110 stays.
uint32_t round16(uint64_t n) { return uint32_t((n + 15) & ~uint64_t(15)); }

}  // namespace

Bytes build_image(const json& manifest, const std::filesystem::path& base) {
    check_keys(manifest,
               {"magic", "version", "image_type", "image_flash_offset", "sections", "pad", "section_count",
                "entry_size", "image_length", "crc"},
               "manifest");
    std::string magic = manifest.value("magic", std::string(IMAGE_MAGICS[0]));
    // The field is 8 bytes long, with the version right behind it at 0x08; a shorter magic is
    // followed by zeros.
    if (magic.size() > 8) fail("magic: at most 8 characters");

    uint32_t version = NO_VERSION;
    if (manifest.contains("version")) {
        const json& v = manifest["version"];
        std::optional<uint32_t> packed;
        // A dot marks the four-part form. Other texts are either "none" or a number such as
        // "0x01020304".
        if (v.is_string() && v.get<std::string>().find('.') != std::string::npos) packed = pack_version(v.get<std::string>());
        else if (v.is_string() && v.get<std::string>() == "none") packed = NO_VERSION;
        else packed = u32_of(v, "version");
        // Only the dotted form can leave packed empty, because u32_of throws by itself.
        if (!packed) fail("version: \"a.b.c.d\" with a, b, c below 64 and d below 16384, or \"none\"");
        version = *packed;
    }
    uint32_t image_type = u32_of(manifest.value("image_type", json(0)), "image_type");
    if (image_type > 0xFF) fail("image_type: one byte");
    uint32_t image_flash_offset = u32_of(manifest.value("image_flash_offset", json(0x20000)), "image_flash_offset");
    uint8_t pad = uint8_t(u32_of(manifest.value("pad", json(0xFF)), "pad"));

    std::vector<Section> sections;
    // value() returns a copy; binding it to a const reference keeps it alive to the end of the
    // function.
    const json& list = manifest.value("sections", json::array());
    if (!list.is_array()) fail("sections: expected a list");
    for (size_t i = 0; i < list.size(); ++i) sections.push_back(section_of(list[i], i, base, magic));

    // Header, table, then each section at the next 16-byte place, padded.
    uint64_t at = HEADER_SIZE + uint64_t(ENTRY_SIZE) * sections.size();
    std::vector<uint32_t> places;
    for (const Section& s : sections) {
        // Noted before at moves on, so it is the section's start. The end is rounded up after the
        // last section too, so the image includes that padding.
        places.push_back(uint32_t(at));
        at = round16(at + s.data.size());
        if (at > 0xFFFFFFFFu) fail("image larger than 4 GB");
    }
    Bytes image(at, pad);
    // The whole image was filled with pad first; clearing the header and table leaves pad only in
    // the gaps behind sections and makes unset fields 0.
    std::fill(image.begin(), image.begin() + HEADER_SIZE + ENTRY_SIZE * sections.size(), 0);
    memcpy(image.data(), magic.data(), magic.size());
    put_u32(image, 0x08, version);
    put_u32(image, 0x18, manifest.contains("section_count") ? u32_of(manifest["section_count"], "section_count") : uint32_t(sections.size()));
    put_u32(image, 0x1C, manifest.contains("entry_size") ? u32_of(manifest["entry_size"], "entry_size") : ENTRY_SIZE);
    put_u32(image, 0x24, image_flash_offset);
    image[0x30] = uint8_t(image_type);
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        size_t e = HEADER_SIZE + ENTRY_SIZE * i;
        memcpy(image.data() + e, s.name.data(), s.name.size());
        put_u32(image, e + 0x10, s.placement);
        // Being optional, a stated size of 0 is told apart from no size and is written as 0.
        put_u32(image, e + 0x14, s.size_field.value_or(uint32_t(s.data.size())));
        put_u32(image, e + 0x18, s.file_offset_field.value_or(places[i]));
        put_u32(image, e + 0x1C, s.flash_offset);
        // The data goes to the computed place even when file_offset_field puts another offset in
        // the table.
        std::copy(s.data.begin(), s.data.end(), image.begin() + places[i]);
    }
    uint32_t length = manifest.contains("image_length") ? u32_of(manifest["image_length"], "image_length") : uint32_t(image.size());
    // Stored before the CRC is taken, like the other fields, because a later change to covered
    // bytes would make the CRC stale.
    put_u32(image, 0x2C, length);
    // A stated image_length may exceed the real size; the smaller of the two keeps the CRC within
    // the buffer. With 0x100000 stated for 0x400 bytes, 0x400 are covered.
    uint32_t crc = image_crc(image, std::min<uint32_t>(length, uint32_t(image.size())));
    put_u32(image, CRC_FIELD, manifest.contains("crc") ? u32_of(manifest["crc"], "crc") : crc);
    return image;
}

}  // namespace ksimage
