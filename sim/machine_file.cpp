// Reads and checks a machine file. Every problem becomes one reason text;
// nothing is created here, so a rejected file leaves no trace.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/internal.h"
#include "sim/parallel.h"

namespace sim {

using nlohmann::json;

namespace {

// Thrown by reject() from however deep the parsing has gone and caught in parse_machine, which
// returns the reason. The helpers can therefore return plain values with no error path of their
// own.
struct Reject {
    std::string reason;
};

// Ends the parse at the first problem, so one reason is reported even when a file has several. It
// never returns, which lets callers use a value after the check without an else branch. An empty
// where, meaning the top level, leaves out the "where: " prefix.
[[noreturn]] void reject(const std::string& where, const std::string& what) {
    throw Reject{where.empty() ? what : where + ": " + what};
}

// Turns a misspelt optional key into an error, where it would otherwise silently leave the default
// in force. The callers check is_object() first, because it.key() is valid only while iterating an
// object. A key that a parser starts to read must also be added to its list here.
void only_keys(const json& obj, const std::string& where, std::initializer_list<const char*> keys) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (const char* k : keys)
            if (it.key() == k) known = true;
        if (!known) reject(where, "unknown key \"" + it.key() + "\"");
    }
}

// Builds the dotted path shown in reasons: "adapters[0]" and "bus" give "adapters[0].bus", and at
// the top level the key stands alone.
std::string member(const std::string& where, const char* key) { return where.empty() ? key : where + "." + key; }

// Accepts 1 to 16 hex digits in either case, with an optional 0x. Sixteen digits fill 64 bits
// exactly, so the shift below cannot lose any. A bare "0x" is too short to count as a prefix and
// fails on its 'x'.
uint64_t parse_hex(const std::string& text, const std::string& where) {
    size_t i = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    if (i == text.size() || text.size() - i > 16) reject(where, "bad hex string \"" + text + "\"");
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) reject(where, "bad hex string \"" + text + "\"");
        v = v << 4 | (uint64_t)d;
    }
    return v;
}

// Reads an integer or a hex string from 0 to max inclusive. Strings are hex even without 0x, so
// "10" is 16 while a bare 10 is ten. Callers cast the result to narrower types and rely on max to
// make that lossless; where zero is not allowed they test for it themselves.
uint64_t number(const json& v, const std::string& where, uint64_t max) {
    uint64_t n = 0;
    // The JSON library stores non-negative integers as unsigned, so an integer that reaches the
    // next branch is negative and is reported as out of range, not as a wrong type. Fractions such
    // as 1.5 fall through to the last branch.
    if (v.is_number_unsigned())
        n = v.get<uint64_t>();
    else if (v.is_number_integer())
        reject(where, "out of range");
    else if (v.is_string())
        n = parse_hex(v.get<std::string>(), where);
    else
        reject(where, "wrong type (expected an integer or a hex string)");
    if (n > max) reject(where, "out of range");
    return n;
}

bool boolean(const json& v, const std::string& where) {
    if (!v.is_boolean()) reject(where, "wrong type (expected true or false)");
    return v.get<bool>();
}

std::string text(const json& v, const std::string& where) {
    if (!v.is_string()) reject(where, "wrong type (expected a string)");
    return v.get<std::string>();
}

// An empty path is returned unchanged and not joined to base_dir, since the callers' "empty path"
// checks run on the result and would otherwise see a folder name.
std::string resolve(const std::string& path, const std::string& base_dir) {
    if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
    return base_dir + "/" + path;
}

// The file must exist with exactly this length, or be creatable.
void check_contents(const std::string& path, uint32_t size, const std::string& where) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) reject(where, path + " is not a regular file");
        // Compared in 64 bits, so a file of 4 GiB or more cannot match by having its length cut to
        // 32 bits.
        if ((uint64_t)st.st_size != size)
            reject(where, path + " has " + std::to_string((long long)st.st_size) + " bytes, the chip holds " +
                              std::to_string(size));
        if (access(path.c_str(), R_OK | W_OK) != 0) reject(where, path + " cannot be opened for update");
        return;
    }
    // Keeps the trailing slash: "a/b.bin" gives "a/", and "/b.bin" gives "/" where cutting before
    // the slash would give an empty name. A bare file name is tested against the current folder.
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    if (access(dir.c_str(), W_OK) != 0) reject(where, path + " cannot be created");
}

