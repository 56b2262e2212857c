#include "scene/fast_scan.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace {
inline bool is_space(char c) { return ScanFormat::blank(c); }
inline bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10u; }

// Powers of ten that doubles hold exactly.
constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A plain number at text: [+-] digits [. digits] [(e|E) [+-] digits], at least one digit before
// the exponent, followed by white space or the end. Both sscanf's "%lf" and from_chars then
// read exactly these characters and round them correctly to the nearest double, so they agree.
// Anything else (hex, inf, nan, "1e", "0x", "-", ".", "1.5x", overflow) is left to sscanf.
bool scan_plain_number(const char *text, double &value, const char *&end) {
    const char *p = text;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // The significant digits (those from the first nonzero one on) as an integer, and the power
    // of ten that scales it. The integer is used only when there are at most 15 of them, below
    // 2^53; past 19 it wraps around, unused.
    unsigned long long mantissa = 0;
    long significant = 0;
    long scale = 0;
    const char *digits = p;
    while (*p == '0') ++p;
    const char *from = p;
    for (; is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    significant = p - from;
    bool any_digit = p != digits;
    if (*p == '.') {
        ++p;
        const char *fraction = p;
        if (significant == 0) {
            while (*p == '0') ++p;  // zeros before the first significant digit
        }
        from = p;
        for (; is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        significant += p - from;
        scale = -(p - fraction);
        any_digit = any_digit || p != fraction;
    }
    const bool exact = significant <= 15;
    if (!any_digit) return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        const bool down = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        const char *exponent = p;
        int e = 0;
        for (; is_digit(*p); ++p) {
            if (e < 10000) e = e * 10 + (*p - '0');
        }
        if (p == exponent) return false;
        scale += down ? -e : e;
    }
    if (*p != '\0' && !is_space(*p)) return false;
    // At most 15 digits are an integer below 2^53, held exactly, and 10^k for |k| <= 22 is
    // exact too, so one correctly rounded product or quotient is the correctly rounded value.
    if (exact && scale >= -22 && scale <= 22) {
        const double m = static_cast<double>(mantissa);
        const double magnitude = scale >= 0 ? m * exact_powers[scale] : m / exact_powers[-scale];
        value = negative ? -magnitude : magnitude;
        end = p;
        return true;
    }
    const char *first = *text == '+' ? text + 1 : text;  // from_chars takes no plus sign
    const std::from_chars_result result = std::from_chars(first, p, value);
    if (result.ec != std::errc() || result.ptr != p) return false;  // out of range: sscanf decides
    end = p;
    return true;
}

// -1: hand the line to sscanf. Otherwise the number of conversions, whose values are in values.
int scan_plainly(const char *line, const ScanFormat &format, double *values, int count) {
    const char *s = line;
    int done = 0;
    for (const ScanFormat::Part &part : format) {
        switch (part.kind) {
        case ScanFormat::Kind::blank:
            while (is_space(*s)) ++s;
            break;
        case ScanFormat::Kind::number: {
            if (done == count) return -1;
            while (is_space(*s)) ++s;
            const char *end = nullptr;
            if (!scan_plain_number(s, values[done], end)) return -1;
            ++done;
            s = end;
            break;
        }
        case ScanFormat::Kind::ordinary: {
            // Compared in one tight loop: the run holds no NUL, so the line's end stops it.
            const char *word = format.text() + part.at;
            for (int i = 0; i < part.length; ++i) {
                if (s[i] != word[i]) return s[i] == '\0' ? -1 : done;  // the line ending first: sscanf decides
            }
            s += part.length;
            break;
        }
        case ScanFormat::Kind::other:
            return -1;
        }
    }
    return done;
}
}  // namespace

int scan_doubles(const char *line, const ScanFormat &format, double *value) {
    double values[1];
    const int done = scan_plainly(line, format, values, 1);
    if (done < 0) return std::sscanf(line, format.text(), value);
    if (done > 0) *value = values[0];
    return done;
}

int scan_doubles(const char *line, const ScanFormat &format, double *x, double *y, double *z) {
    double values[3];
    const int done = scan_plainly(line, format, values, 3);
    if (done < 0) return std::sscanf(line, format.text(), x, y, z);
    double *targets[3] = {x, y, z};
    for (int i = 0; i < done; ++i) *targets[i] = values[i];
    return done;
}

int scan_doubles(const char *line, const char *format, double *value) {
    return scan_doubles(line, ScanFormat(format), value);
}

int scan_doubles(const char *line, const char *format, double *x, double *y, double *z) {
    return scan_doubles(line, ScanFormat(format), x, y, z);
}
