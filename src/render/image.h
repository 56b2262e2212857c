// Image: rows of RGB bytes, set_pixel and the P6 writer.
#pragma once
#include <cstddef>
#include <memory>

#include "geometry/vec3.h"

struct Image {
    int width = 0;
    int height = 0;
    std::unique_ptr<unsigned char[]> pixels;  // row 0 (the top) first, three bytes a pixel

    std::size_t byte_count() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    }
};

// An image of width x height pixels whose bytes are not cleared (every one is written once).
// Throws a Failure when the array cannot be allocated or its size cannot be represented.
Image make_image(int width, int height);

// Clamps each channel to [0, 1] and stores channel * 255.0 truncated towards zero; a channel
// that is not a number stores 0. Throws a Failure for a pixel outside the image.
void set_pixel(Image &image, int x, int y, Vec3 colour);

// Writes "P6\n", "%d %d\n", "255\n" and the pixel bytes, replacing any existing file. Throws a
// Failure when the file cannot be opened, or when a write or the close fails.
void write_ppm(const Image &image, const char *file_name);