// v & (v - 1) clears the lowest set bit: 0x40 & 0x3F is 0, while 0x60 & 0x5F leaves 0x40. Zero has
// no bit to clear and needs its own test.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A null entry returns the default BarConfig. Otherwise base and size are both required, and io
// defaults to a memory window.
BarConfig parse_bar(const json& v, const std::string& where) {
    BarConfig b;
    if (v.is_null()) return b;
    if (!v.is_object()) reject(where, "wrong type (expected an object or null)");
    only_keys(v, where, {"base", "size", "io"});
    if (!v.contains("base")) reject(member(where, "base"), "required");
    if (!v.contains("size")) reject(member(where, "size"), "required");
    b.present = true;
    b.io = v.contains("io") && boolean(v["io"], member(where, "io"));
    b.base = (uint32_t)number(v["base"], member(where, "base"), 0xFFFFFFFF);
    // 0x80000000 is the largest power of two that fits the 32-bit size field.
    uint64_t size = number(v["size"], member(where, "size"), 0x80000000);
    uint64_t min = b.io ? 4 : 16;
    if (!is_power_of_two(size) || size < min) reject(member(where, "size"), "out of range");
    b.size = (uint32_t)size;
    // The modulo relies on the check above having ruled out size 0. Alignment also keeps a memory
    // window within 4 GiB: an aligned block of 0x1000 at 0xFFFFF000 ends exactly at the top. I/O
    // windows need the further limit below, because ports have only 16 bits.
    if (b.base % b.size != 0) reject(member(where, "base"), "not aligned to the size");
    if (b.io && (uint64_t)b.base + b.size > 0x10000) reject(member(where, "base"), "out of range");
    return b;
}

// Settles the chip model first, from the catalog or from the given size, because check_contents
// needs the final size. A null value returns with present still unset, the same as leaving the key
// out.
FlashConfig parse_flash(const json& v, const std::string& where, const std::string& base_dir) {
    FlashConfig f;
    if (v.is_null()) return f;
    if (!v.is_object()) reject(where, "wrong type (expected an object or null)");
    only_keys(v, where, {"jedec", "size", "contents", "protected", "revision"});
    if (!v.contains("jedec")) reject(member(where, "jedec"), "required");
    if (!v.contains("contents")) reject(member(where, "contents"), "required");
    std::string jw = member(where, "jedec");
    std::string hex = text(v["jedec"], jw);
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
    // Two digits make one byte, so the count must be even, and 30 digits allow at most 15 bytes.
    // "010203" gives id_len 3 and the bytes 01, 02, 03. Invalid digits are caught by parse_hex on
    // each pair.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 30) reject(jw, "bad hex string \"" + hex + "\"");
    f.id_len = (int)hex.size() / 2;
    for (int i = 0; i < f.id_len; ++i) f.id[i] = (uint8_t)parse_hex(hex.substr(2 * i, 2), jw);
    bool early = false;
    if (v.contains("revision")) {
        std::string rw = member(where, "revision");
        std::string r = text(v["revision"], rw);
        if (r == "early")
            early = true;
        else if (r != "later")
            reject(rw, "unknown revision \"" + r + "\" (early or later)");
        // Without this check an early revision the catalog lacks would leave known null below and
        // be handled as a chip outside the catalog.
        if (early && !find_chip_model(f.id, f.id_len, true)) reject(rw, "the catalog has no early revision of this chip");
    }
    const ChipModel* known = find_chip_model(f.id, f.id_len, early);
    std::string sw = member(where, "size");
    if (known) {
        f.model = *known;
        // For a catalog chip the size key is optional and can only confirm the catalog's value,
        // never override it.
        if (v.contains("size") && number(v["size"], sw, 0xFFFFFFFF) != known->size)
            reject(sw, "does not match the catalog chip (" + std::to_string(known->size) + ")");
    } else {
        // A chip is named by its whole identifier: a part of one would stand
        // for several chips.
        if (is_partial_chip_id(f.id, f.id_len))
            reject(jw, "\"" + hex + "\" is only the start of catalog identifiers (" + catalog_ids() + ")");
        if (!v.contains("size")) reject(sw, "required for a chip not in the catalog");
        // A 24-bit address reaches 16 MiB; blocks are 64 KiB.
        uint64_t size = number(v["size"], sw, 0x1000000);
        // 0x20000 is two whole blocks and passes; 0x18000 leaves a remainder of 0x8000 and is
        // rejected.
        if (size == 0 || size % 65536 != 0) reject(sw, "out of range");
        f.model = generic_chip_model((uint32_t)size);
    }
    f.contents = resolve(text(v["contents"], member(where, "contents")), base_dir);
    if (f.contents.empty()) reject(member(where, "contents"), "empty path");
    check_contents(f.contents, f.model.size, member(where, "contents"));
    if (v.contains("protected"))
        f.start_protected =
            boolean(v["protected"], member(where, "protected")) ? FlashConfig::Start::all : FlashConfig::Start::none;
    f.present = true;
    return f;
}

