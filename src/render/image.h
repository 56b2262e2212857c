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

// Clamps each channel to [0, 1] and stores channel * 255.0 truncated towards zero; a channel
// that is not a number stores 0. An image with linear colours also keeps each channel as it
// is, as a float (0 for one that is not a number). Throws a Failure for a pixel outside the
// image.
void set_pixel(Image &image, int x, int y, Vec3 colour);
