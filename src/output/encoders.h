// The three encoders: an Image as P6 PPM, 8-bit RGB PNG or 32-bit float RGB OpenEXR on a stream.
#pragma once
#include <cstdio>
#include <memory>

#include "render/image.h"

// Each returns false when a write fails; none prints anything or closes the stream.

// An encoder that takes an image's rows top down while the rest of the image may still be
// rendered: write_rows puts out rows [rows written so far, end), which must be final, and
// finish puts out the rest and what ends the file. Each returns false when a write fails, and
// everything after a failure fails too. The image must be the same (and stay where it is) from
// the first call to the last. The whole-image encoders below are one finish each.
class RowEncoder {
public:
    virtual ~RowEncoder() = default;
    virtual bool write_rows(const Image &image, int end) = 0;
    virtual bool finish(const Image &image) = 0;
};

// "P6\n", "%d %d\n", "255\n", then the pixel bytes, rows from the top.
bool encode_ppm(const Image &image, std::FILE *stream);
std::unique_ptr<RowEncoder> ppm_rows(std::FILE *stream);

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
std::unique_ptr<RowEncoder> png_rows(std::FILE *stream, const PngSettings &settings);

// The linear colours as FLOAT channels R, G and B, ZIP compressed; the image must have them.
// Only where the build has the library (exr_supported()); elsewhere it returns false. The
// library goes back to fill in the line offsets, so on a stream that may not be sought on (a
// pipe, standard output, a file that is not a fresh one) pass may_seek false: the file is then
// made in memory and written in one piece, the same bytes.
bool encode_exr(const Image &image, std::FILE *stream, bool may_seek = true);
std::unique_ptr<RowEncoder> exr_rows(std::FILE *stream, bool may_seek = true);