// Must run after the flash has been parsed, since the chip's size bounds the fault addresses. Keys
// that are not given leave the fields of a as they are.
void parse_faults(const json& v, const std::string& where, AdapterConfig& a) {
    if (!v.is_object()) reject(where, "wrong type (expected an object)");
    only_keys(v, where,
              {"stuck_bits", "erase_fail", "controller_hang", "controller_hang_after", "garbled_program_bytes",
               "protection_stuck"});
    // The last valid address, as number() takes an inclusive maximum: a chip of 0x100000 bytes
    // allows up to 0xFFFFF. With no SPI chip only the 32-bit range applies.
    uint64_t limit = a.flash.present ? a.flash.model.size - 1 : 0xFFFFFFFF;
    if (v.contains("stuck_bits")) {
        std::string w = member(where, "stuck_bits");
        if (!v["stuck_bits"].is_array()) reject(w, "wrong type (expected an array)");
        for (size_t i = 0; i < v["stuck_bits"].size(); ++i) {
            const json& e = v["stuck_bits"][i];
            std::string ew = w + "[" + std::to_string(i) + "]";
            if (!e.is_object()) reject(ew, "wrong type (expected an object)");
            only_keys(e, ew, {"address", "mask"});
            if (!e.contains("address")) reject(member(ew, "address"), "required");
            if (!e.contains("mask")) reject(member(ew, "mask"), "required");
            a.stuck_bits.push_back(
                {(uint32_t)number(e["address"], member(ew, "address"), limit), (uint8_t)number(e["mask"], member(ew, "mask"), 0xFF)});
        }
    }
    if (v.contains("erase_fail")) {
        std::string w = member(where, "erase_fail");
        if (!v["erase_fail"].is_array()) reject(w, "wrong type (expected an array)");
        for (size_t i = 0; i < v["erase_fail"].size(); ++i)
            a.erase_fail.push_back((uint32_t)number(v["erase_fail"][i], w + "[" + std::to_string(i) + "]", limit));
    }
    if (v.contains("controller_hang")) a.controller_hang = boolean(v["controller_hang"], member(where, "controller_hang"));
    if (v.contains("garbled_program_bytes"))
        a.garbled_program_bytes = boolean(v["garbled_program_bytes"], member(where, "garbled_program_bytes"));
    if (v.contains("protection_stuck"))
        a.protection_stuck = boolean(v["protection_stuck"], member(where, "protection_stuck"));
    if (v.contains("controller_hang_after")) {
        std::string w = member(where, "controller_hang_after");
        a.controller_hang_after = number(v["controller_hang_after"], w, UINT64_MAX);
        if (a.controller_hang_after == 0) reject(w, "out of range");
    }
}

// Registers the interface needs inside its window.
void check_interface_window(const AdapterConfig& a, const std::string& where) {
    // end is the offset just past the last register needed, so a window passes when its size is at
    // least end. Sizes are powers of two: 0xB0 and 0xCC both need 0x100, 0x1C needs 0x20, and
    // 0x1000C needs 0x20000 because a 64 KiB window stops 12 bytes short.
    int bar = -1;
    uint32_t end = 0;
    bool io = false;
    switch (a.interface) {
    case Interface::indexed: bar = 5, end = 0xB0; break;
    case Interface::window_c0: bar = 5, end = 0xCC; break;
    case Interface::io: bar = 2, end = 0x1C, io = true; break;
    case Interface::window_64k: bar = 0, end = 0x1000C; break;
    case Interface::parallel: bar = 0, end = PAR_REGISTERS_END; break;
    }
    const BarConfig& b = a.bars[bar];
    if (!b.present || b.io != io || b.size < end)
        reject(where, "bars[" + std::to_string(bar) + "] does not hold the registers of this interface");
}

