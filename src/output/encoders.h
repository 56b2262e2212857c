// The three encoders: an Image as P6 PPM, 8-bit RGB PNG or 32-bit float RGB OpenEXR on a stream.
#pragma once
#include <cstdio>

#include "render/image.h"

// Each returns false when a write fails; none prints anything or closes the stream.

// "P6\n", "%d %d\n", "255\n", then the pixel bytes, rows from the top.
bool encode_ppm(const Image &image, std::FILE *stream);

// How libpng compresses: zlib's level and strategy and the row filters (PNG_FILTER_* bits).
struct PngSettings {
    int compression_level = 0;
    int strategy = 0;
    int filters = 0;
};
// Chosen by measurement on rendered scenes (bench/): a few per cent of a render's time.
PngSettings default_png_settings();

// Decodes to exactly the image's bytes. PNG has no empty images: one with no pixel is refused.
bool encode_png(const Image &image, std::FILE *stream, const PngSettings &settings);

// The linear colours as FLOAT channels R, G and B, ZIP compressed; the image must have them.
// Only where the build has the library (exr_supported()); elsewhere it returns false. The
// library goes back to fill in the line offsets, so on a stream that may not be sought on (a
// pipe, standard output, a file that is not a fresh one) pass may_seek false: the file is then
// made in memory and written in one piece, the same bytes.
bool encode_exr(const Image &image, std::FILE *stream, bool may_seek = true);
