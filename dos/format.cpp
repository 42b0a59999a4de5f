// printf and scanf conversions. Numbers are worked in unsigned long, which
// is 32 bits in KSFLASH.EXE: no 64-bit arithmetic is needed there.
#include "dos/format.h"

namespace {

// Formats numbers and text for printf and reads them back for scanf, without knowing where the
// characters go to or come from. rt_format parses each conversion into a fresh Conversion, lets
// put_number or put_text lay it out, and sends the result character by character through Out to
// the caller's FormatSink. rt_scan pulls characters from a ScanSource, reads one ahead to see
// where a field ends and gives that one back, so a source must be able to take back one character.
// rt_strtoul works on a plain string instead and reports values that do not fit.
constexpr const char LOWER_DIGITS[] = "0123456789abcdef";
constexpr const char UPPER_DIGITS[] = "0123456789ABCDEF";

// A precision of -1 means none was given. That differs from 0, which prints no digits for the
// value zero and cuts text to nothing.
struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    int precision = -1;
};

// Counts each character as it passes to the sink; the total becomes the return value of rt_format.
struct Out {
    FormatSink* sink;
    int count;
    void put(char c) {
        sink->put(sink, c);
        ++count;
    }
    void repeat(char c, int n) {
        for (; n > 0; --n) put(c);
    }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits of value in base, last digit first; returns how many.
int to_digits(unsigned long value, unsigned base, const char* digits, char* out) {
    int n = 0;
    // The loop runs at least once, so 0 still gives the digit "0". For 0x1A2 in base 16 it stores
    // '2', 'a', '1' and returns 3.
    do {
        out[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    return n;
}

// Lays a number out as spaces, sign, prefix, zeros, digits, spaces. "%+06d" with 42 has length 3
// and pad 3; the pad becomes zeros after the sign and gives "+00042".
void put_number(Out& out, const Conversion& conv, unsigned long magnitude, bool negative, unsigned base, bool upper) {
    // Octal needs the most room: 11 digits for 32 bits, and 22 where a host's unsigned long has
    // 64.
    char digits[24];
    int n = (magnitude == 0 && conv.precision == 0) ? 0
            : to_digits(magnitude, base, upper ? UPPER_DIGITS : LOWER_DIGITS, digits);
    char sign = negative ? '-' : conv.plus ? '+' : conv.space ? ' ' : 0;
    const char* prefix = "";
    if (conv.alternate && magnitude != 0 && base == 16) prefix = upper ? "0X" : "0x";
    int zeros = conv.precision > n ? conv.precision - n : 0;
    // The # flag promises that an octal number starts with 0. The digits are stored backwards, so
    // digits[n - 1] is the leading one: 8 becomes "010", while a plain 0 gets no second zero. With
    // "%#.0o" and 0 there are no digits, and this zero is all that is printed.
    if (conv.alternate && base == 8 && zeros == 0 && (n == 0 || digits[n - 1] != '0')) zeros = 1;
    int prefix_length = 0;
    while (prefix[prefix_length] != 0) ++prefix_length;
    int length = (sign ? 1 : 0) + prefix_length + zeros + n;
    int pad = conv.width > length ? conv.width - length : 0;
    // A precision turns the 0 flag off, as the C library does.
    bool zero_pad = conv.zero && !conv.left && conv.precision < 0;
    // Padding spaces go before the sign, but padding zeros must follow the sign and prefix, or -5
    // would come out as "00-5".
    if (!conv.left && !zero_pad) out.repeat(' ', pad);
    if (sign) out.put(sign);
    for (int i = 0; i < prefix_length; ++i) out.put(prefix[i]);
    if (zero_pad) out.repeat('0', pad);
    out.repeat('0', zeros);
    while (n > 0) out.put(digits[--n]);
    if (conv.left) out.repeat(' ', pad);
}

// The precision caps how many characters are taken, and the width then pads that shorter text:
// "%5.2s" with "abc" gives three spaces and "ab".
void put_text(Out& out, const Conversion& conv, const char* text) {
    if (text == nullptr) text = "(null)";
    int n = 0;
    while (text[n] != 0 && (conv.precision < 0 || n < conv.precision)) ++n;
    int pad = conv.width > n ? conv.width - n : 0;
    if (!conv.left) out.repeat(' ', pad);
    for (int i = 0; i < n; ++i) out.put(text[i]);
    if (conv.left) out.repeat(' ', pad);
}

}  // namespace

int rt_format(FormatSink* sink, const char* f, va_list args) {
    Out out{sink, 0};
    while (*f != 0) {
        if (*f != '%') {
            out.put(*f++);
            continue;
        }
        ++f;
        Conversion conv;
        // Flags may come in any order and repeat. A 0 is a flag only here, before the width: in
        // "%010d" the first 0 is the flag and 10 is the width.
        for (;; ++f) {
            if (*f == '-') conv.left = true;
            else if (*f == '0') conv.zero = true;
            else if (*f == '+') conv.plus = true;
            else if (*f == ' ') conv.space = true;
            else if (*f == '#') conv.alternate = true;
            else break;
        }
        if (*f == '*') {
            // A width given as * comes from the arguments ahead of the precision and the value. A
            // negative one means left-justified in its absolute width.
            conv.width = va_arg(args, int);
            if (conv.width < 0) {
                conv.left = true;
                conv.width = -conv.width;
            }
            ++f;
        } else {
            while (is_digit(*f)) conv.width = conv.width * 10 + (*f++ - '0');
        }
        if (*f == '.') {
            ++f;
            // A point with no digits after it means precision 0. A negative precision from *
            // counts as none, because the layout code tests for values below zero.
            conv.precision = 0;
            if (*f == '*') {
                conv.precision = va_arg(args, int);
                ++f;
            } else {
                while (is_digit(*f)) conv.precision = conv.precision * 10 + (*f++ - '0');
            }
        }
        char size = 0;
        while (*f == 'l' || *f == 'h') size = *f++;
        char conversion = *f;
        // A format that ends inside a conversion stops here; stepping on would read past its
        // closing zero.
        if (conversion == 0) break;
        ++f;
        switch (conversion) {
        case 'd':
        case 'i': {
            // A short arrives widened to int in a variable argument list, so the h size reads an
            // int and narrows it afterwards.
            long value = size == 'l' ? va_arg(args, long) : va_arg(args, int);
            if (size == 'h') value = static_cast<short>(value);
            // Negating in unsigned arithmetic also covers the lowest value, which has no positive
            // counterpart: a 32-bit -2147483648 gives the magnitude 2147483648.
            unsigned long magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
            put_number(out, conv, magnitude, value < 0, 10, false);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long value = size == 'l' ? va_arg(args, unsigned long) : va_arg(args, unsigned);
            if (size == 'h') value = static_cast<unsigned short>(value);
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
            conv.plus = conv.space = false;
            put_number(out, conv, value, false, base, conversion == 'X');
            break;
        }
        case 'p': {
            // A pointer prints as "%#x" would, so a null pointer comes out as "0" without the
            // prefix.
            conv.alternate = true;
            put_number(out, conv, reinterpret_cast<unsigned long>(va_arg(args, void*)), false, 16, false);
            break;
        }
        case 'c': {
            char text[2] = {static_cast<char>(va_arg(args, int)), 0};
            // Overrides a precision from the format, so that "%.0c" still prints its character.
            conv.precision = 1;
            // A zero character still counts as one.
            if (text[0] == 0) {
                // put_text would stop at the zero and print nothing, so this branch does its own
                // padding.
                int pad = conv.width > 1 ? conv.width - 1 : 0;
                if (!conv.left) out.repeat(' ', pad);
                out.put(0);
                if (conv.left) out.repeat(' ', pad);
            } else {
                put_text(out, conv, text);
            }
            break;
        }
        case 's': put_text(out, conv, va_arg(args, const char*)); break;
        default: out.put(conversion); break;  // "%%" and anything unknown
        }
    }
    return out.count;
}

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// 99 lies above every base up to 36, so the single test against the base rejects foreign
// characters and the end marker -1 alike.
int digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Reads an integer of at most width characters; base 0 takes the base from
// a "0x" or "0" prefix. false when no digit was read.
bool scan_number(ScanSource* in, int width, int base, unsigned long* value, bool* negative) {
    // Sign and prefix count against the width too: "%3i" on "0x1F" reads "0x1" and leaves the F.
    int used = 0;
    int c = in->next(in);
    *negative = false;
    *value = 0;
    if ((c == '-' || c == '+') && used < width) {
        *negative = c == '-';
        ++used;
        c = in->next(in);
    }
    bool any = false;
    // A leading 0 is already a digit unless an x follows. With base 0, "0x1F" gives 31 and "017"
    // gives 15.
    if (c == '0' && used < width && (base == 0 || base == 16)) {
        ++used;
        any = true;
        c = in->next(in);
        if ((c == 'x' || c == 'X') && used < width) {
            ++used;
            c = in->next(in);
            base = 16;
            any = false;  // "0x" alone is not a number
        } else if (base == 0) {
            base = 8;
        }
    }
    if (base == 0) base = 10;
    while (used < width && digit_value(c) < base) {
        *value = *value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit_value(c));
        any = true;
        ++used;
        c = in->next(in);
    }
    // Returns the character that ended the number. It may be -1, which a source's back() has to
    // ignore.
    in->back(in, c);
    return any;
}

}  // namespace

