// Image: bytes of set_pixel, the P6 file of write_ppm, and what happens when either fails.
#include "output/image_file.h"
#include "render/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "geometry/diagnostics.h"
#include "support/temp_dir.h"

namespace {
// Runs the action and hands back the message of the Failure it throws, or an empty string if it
// returns normally, so a missing failure shows up as a mismatch in the caller's comparison. It
// takes a plain function pointer, so the lambdas passed in cannot capture anything.
std::string failure_of(void (*action)()) {
    try {
        action();
    } catch (const Failure &failure) {
        return failure.message;
    }
    return "";
}
}  // namespace

TEST(SetPixel, ChannelBytes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double channel;
        unsigned char byte;
    };
    // The expected bytes are channel * 255 cut down, not rounded: 0.5 gives 127.5 and so 127, 0.99
    // gives 252.45 and so 252. Values past either end, infinities included, stop at 0 or 255, and
    // a NaN of either sign counts as 0.
    const Row rows[] = {{1.0, 255},  {0.5, 127},   {0.99, 252}, {1.7, 255},        {-0.3, 0},
                        {0.0, 0},    {-0.0, 0},    {1.0 / 255.0, 1}, {0.9999 / 255.0, 0},
                        {inf, 255},  {-inf, 0},    {nan, 0},    {-nan, 0}};
    Image image = make_image(1, 1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.channel);
        // Green stays at 0.25 (63.75, so 63) while red and blue take the row's value, which shows
        // that an extreme channel leaves its neighbour alone.
        set_pixel(image, 0, 0, {row.channel, 0.25, row.channel});
        EXPECT_EQ(image.pixels[0], row.byte);
        EXPECT_EQ(image.pixels[1], 63);
        EXPECT_EQ(image.pixels[2], row.byte);
    }
}

TEST(SetPixel, OutsideTheImageFails) {
    struct Row {
        int x;
        int y;
        const char *message;
    };
    // 3 and 2 are the first column and row past the end; each row breaks one limit while the other
    // coordinate is valid.
    const Row rows[] = {
        {-1, 0, "Image access out of bounds.\nImage resolution: 3x2\nAccess location: (-1, 0)\n\n"},
        {0, -1, "Image access out of bounds.\nImage resolution: 3x2\nAccess location: (0, -1)\n\n"},
        {3, 1, "Image access out of bounds.\nImage resolution: 3x2\nAccess location: (3, 1)\n\n"},
        {2, 2, "Image access out of bounds.\nImage resolution: 3x2\nAccess location: (2, 2)\n\n"},
    };
    Image image = make_image(3, 2);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        try {
            set_pixel(image, row.x, row.y, {});
            ADD_FAILURE() << "no failure";
        } catch (const Failure &failure) {
            EXPECT_EQ(failure.message, row.message);
        }
    }
}

// 50000 x 50000 x 3 bytes is far beyond an int: the size and every index are computed in
// size_t. Only the touched page of the array is ever mapped.
TEST(MakeImage, SizesBeyondAnInt) {
    // A machine may refuse this allocation, so the test also accepts a Failure, provided it
    // carries the right message.
    try {
        Image image = make_image(50000, 50000);
        ASSERT_EQ(image.byte_count(), 7500000000u);
        set_pixel(image, 49999, 49999, {1.0, 0.5, 0.0});
        // The last pixel starts at (49999 * 50000 + 49999) * 3 = 7499999997.
        EXPECT_EQ(image.pixels[7499999997u], 255);
        EXPECT_EQ(image.pixels[7499999998u], 127);
        EXPECT_EQ(image.pixels[7499999999u], 0);
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message, "Couldn't allocate image of 50000x50000 pixels.\n");
    }
    // 1.2e19 bytes still fit an unsigned 64-bit count but exceed what can be allocated, so this
    // one must fail.
    EXPECT_EQ(failure_of([] { make_image(2000000000, 2000000000); }),
              "Couldn't allocate image of 2000000000x2000000000 pixels.\n");
}

TEST(WritePpm, HeaderThenRowsFromTheTopLeft) {
    const test_support::TempDir dir;
    Image image = make_image(3, 2);
    // Red holds the column and green the row, so swapped axes or flipped rows would show. The 1e-9
    // keeps a product that lands just under a whole number from being cut to the byte below.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) set_pixel(image, x, y, {x / 255.0 + 1e-9, y / 255.0 + 1e-9, 1.0});
    const std::string name = dir / "picture";  // no extension: still a P6 file
    test_support::write_file(name, std::string(5000, 'x'));  // replaced, not appended to
    write_ppm(image, name.c_str());
    // The lengths are given because the pixel bytes contain zeros, which would otherwise end the
    // strings early.
    const std::string expected = std::string("P6\n3 2\n255\n") +
                                 std::string("\0\0\xff\1\0\xff\2\0\xff", 9) +
                                 std::string("\0\1\xff\1\1\xff\2\1\xff", 9);
    EXPECT_EQ(test_support::read_file(name), expected);
}

TEST(WritePpm, EmptyImagesHoldOnlyTheHeader) {
    const test_support::TempDir dir;
    for (auto [width, height] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
        const std::string name = dir / "empty.ppm";
        write_ppm(make_image(width, height), name.c_str());
        EXPECT_EQ(test_support::read_file(name),
                  "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
    }
}

TEST(WritePpm, FailuresNameTheFile) {
    // On Linux /dev/full opens normally but refuses written data for lack of space.
    EXPECT_EQ(failure_of([] { write_ppm(make_image(2, 2), "/dev/full"); }), "Couldn't write /dev/full.\n");
    // The header alone is buffered until the close, which must be checked too.
    EXPECT_EQ(failure_of([] { write_ppm(make_image(0, 0), "/dev/full"); }), "Couldn't write /dev/full.\n");
    EXPECT_EQ(failure_of([] { write_ppm(make_image(1, 1), "/no/such/folder/x.ppm"); }),
              "Couldn't open /no/such/folder/x.ppm for writing.\n");
}
