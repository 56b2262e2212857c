// scan_doubles against sscanf itself over a large corpus of number spellings: the same result
// and the same stored bits, or the same untouched target.
#include "scene/fast_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {
// Preset in the targets before a scan, so a conversion that stores nothing leaves exactly these
// bits, and a stray write by one scanner shows as a difference from the other.
const double sentinel = -123.456;

// Bytes are compared because == would take 0.0 and -0.0 as equal and a NaN as unequal to itself,
// and the corpus yields both signed zeros and NaNs.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares one line under a one-number and a three-number format; reports the first mismatch.
// The reader's formats are split at compile time; the others on every call.
constexpr ScanFormat radius_format{" RADIUS: %lf"};
constexpr ScanFormat center_format{" CENTER: %lf %lf %lf"};

::testing::AssertionResult agrees(const std::string &line) {
    // Separate targets keep a store by one scan from hiding a missing store by another.
    double fast = sentinel;
    double split = sentinel;
    double slow = sentinel;
    const int fast_result = scan_doubles(line.c_str(), " RADIUS: %lf", &fast);
    const int split_result = scan_doubles(line.c_str(), radius_format, &split);
    const int slow_result = std::sscanf(line.c_str(), " RADIUS: %lf", &slow);
    // The returned count matters as well as the bits: "RADIUS: x" gives 0 and an empty line gives
    // EOF, yet both leave the target at the sentinel.
    if (fast_result != slow_result || !same_bits(fast, slow) || split_result != slow_result || !same_bits(split, slow)) {
        return ::testing::AssertionFailure() << "line [" << line << "]: scan_doubles " << fast_result << " "
                                             << fast << ", split once " << split_result << " " << split << ", sscanf "
                                             << slow_result << " " << slow;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult agrees3(const std::string &line) {
    double fast[3] = {sentinel, sentinel, sentinel};
    double slow[3] = {sentinel, sentinel, sentinel};
    const char *format = " CENTER: %lf %lf %lf";
    double split[3] = {sentinel, sentinel, sentinel};
    const int fast_result = scan_doubles(line.c_str(), format, &fast[0], &fast[1], &fast[2]);
    const int split_result = scan_doubles(line.c_str(), center_format, &split[0], &split[1], &split[2]);
    const int slow_result = std::sscanf(line.c_str(), format, &slow[0], &slow[1], &slow[2]);
    bool same = fast_result == slow_result && split_result == slow_result;
    // Targets past the point of failure are compared too: "CENTER: 1 2" returns 2, and the third
    // element must still hold the sentinel.
    for (int i = 0; i < 3; ++i) same = same && same_bits(fast[i], slow[i]) && same_bits(split[i], slow[i]);
    if (!same) {
        return ::testing::AssertionFailure() << "line [" << line << "]: scan_doubles " << fast_result
                                             << ", sscanf " << slow_result;
    }
    return ::testing::AssertionSuccess();
}

// Every combination of these parts: blanks, sign, digits, point, fraction, exponent, tail.
std::vector<std::string> spellings() {
    const char *blanks[] = {"", " ", "\t", " \t\v\f"};
    const char *signs[] = {"", "+", "-"};
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, so it must round to the even
    // neighbour 9007199254740992. The last entry is too large for a 64-bit integer.
    const char *integers[] = {"", "0", "7", "00", "12345", "9007199254740993", "123456789012345678901234567890"};
    const char *points[] = {"", "."};
    const char *fractions[] = {"", "5", "25", "000001", "3333333333333333333", "1000000000000000000001"};
    // "e", "e+" and "e-" are exponents without digits. With the integer 7, "e309" overflows,
    // "e-320" lands among the subnormals and "e-400" underflows to zero. 10^22 is the largest
    // power of ten a double holds exactly, so "e22" and "e23" lie on either side of that limit.
    const char *exponents[] = {"",     "e",     "E",     "e+",    "e-",    "e5",    "E-7",   "e+308", "e309",
                               "e-320", "e-400", "e22",  "e23",   "e-22",  "e-23",  "e0",    "E+00015"};
    // Some tails end the number and others extend it: after a bare "7", "." still belongs to the
    // number, and "e" starts an exponent that never gets its digits.
    const char *tails[] = {"", " ", "x", "abc", ".", "e", " 7", "\n", "\r\n", ",", "#"};
    std::vector<std::string> out;
    // The product is 4 * 3 * 7 * 2 * 6 * 17 * 11 = 188496 spellings, among them ones with no
    // digits at all.
    for (const char *b : blanks)
        for (const char *s : signs)
            for (const char *i : integers)
                for (const char *p : points)
                    for (const char *f : fractions)
                        for (const char *e : exponents)
                            for (const char *t : tails) out.push_back(std::string(b) + s + i + p + f + e + t);
    // Spellings the product cannot build: infinities, NaNs, hexadecimal, doubled signs, and values
    // at the edges of the range. 1.7976931348623157e308 is the largest finite double and the entry
    // ending in 159e308 overflows; 2.4703282292062327e-324 lies next to half the smallest
    // subnormal, where rounding chooses between that and zero.
    const char *words[] = {"inf",   "-inf",    "INF",   "infinity", "+Infinity", "nan",  "-nan", "NaN(123)",
                           "nan(",  "0x1p3",   "0x",    "0X1.8P+1", "-0x.8p-2",  "0x1g", "-",    ".",
                           "+.",    "1e",      "0x",    "-.e5",     "e5",        "",     " ",    "--1",
                           "+-1",   "1.2.3",   "1e5e5", "4e-324",   "2.4703282292062327e-324", "1.7976931348623157e308",
                           "1.7976931348623159e308", "2.2250738585072011e-308", "0.000000000000000000000000001"};
    for (const char *w : words) {
        out.push_back(w);
        out.push_back(std::string(w) + " 1");
    }
    return out;
}
}  // namespace

TEST(FastScan, AgreesWithSscanfOnEverySpelling) {
    const std::vector<std::string> corpus = spellings();
    // Guards against a shortened parts list quietly thinning the test; the corpus now holds 188496
    // + 2 * 33 = 188562 strings.
    ASSERT_GT(corpus.size(), 100000u);
    // A blank in the format matches any run of white space, including none, so all three prefixes
    // match the key.
    const char *prefixes[] = {"RADIUS: ", "  RADIUS:", "RADIUS:\t"};
    long checked = 0;
    for (const std::string &number : corpus) {
        for (const char *prefix : prefixes) {
            ASSERT_TRUE(agrees(prefix + number));
            ++checked;
        }
    }
    // Lines that are not the key at all, or the key spelt differently.
    const char *keys[] = {"", "R", "RADIUS", "RADIUS :", "radius: 1", "RADIUS:", "ENDSPHERE", " RADIUS: ",
                          "RADIUSS: 1", "RADIU: 1", "\n", "RADIUS:1", "RADIUS:-.5e-3x"};
    // "RADIUS :" fails at the colon, since the format has no blank there, while "" ends before
    // anything is matched.
    for (const char *key : keys) ASSERT_TRUE(agrees(key));
    EXPECT_GT(checked, 300000);
}

TEST(FastScan, AgreesWithSscanfOnThreeNumbers) {
    const std::vector<std::string> corpus = spellings();
    std::mt19937_64 random(42);
    // The upper bound is inclusive, hence the - 1. Triples are sampled because the full cube of
    // the corpus is far too large to run; the fixed seed repeats the same picks for a given
    // standard library.
    std::uniform_int_distribution<std::size_t> pick(0, corpus.size() - 1);
    for (int i = 0; i < 60000; ++i) {
        // A piece need not supply exactly one number: "7 7" fills two targets, and an empty piece
        // lets the next one move up.
        const std::string line = "CENTER: " + corpus[pick(random)] + " " + corpus[pick(random)] + " " +
                                 corpus[pick(random)];
        ASSERT_TRUE(agrees3(line));
    }
    const char *lines[] = {"CENTER: 1 2", "CENTER: 1 2 3", "CENTER:1 2 3 4", "CENTER: 1,2,3", "CENTER: 1 2 x",
                           "CENTER: ", "CENTER", "", "   ", "CENTER: 1\t\t-2\v3e1"};
    for (const char *line : lines) ASSERT_TRUE(agrees3(line));
}

// Random decimal strings of every length and exponent, for the rounding of the conversion.
TEST(FastScan, RoundsLikeSscanf) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> length(1, 25);
    std::uniform_int_distribution<int> exponent(-40, 40);
    for (int i = 0; i < 150000; ++i) {
        std::string number = random() % 2 ? "-" : "";
        // The remainder gives 0 to 17 whole digits, with 0 coming just from a length of 18.
        const int whole = length(random) % 18;
        for (int k = 0; k < whole; ++k) number += static_cast<char>('0' + digit(random));
        // Without whole digits the fraction is forced, and it has at least one digit, so the
        // string is always a number.
        if (whole == 0 || random() % 2) {
            number += '.';
            const int fraction = length(random);
            for (int k = 0; k < fraction; ++k) number += static_cast<char>('0' + digit(random));
        }
        if (random() % 3 == 0) number += "e" + std::to_string(exponent(random));
        ASSERT_TRUE(agrees("RADIUS: " + number));
    }
}

