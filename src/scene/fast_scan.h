// scan_doubles: sscanf for the reader's "%lf" formats, without its cost on plain numbers.
#pragma once

// A format of the kind scan_doubles reads, split once into its parts: runs of white space,
// runs of ordinary characters and "%lf" conversions. Anything else in it (another conversion,
// more parts than it keeps) becomes a part that hands the line to sscanf when it is reached.
// Formats that are constants are split at compile time.
class ScanFormat {
public:
    enum class Kind : unsigned char { blank, ordinary, number, other };
    struct Part {
        Kind kind = Kind::other;
        unsigned char length = 0;  // of an ordinary run
        unsigned short at = 0;     // where an ordinary run starts in the text
    };
    static constexpr int max_parts = 16;

    constexpr explicit ScanFormat(const char *text) : text_(text) {
        int i = 0;
        while (text[i] != '\0') {
            if (count_ == max_parts - 1 || i > 65000) {
                add(Kind::other, 0, 0);
                return;
            }
            if (blank(text[i])) {
                while (blank(text[i])) ++i;
                add(Kind::blank, 0, 0);
            } else if (text[i] == '%') {
                if (text[i + 1] != 'l' || text[i + 2] != 'f') {
                    add(Kind::other, 0, 0);
                    return;
                }
                i += 3;
                add(Kind::number, 0, 0);
            } else {
                const int start = i;
                do {
                    ++i;
                } while (text[i] != '\0' && text[i] != '%' && !blank(text[i]) && i - start < 255);
                add(Kind::ordinary, i - start, start);
            }
        }
    }

    const char *text() const { return text_; }
    const Part *begin() const { return parts_; }
    const Part *end() const { return parts_ + count_; }

    // White space as sscanf sees it in the C locale, which this program never changes.
    static constexpr bool blank(char c) {
        const unsigned u = static_cast<unsigned char>(c);
        return u == ' ' || (u >= '\t' && u <= '\r');  // tab, line feed, vertical tab, form feed, return
    }

private:
    constexpr void add(Kind kind, int length, int at) {
        parts_[count_].kind = kind;
        parts_[count_].length = static_cast<unsigned char>(length);
        parts_[count_].at = static_cast<unsigned short>(at);
        ++count_;
    }

    const char *text_;
    Part parts_[max_parts] = {};
    int count_ = 0;
};

// Returns what std::sscanf(line, format, ...) returns and stores what it stores, for formats
// made only of white space, ordinary characters and "%lf" conversions (one or three pointers).
// Numbers spelt the plain way (an optional sign, digits with an optional point, an optional
// exponent with digits, then white space or the end of the line) are converted here; any
// other spelling, any other format and any line that ends early go to sscanf itself.
int scan_doubles(const char *line, const ScanFormat &format, double *value);
int scan_doubles(const char *line, const ScanFormat &format, double *x, double *y, double *z);
// The same, the format split on every call.
int scan_doubles(const char *line, const char *format, double *value);
int scan_doubles(const char *line, const char *format, double *x, double *y, double *z);