// Size from the parallel catalog (or given), the decode window (default:
// the boot chip select 3 at the top of 4 GiB, the others from 0x40000000 in
// 64 MiB steps), the power-on lock bits, and the contents file.
void parse_parallel_geometry(const json& v, const std::string& where, ParallelChipConfig& c) {
    // Needs c.id, c.cs and c.contents already filled in: the id selects the catalog size, the chip
    // select the default base, and the contents file is checked against the size found here.
    std::string sw = member(where, "size");
    if (const ParallelModel* known = find_parallel_model(c.id)) {
        c.size = known->size;
        if (v.contains("size") && number(v["size"], sw, 0xFFFFFFFF) != known->size)
            reject(sw, "does not match the catalog chip (" + std::to_string(known->size) + ")");
    } else {
        if (!v.contains("size")) reject(sw, "required for a chip not in the catalog");
        uint64_t size = number(v["size"], sw, 0x4000000);
        if (!is_power_of_two(size) || size < PAR_BLOCK) reject(sw, "out of range");
        c.size = (uint32_t)size;
    }
    std::string dw = member(where, "decode_size");
    // Held in 64 bits so that the sums below cannot wrap. The window may be larger than the chip
    // but not smaller, or part of the chip would be unreachable.
    uint64_t dsize = v.contains("decode_size") ? number(v["decode_size"], dw, 0xFFFF0000) : c.size;
    if (dsize % 0x10000 != 0 || dsize < c.size) reject(dw, "out of range");
    c.decode_size = (uint32_t)dsize;
    std::string bw = member(where, "decode_base");
    // Chip select 3 with a 0x1000000 window starts at 0xFF000000 and ends at 4 GiB; chip select 1
    // starts at 0x44000000. A given decode_base replaces either, and the check below applies to
    // both cases.
    uint64_t base = c.cs == 3 ? 0x100000000ull - dsize : 0x40000000ull + (uint64_t)c.cs * 0x4000000;
    if (v.contains("decode_base")) base = number(v["decode_base"], bw, 0xFFFF0000);
    if (base % 0x10000 != 0 || base + dsize > 0x100000000ull) reject(bw, "out of range");
    c.decode_base = (uint32_t)base;
    c.locked = v.contains("locked") && boolean(v["locked"], member(where, "locked"));
    if (c.contents.empty()) reject(member(where, "contents"), "empty path");
    check_contents(c.contents, c.size, member(where, "contents"));
}