// Formats of other shapes, with three targets: no blank first, blanks of every kind, a run of
// ordinary characters longer than a part holds, more parts than a format keeps, a "%%", a
// word after the numbers. Each reads as sscanf does or hands the line to it.
TEST(FastScan, FormatsOfOtherShapesAgreeWithSscanf) {
    const std::string long_word(300, 'W');
    // The "%%" comes after the conversion, so " C: 9%" and " C: 9" both return 1.
    const std::string formats[] = {"%lf %lf %lf", " A:%lf", "\tB:\v%lf \n%lf", " C: %lf%%", " " + long_word + ": %lf",
                                   "a b c d e f g h i j k l m n o p q %lf", " G: %lf x"};
    // The line with one more W fails where the format expects the colon. "abcdefghijklmnopq 13"
    // does match the spaced letters, because blanks in a format may match nothing.
    const std::string lines[] = {"1 2 3", " A:4", "A: 5", "B: 7 8", "B:7\t8", " C: 9%", " C: 9", " " + long_word + ": 10",
                                 long_word + "W: 11", long_word, "a b c d e f g h i j k l m n o p q 12",
                                 "abcdefghijklmnopq 13", "a b c d e f g h i j k l m n o p r 14", " G: 3 x",
                                 " G: 3 y", " G: 3", "", "  "};
    for (const std::string &format : formats) {
        for (const std::string &line : lines) {
            double fast[3] = {sentinel, sentinel, sentinel};
            double slow[3] = {sentinel, sentinel, sentinel};
            // Three targets are passed even to formats with fewer conversions; the surplus ones
            // must keep the sentinel.
            const int fast_result = scan_doubles(line.c_str(), format.c_str(), &fast[0], &fast[1], &fast[2]);
            const int slow_result = std::sscanf(line.c_str(), format.c_str(), &slow[0], &slow[1], &slow[2]);
            EXPECT_EQ(fast_result, slow_result) << "format [" << format << "], line [" << line << "]";
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(same_bits(fast[i], slow[i])) << "format [" << format << "], line [" << line << "]";
        }
    }
}
