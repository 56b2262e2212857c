#include "output/encoders.h"

#include <csetjmp>

#include <png.h>
#include <zlib.h>

namespace {
// libpng reports an error by calling this, which must not return: back to the setjmp in
// encode_png, without printing anything (messages are the driver's).
[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

// Kept apart from the encoder's methods so that nothing with a destructor lives across a
// setjmp: libpng's errors land at the one in the function that called it.
bool begin_png(png_structp png, png_infop info, const Image &image, std::FILE *stream,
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
    return true;
}

bool png_rows_between(png_structp png, const Image &image, int begin, int end) {
    if (setjmp(png_jmpbuf(png))) return false;
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
    for (int y = begin; y < end; ++y)
        png_write_row(png, image.pixels.get() + static_cast<std::size_t>(y) * row_bytes);
    return true;
}

bool end_png(png_structp png) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, nullptr);
    return true;
}

class PngRows final : public RowEncoder {
public:
    PngRows(std::FILE *stream, const PngSettings &settings) : stream_(stream), settings_(settings) {}
    ~PngRows() override {
        if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
    }
    PngRows(const PngRows &) = delete;
    PngRows &operator=(const PngRows &) = delete;

    bool write_rows(const Image &image, int end) override {
        if (failed_) return false;
        if (written_ < 0) {
            // PNG has no empty images.
            failed_ = image.width <= 0 || image.height <= 0 || !begin(image);
            if (failed_) return false;
            written_ = 0;
        }
        if (end <= written_) return true;
        failed_ = !png_rows_between(png_, image, written_, end);
        written_ = end;
        return !failed_;
    }

    bool finish(const Image &image) override {
        if (!write_rows(image, image.height)) return false;
        failed_ = !end_png(png_);
        return !failed_;
    }

private:
    bool begin(const Image &image) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
        if (png_ == nullptr) return false;
        info_ = png_create_info_struct(png_);
        return info_ != nullptr && begin_png(png_, info_, image, stream_, settings_);
    }

    std::FILE *stream_;
    PngSettings settings_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    int written_ = -1;  // rows put out; -1 before the header
    bool failed_ = false;
};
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

std::unique_ptr<RowEncoder> png_rows(std::FILE *stream, const PngSettings &settings) {
    return std::make_unique<PngRows>(stream, settings);
}

bool encode_png(const Image &image, std::FILE *stream, const PngSettings &settings) {
    return png_rows(stream, settings)->finish(image);
}