// The order matters: the interface and the BARs are read before the window check, the interface
// before the chips that depend on it, and the flash before the faults. n is the adapter's place in
// the list and also selects its default bus and windows.
AdapterConfig parse_adapter(const json& v, int n, const std::string& base_dir) {
    std::string where = "adapters[" + std::to_string(n) + "]";
    if (!v.is_object()) reject(where, "wrong type (expected an object)");
    only_keys(v, where,
              {"device_id", "vendor_id", "bus", "device", "function", "class", "subclass", "prog_if", "revision",
               "multifunction", "interface", "index_mode", "bars", "flash", "parallel", "faults",
               "spi_max_program_bytes"});
    AdapterConfig a;
    if (!v.contains("device_id")) reject(member(where, "device_id"), "required");
    a.device_id = (uint16_t)number(v["device_id"], member(where, "device_id"), 0xFFFF);
    if (v.contains("vendor_id")) a.vendor_id = (uint16_t)number(v["vendor_id"], member(where, "vendor_id"), 0xFFFF);
    // Defaults to a bus per list position, 2 for the first adapter and 3 for the second, so
    // adapters that give no location do not collide with each other.
    uint64_t bus = v.contains("bus") ? number(v["bus"], member(where, "bus"), 255) : 2 + (uint64_t)n;
    a.bus = (uint8_t)bus;
    if (v.contains("device")) a.device = (uint8_t)number(v["device"], member(where, "device"), 31);
    if (v.contains("function")) a.function = (uint8_t)number(v["function"], member(where, "function"), 7);
    if (v.contains("class")) a.class_code = (uint8_t)number(v["class"], member(where, "class"), 0xFF);
    if (v.contains("subclass")) a.subclass = (uint8_t)number(v["subclass"], member(where, "subclass"), 0xFF);
    if (v.contains("prog_if")) a.prog_if = (uint8_t)number(v["prog_if"], member(where, "prog_if"), 0xFF);
    if (v.contains("revision")) a.revision = (uint8_t)number(v["revision"], member(where, "revision"), 0xFF);
    if (v.contains("multifunction")) a.multifunction = boolean(v["multifunction"], member(where, "multifunction"));
    if (v.contains("interface")) {
        std::string s = text(v["interface"], member(where, "interface"));
        if (s == "indexed") a.interface = Interface::indexed;
        else if (s == "window_c0") a.interface = Interface::window_c0;
        else if (s == "io") a.interface = Interface::io;
        else if (s == "window_64k") a.interface = Interface::window_64k;
        else if (s == "parallel") a.interface = Interface::parallel;
        else reject(member(where, "interface"), "unknown interface \"" + s + "\"");
    }
    if (v.contains("index_mode")) {
        std::string s = text(v["index_mode"], member(where, "index_mode"));
        if (s == "flagged") a.flagged = true;
        else if (s == "plain") a.flagged = false;
        else reject(member(where, "index_mode"), "unknown index mode \"" + s + "\"");
    }
    if (v.contains("spi_max_program_bytes")) {
        std::string w = member(where, "spi_max_program_bytes");
        a.max_program_bytes = (uint8_t)number(v["spi_max_program_bytes"], w, 4);
        // number() only bounds from above, so zero is refused here.
        if (a.max_program_bytes == 0) reject(w, "out of range");
    }
    // The defaults are filled in first, and a bars array then replaces all six. A null entry there
    // does not bring the default back.
    for (int b = 0; b < 6; ++b) a.bars[b] = default_bar(n, b);
    if (v.contains("bars")) {
        const json& bars = v["bars"];
        std::string bw = member(where, "bars");
        if (!bars.is_array()) reject(bw, "wrong type (expected an array of 6)");
        if (bars.size() != 6) reject(bw, "out of range (expected 6 entries)");
        for (int b = 0; b < 6; ++b) a.bars[b] = parse_bar(bars[b], bw + "[" + std::to_string(b) + "]");
    }
    check_interface_window(a, where);
    if (v.contains("flash")) a.flash = parse_flash(v["flash"], member(where, "flash"), base_dir);
    // Tests present and not the key, so "flash": null is accepted with the parallel interface.
    if (a.flash.present && a.interface == Interface::parallel)
        reject(member(where, "flash"), "an SPI chip needs an SPI interface");
    if (v.contains("parallel")) {
        const json& p = v["parallel"];
        std::string pw = member(where, "parallel");
        if (!p.is_array()) reject(pw, "wrong type (expected an array)");
        // An empty array is accepted for any interface, as it asks for no chip.
        if (!p.empty() && a.interface != Interface::parallel) reject(pw, "only for interface \"parallel\"");
        if (p.size() > 4) reject(pw, "out of range (at most 4 chips)");
        for (size_t i = 0; i < p.size(); ++i) {
            std::string cw = pw + "[" + std::to_string(i) + "]";
            if (!p[i].is_object()) reject(cw, "wrong type (expected an object)");
            only_keys(p[i], cw, {"cs", "id", "contents", "size", "decode_base", "decode_size", "locked"});
            ParallelChipConfig c;
            if (!p[i].contains("cs")) reject(member(cw, "cs"), "required");
            if (!p[i].contains("id")) reject(member(cw, "id"), "required");
            if (!p[i].contains("contents")) reject(member(cw, "contents"), "required");
            c.cs = (int)number(p[i]["cs"], member(cw, "cs"), 3);
            c.id = (uint16_t)number(p[i]["id"], member(cw, "id"), 0xFFFF);
            c.contents = resolve(text(p[i]["contents"], member(cw, "contents")), base_dir);
            parse_parallel_geometry(p[i], cw, c);
            // Chip selects must be unique within an adapter. The current chip is appended only
            // after this loop, so it is never compared with itself.
            for (const ParallelChipConfig& other : a.parallel)
                if (other.cs == c.cs) reject(member(cw, "cs"), "chip select already used");
            a.parallel.push_back(c);
        }
    }
    if (v.contains("faults")) parse_faults(v["faults"], member(where, "faults"), a);
    return a;
}

}  // namespace

// Each adapter gets its own 16 MiB of memory space and 256 ports, so default windows never
// overlap: adapter 1 has BAR 0 at 0xE1000000, BAR 5 at 0xE1900000 and ports from 0xD100. The
// sixteenth ends its ports at 0xDFFF. The other BARs get the same default BarConfig as a null
// entry.
BarConfig default_bar(int n, int bar) {
    uint32_t step = (uint32_t)n * 0x01000000u;
    switch (bar) {
    case 0: return {true, 0xE0000000u + step, 0x100000, false};
    case 2: return {true, 0xD000u + (uint32_t)n * 0x100u, 0x100, true};
    case 4: return {true, 0xE0800000u + step, 0x10000, false};
    case 5: return {true, 0xE0900000u + step, 0x800, false};
    default: return {};
    }
}

