// The parts of the emulated PC's catalog that the program's chip table
// lists, with what a test expects of the program on each: the real size,
// and the units its record erases with the sector and the block opcode.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

struct RealPart {
    const char* jedec;
    bool early;      // the earliest revision of a shared identifier
    uint32_t size;   // the real part's
    uint32_t unit;   // the read-modify-write unit (the sector opcode's)
    uint32_t block;  // the block opcode's
    bool byte_program = false;  // one byte per program command
};

inline constexpr RealPart kRealParts[] = {
    {"1F63", false, 0x40000, 0x10000, 0x10000},    {"1F0400", false, 0x80000, 0x1000, 0x10000, true},
    {"1F4401", false, 0x80000, 0x1000, 0x10000},   {"EF12", false, 0x80000, 0x1000, 0x10000},
    {"EF3013", false, 0x80000, 0x1000, 0x10000},   {"EF4014", false, 0x100000, 0x1000, 0x10000},
    {"C22012", false, 0x40000, 0x1000, 0x10000},   {"C22013", false, 0x80000, 0x1000, 0x10000},
    {"C22014", false, 0x100000, 0x1000, 0x10000},  {"C22015", false, 0x200000, 0x10000, 0x10000},
    {"C22016", false, 0x400000, 0x10000, 0x10000}, {"C22017", false, 0x800000, 0x10000, 0x10000},
    {"C22015", true, 0x200000, 0x10000, 0x10000},  {"C22016", true, 0x400000, 0x10000, 0x10000},
    {"C22017", true, 0x800000, 0x10000, 0x10000},  {"1220", false, 0x40000, 0x10000, 0x10000},
    {"BF258C", false, 0x40000, 0x1000, 0x10000, true},   {"BF258D", false, 0x80000, 0x1000, 0x10000, true},
    {"BF258E", false, 0x100000, 0x1000, 0x10000, true},  {"BF2541", false, 0x200000, 0x1000, 0x10000, true},
    {"BF254A", false, 0x400000, 0x1000, 0x10000, true},  {"BF254B", false, 0x800000, 0x1000, 0x10000, true},
    {"BF43", false, 0x40000, 0x1000, 0x8000, true},
};

// The later revision of the part with these identifier bytes.
inline const RealPart& real_part(const std::string& jedec) {
    for (const RealPart& p : kRealParts)
        if (jedec == p.jedec && !p.early) return p;
    return kRealParts[0];
}

// Under the sanitizers, where the emulated PC runs many times slower, the
// matrices keep to the parts of up to 512 KiB; the optimised build runs
// them all. The code paths are the same on the larger ones.
// The end-to-end cases learn it at run time: they run the sanitized build's
// programs when KSFLASH_SANITIZED_BUILD names its folder.
inline bool sanitized_build() {
#ifdef KSFLASH_SANITIZED
    return true;
#else
    return std::getenv("KSFLASH_SANITIZED_BUILD") != nullptr;
#endif
}
inline bool real_part_in_this_build(const RealPart& p) { return !sanitized_build() || p.size <= 0x80000; }

// The chip timings a matrix runs at: under the sanitizers the typical ones
// alone, as the maximum times take the same paths with longer waits.
inline std::vector<const char*> real_part_timings() {
    if (sanitized_build()) return {"typical"};
    return {"typical", "maximum"};
}

// A test name: "idC22017_early".
inline std::string real_part_name(const RealPart& p) {
    return std::string("id") + p.jedec + (p.early ? "_early" : "");
}

// How a failing case names its part.
inline void PrintTo(const RealPart& p, std::ostream* os) { *os << real_part_name(p); }
