#include "render/image.h"

#include <cstdint>
#include <limits>
#include <new>

#include "geometry/diagnostics.h"

bool image_size_representable(int width, int height, bool keep_linear) {
    // No array can be larger than PTRDIFF_MAX bytes (malloc refuses it, and a difference of
    // two pointers into it would overflow), so such a size fails before anything is asked for.
    constexpr std::size_t largest_array = PTRDIFF_MAX;
    if (width < 0 || height < 0) return false;
    if (width == 0) return true;
    const std::size_t per_byte = keep_linear ? sizeof(float) : 1;
    return static_cast<std::size_t>(height) <= largest_array / 3 / per_byte / static_cast<std::size_t>(width);
}

Image make_image(int width, int height, bool keep_linear) {
    Image image;
    image.width = width;
    image.height = height;
    if (!image_size_representable(width, height, keep_linear))
        fail("Couldn't allocate image of %dx%d pixels.\n", width, height);
    image.pixels.reset(new (std::nothrow) unsigned char[image.byte_count()]);
    if (!image.pixels) fail("Couldn't allocate image of %dx%d pixels.\n", width, height);
    if (keep_linear) {
        image.linear.reset(new (std::nothrow) float[image.byte_count()]);
        if (!image.linear) fail("Couldn't allocate image of %dx%d pixels.\n", width, height);
    }
    return image;
}

namespace {
float linear_channel(double value) {
    if (!(value == value)) return 0.0f;
    // Converting a double beyond the float range is undefined: such a colour stores infinity.
    constexpr double largest = std::numeric_limits<float>::max();
    if (value > largest) return std::numeric_limits<float>::infinity();
    if (value < -largest) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}
}  // namespace

void pixel_outside_image(const Image &image, int x, int y) {
    fail("Image access out of bounds.\nImage resolution: %dx%d\nAccess location: (%d, %d)\n\n", image.width,
         image.height, x, y);
}

void set_linear_pixel(Image &image, std::size_t at, Vec3 colour) {
    float *channels = image.linear.get() + at;
    channels[0] = linear_channel(colour.x);
    channels[1] = linear_channel(colour.y);
    channels[2] = linear_channel(colour.z);
}