// Returns an empty string on success, else the reason. The result is built in a local m and moved
// to out as the last step, so a rejected text leaves out untouched.
std::string parse_machine(const std::string& body, const std::string& base_dir, MachineConfig& out) {
    // The false argument turns the library's parse exceptions off; a syntax error yields a
    // discarded value instead, tested on the next line.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return "not valid JSON";
    try {
        if (!doc.is_object()) reject("", "not a JSON object");
        only_keys(doc, "", {"adapters", "v86", "a20_open", "kbc_output_port", "power_cut", "timer_mode", "chip_timing"});
        MachineConfig m;
        if (doc.contains("v86")) m.v86 = boolean(doc["v86"], "v86");
        bool a20 = doc.contains("a20_open") && boolean(doc["a20_open"], "a20_open");
        // The two values differ only in bit 1, the A20 gate of the keyboard controller's output
        // port. An explicit kbc_output_port is applied afterwards and wins over a20_open.
        m.kbc_output_port = (uint8_t)(a20 ? 0xDF : 0xDD);
        if (doc.contains("kbc_output_port")) m.kbc_output_port = (uint8_t)number(doc["kbc_output_port"], "kbc_output_port", 0xFF);
        if (doc.contains("timer_mode")) {
            const uint64_t mode = number(doc["timer_mode"], "timer_mode", 3);
            if (mode != 2 && mode != 3) reject("timer_mode", "out of range (2 or 3)");
            // In mode 3, the square wave, the timer counts down by two per clock, in mode 2 by
            // one.
            m.timer_step = mode == 3 ? 2 : 1;
        }
        if (doc.contains("chip_timing")) {
            std::string t = text(doc["chip_timing"], "chip_timing");
            if (t == "maximum")
                m.chip_timing_max = true;
            else if (t != "typical")
                reject("chip_timing", "unknown timing \"" + t + "\" (typical or maximum)");
        }
        if (doc.contains("power_cut")) {
            const json& cut = doc["power_cut"];
            if (!cut.is_object()) reject("power_cut", "wrong type (expected an object)");
            only_keys(cut, "power_cut", {"after_commands"});
            if (!cut.contains("after_commands")) reject("power_cut", "missing \"after_commands\"");
            m.power_cut_after = number(cut["after_commands"], "power_cut.after_commands", UINT64_MAX);
            // count_command() compares the number of the command about to be counted, starting
            // from 1, with this value. With 3 the power goes at the third command; 0 would not
            // match the first or any normal later one.
            if (m.power_cut_after == 0) reject("power_cut.after_commands", "out of range");
        }
        if (doc.contains("adapters")) {
            const json& list = doc["adapters"];
            if (!list.is_array()) reject("adapters", "wrong type (expected an array)");
            // Machine keeps its adapters and their windows in arrays sized by MAX_SIM_ADAPTERS, so
            // a longer list must not get through.
            if (list.size() > MAX_SIM_ADAPTERS) reject("adapters", "more than 16 adapters");
            for (size_t i = 0; i < list.size(); ++i) {
                AdapterConfig a = parse_adapter(list[i], (int)i, base_dir);
                // Compares the new adapter with each one accepted before it. Bus, device and
                // function must all match for a clash, so functions of one device can be listed as
                // separate adapters.
                for (size_t j = 0; j < m.adapters.size(); ++j) {
                    const AdapterConfig& o = m.adapters[j];
                    if (o.bus == a.bus && o.device == a.device && o.function == a.function) {
                        char loc[32];
                        std::snprintf(loc, sizeof loc, "%02X:%02X.%X", a.bus, a.device, a.function);
                        reject("adapters[" + std::to_string(i) + "]",
                               std::string("PCI location ") + loc + " already used by adapters[" + std::to_string(j) + "]");
                    }
                }
                m.adapters.push_back(std::move(a));
            }
        }
        // The folder is either empty or ends in a slash, so a file name can be appended directly:
        // "a" becomes "a/", "a/" stays, and "." becomes empty.
        m.folder = base_dir == "." || base_dir.empty() ? "" : base_dir.back() == '/' ? base_dir : base_dir + "/";
        out = std::move(m);
    } catch (const Reject& r) {
        // Only Reject is turned into a reason here; other exceptions, such as running out of
        // memory, pass on to the caller.
        return r.reason;
    }
    return "";
}

}  // namespace sim