int rt_scan(ScanSource* in, const char* f, va_list args) {
    int stored = 0;
    // Skipped conversions set this as well, so input that ends after a successful "%*d" returns 0
    // and not -1.
    bool converted = false;
    while (*f != 0) {
        if (is_space(*f)) {
            while (is_space(*f)) ++f;
            // White space in the format matches any run of it in the input, including none.
            int c;
            do c = in->next(in);
            while (is_space(c));
            in->back(in, c);
            continue;
        }
        if (*f != '%' || f[1] == '%') {
            if (*f == '%') ++f;
            int c = in->next(in);
            if (c != *f) {
                in->back(in, c);
                return (c < 0 && !converted) ? -1 : stored;
            }
            ++f;
            continue;
        }
        ++f;
        bool skip = *f == '*';
        if (skip) ++f;
        int width = 0;
        while (is_digit(*f)) width = width * 10 + (*f++ - '0');
        char size = 0;
        while (*f == 'l' || *f == 'h') size = *f++;
        char conversion = *f++;
        if (width == 0) width = conversion == 'c' ? 1 : 0x7FFF;
        // Looks one character ahead to catch the end of the input before an argument is taken. The
        // character goes back, so the conversion itself starts with it.
        int c = in->next(in);
        if (conversion != 'c') {
            while (is_space(c)) c = in->next(in);
        }
        if (c < 0) return converted ? stored : -1;
        in->back(in, c);
        if (conversion == 's' || conversion == 'c') {
            char* to = skip ? nullptr : va_arg(args, char*);
            int n = 0;
            for (; n < width; ++n) {
                c = in->next(in);
                if (c < 0 || (conversion == 's' && is_space(c))) {
                    in->back(in, c);
                    break;
                }
                if (to != nullptr) to[n] = static_cast<char>(c);
            }
            if (n == 0) return stored;
            // Only s gets a closing zero: "%3s" on "abcdef" writes four bytes, "%3c" just three.
            if (to != nullptr && conversion == 's') to[n] = 0;
        } else {
            int base = conversion == 'd' || conversion == 'u' ? 10 : conversion == 'i' ? 0 : conversion == 'o' ? 8 : 16;
            unsigned long value;
            bool negative;
            if (!scan_number(in, width, base, &value, &negative)) return stored;
            // Wrapping in unsigned arithmetic leaves the bits of the negative number: "-5" stores
            // 0xFFFFFFFB in 32 bits, which an int reads as -5.
            if (negative) value = 0ul - value;
            if (!skip) {
                if (size == 'l') *va_arg(args, unsigned long*) = value;
                else if (size == 'h') *va_arg(args, unsigned short*) = static_cast<unsigned short>(value);
                else *va_arg(args, unsigned*) = static_cast<unsigned>(value);
            }
        }
        converted = true;
        if (!skip) ++stored;
    }
    return stored;
}

unsigned long rt_strtoul(const char* text, char** end, int base, int* out_of_range) {
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // The prefix is passed over only when a hexadecimal digit follows it; "0xg" reads as 0 and
    // ends at the x.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    const unsigned long limit = ~0ul;
    unsigned long value = 0;
    bool any = false;
    *out_of_range = 0;
    for (; digit_value(*p) < base; ++p) {
        unsigned long digit = static_cast<unsigned long>(digit_value(*p));
        // Tests before multiplying, since the product would wrap unnoticed. With 32 bits,
        // 429496729 followed by 5 still fits, followed by 6 it does not. The loop carries on after
        // an overflow so that end lands past all the digits.
        if (value > (limit - digit) / static_cast<unsigned long>(base)) *out_of_range = 1;
        value = value * static_cast<unsigned long>(base) + digit;
        any = true;
    }
    // With no digits read, end points at the start of the text, before any blanks or sign, which
    // tells a caller that nothing was converted.
    if (end != nullptr) *end = const_cast<char*>(any ? p : text);
    if (*out_of_range) return limit;
    return negative ? 0ul - value : value;
}
