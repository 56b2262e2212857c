// Image: rows of RGB bytes (and, when asked for, the colours they were made from) and set_pixel.
#pragma once
#include <cstddef>
#include <memory>

#include "geometry/vec3.h"

struct Image {
    int width = 0;
    int height = 0;
    std::unique_ptr<unsigned char[]> pixels;  // row 0 (the top) first, three bytes a pixel
    // The traced colours before clamping, three floats a pixel in the order of the bytes; only
    // an image that is written as floating point has them, so others take no more memory.
    std::unique_ptr<float[]> linear;

    std::size_t byte_count() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    }
};

// Whether an image of width x height pixels (and its linear colours, with keep_linear) has a
// size in bytes that an array can hold; make_image refuses every other size.
bool image_size_representable(int width, int height, bool keep_linear = false);

// An image of width x height pixels whose bytes are not cleared (every one is written once),
// with the array of linear colours too when keep_linear is set. Throws a Failure when an array
// cannot be allocated or its size cannot be represented.
Image make_image(int width, int height, bool keep_linear = false);

// The parts of set_pixel that are not inlined: the failure for a pixel outside the image, and
// the linear colours.
[[noreturn]] void pixel_outside_image(const Image &image, int x, int y);
void set_linear_pixel(Image &image, std::size_t at, Vec3 colour);

// A channel's byte: clamped to [0, 1], times 255.0, truncated towards zero; 0 for a NaN, which
// passes the clamp (converting it is undefined).
inline unsigned char channel_byte(double value) {
    if (value < 0.0) value = 0.0;
    if (value > 1.0) value = 1.0;
    if (!(value == value)) return 0;
    return static_cast<unsigned char>(value * 255.0);
}

// Clamps each channel to [0, 1] and stores channel * 255.0 truncated towards zero; a channel
// that is not a number stores 0. An image with linear colours also keeps each channel as it
// is, as a float (0 for one that is not a number). Throws a Failure for a pixel outside the
// image. Inline, as the pixel loop writes every pixel through it.
inline void set_pixel(Image &image, int x, int y, Vec3 colour) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) pixel_outside_image(image, x, y);
    const std::size_t at =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 3;
    unsigned char *pixel = image.pixels.get() + at;
    pixel[0] = channel_byte(colour.x);
    pixel[1] = channel_byte(colour.y);
    pixel[2] = channel_byte(colour.z);
    if (image.linear) set_linear_pixel(image, at, colour);
}
