#include "render/image.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "geometry/diagnostics.h"

Image make_image(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    // No array can be larger than PTRDIFF_MAX bytes (malloc refuses it, and a difference of
    // two pointers into it would overflow), so such a size fails here without asking for it.
    constexpr std::size_t largest_array = PTRDIFF_MAX;
    const bool representable =
        width >= 0 && height >= 0 &&
        (width == 0 || static_cast<std::size_t>(height) <= largest_array / 3 / static_cast<std::size_t>(width));
    if (!representable) fail("Couldn't allocate image of %dx%d pixels.\n", width, height);
    image.pixels.reset(new (std::nothrow) unsigned char[image.byte_count()]);
    if (!image.pixels) fail("Couldn't allocate image of %dx%d pixels.\n", width, height);
    return image;
}

namespace {
unsigned char channel_byte(double value) {
    if (value < 0.0) value = 0.0;
    if (value > 1.0) value = 1.0;
    if (!(value == value)) return 0;  // NaN passes the clamp; converting it is undefined
    return static_cast<unsigned char>(value * 255.0);
}
}  // namespace

void set_pixel(Image &image, int x, int y, Vec3 colour) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
        fail("Image access out of bounds.\nImage resolution: %dx%d\nAccess location: (%d, %d)\n\n",
             image.width, image.height, x, y);
    }
    unsigned char *pixel =
        image.pixels.get() +
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 3;
    pixel[0] = channel_byte(colour.x);
    pixel[1] = channel_byte(colour.y);
    pixel[2] = channel_byte(colour.z);
}

void write_ppm(const Image &image, const char *file_name) {
    std::FILE *file = std::fopen(file_name, "wb");
    if (file == nullptr) fail("Couldn't open %s for writing.\n", file_name);
    bool written = std::fprintf(file, "P6\n%d %d\n255\n", image.width, image.height) > 0;
    const std::size_t count = image.byte_count();
    if (written && count > 0) written = std::fwrite(image.pixels.get(), 1, count, file) == count;
    written = std::fflush(file) == 0 && written && !std::ferror(file);
    if (std::fclose(file) != 0) written = false;
    if (!written) fail("Couldn't write %s.\n", file_name);
}
