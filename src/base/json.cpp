#include "base/json.h"

#include <cstdint>

namespace {

// The bytes of one whole UTF-8 character at p, or 0: overlong forms and
// surrogates are no characters.
int utf8_length(const uint8_t* p) {
    const uint8_t c = p[0];
    const int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    const uint8_t low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const uint8_t high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (n == 0 || p[1] < low || p[1] > high) return 0;
    for (int i = 2; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return n;
}

}  // namespace

void json_text(FILE* out, const char* value) {
    if (value == nullptr || value[0] == '\0') {
        fputs("null", out);
        return;
    }
    fputc('"', out);
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(value); *p != 0;) {
        const int n = utf8_length(p);
        if (n != 0) {
            fwrite(p, 1, size_t(n), out);
            p += n;
            continue;
        }
        const uint8_t c = *p++;
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
            fprintf(out, "\\u%04X", unsigned(c));
        else
            fputc(c, out);
    }
    fputc('"', out);
}
