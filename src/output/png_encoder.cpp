#include "output/encoders.h"

#include <csetjmp>

#include <png.h>
#include <zlib.h>

namespace {
// libpng reports an error by calling this, which must not return: back to the setjmp in
// encode_png, without printing anything (messages are the driver's).
[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

// Kept apart from encode_png so that nothing with a destructor lives across the setjmp.
bool write_rows(png_structp png, png_infop info, const Image &image, std::FILE *stream,
                const PngSettings &settings) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, stream);
    png_set_compression_level(png, settings.compression_level);
    png_set_compression_strategy(png, settings.strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, image.pixels.get() + static_cast<std::size_t>(y) * row_bytes);
    png_write_end(png, nullptr);
    return true;
}
}  // namespace

// At 3840 x 2160 (bench/image_encoding.cpp, three gallery scenes) level 1 with the Up filter
// was the fastest setting or within a few per cent of it, 3.5 to 6 % of the render, with the
// smallest files at that speed but for one scene; run-length matching won a little on two
// scenes and lost a quarter in size on the third. libpng's own default (level 6, every filter)
// took three to five times as long for files a quarter smaller.
PngSettings default_png_settings() {
    PngSettings settings;
    settings.compression_level = 1;
    settings.strategy = Z_DEFAULT_STRATEGY;
    settings.filters = PNG_FILTER_UP;
    return settings;
}

bool encode_png(const Image &image, std::FILE *stream, const PngSettings &settings) {
    if (image.width <= 0 || image.height <= 0) return false;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    const bool written = info != nullptr && write_rows(png, info, image, stream, settings);
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return written;
}
