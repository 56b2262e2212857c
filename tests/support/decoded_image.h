// Reads PNG and OpenEXR files back with the same libraries the program writes them with.
#pragma once
#include <png.h>

#include <string>
#include <vector>

#ifdef RAYTRACE_HAVE_OPENEXR
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#endif

namespace test_support {

// Check ok before the rest: when finishing the read fails, the size is already filled in and
// pixels is already sized.
struct DecodedPng {
    bool ok = false;
    int width = 0;
    int height = 0;
    bool rgb8 = false;           // stored as 8-bit RGB, no alpha, no palette
    std::string pixels;          // three bytes a pixel, rows from the top
};

inline DecodedPng decode_png(const std::string &path) {
    DecodedPng decoded;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return decoded;
    decoded.width = static_cast<int>(image.width);
    decoded.height = static_cast<int>(image.height);
    // Must be read before the next line overwrites format with the layout wanted for output. A
    // 16-bit, grey, alpha or palette file reports a different format here.
    decoded.rgb8 = image.format == PNG_FORMAT_RGB;
    image.format = PNG_FORMAT_RGB;
    // The size depends on the format just set: 4 by 2 pixels take 24 bytes. The zero fill also
    // matters, since with no background given libpng blends transparent pixels onto what the
    // buffer holds, here black.
    decoded.pixels.resize(PNG_IMAGE_SIZE(image));
    decoded.ok = png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return decoded;
}

struct DecodedExr {
    bool ok = false;
    int width = 0;
    int height = 0;
    bool float_rgb_zip = false;  // exactly the channels R, G, B as FLOAT, ZIP compressed
    std::vector<float> pixels;   // three floats a pixel, rows from the top
};

#ifdef RAYTRACE_HAVE_OPENEXR
inline DecodedExr decode_exr(const std::string &path) {
    DecodedExr decoded;
    try {
        Imf::InputFile file(path.c_str());
        const Imf::Header &header = file.header();
        const Imath::Box2i window = header.dataWindow();
        // Both ends of the data window are inclusive, so x from 0 to 3 is a width of 4.
        decoded.width = window.max.x - window.min.x + 1;
        decoded.height = window.max.y - window.min.y + 1;
        int channels = 0;
        bool all_float = true;
        for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
            ++channels;
            all_float = all_float && it.channel().type == Imf::FLOAT;
        }
        // The count of three together with the three names rules out extra channels such as alpha.
        decoded.float_rgb_zip = channels == 3 && all_float && header.channels().findChannel("R") &&
                                header.channels().findChannel("G") &&
                                header.channels().findChannel("B") &&
                                header.compression() == Imf::ZIP_COMPRESSION;
        // Samples left unwritten when a read throws part way stay at -1.
        decoded.pixels.assign(static_cast<std::size_t>(decoded.width) * decoded.height * 3, -1.0f);
        const std::size_t x_stride = 3 * sizeof(float);
        const std::size_t y_stride = x_stride * static_cast<std::size_t>(decoded.width);
        Imf::FrameBuffer frame;
        const char *const names[] = {"R", "G", "B"};
        for (int k = 0; k < 3; ++k) {
            // OpenEXR addresses samples by absolute window coordinates, so base is shifted back to
            // put the window's first pixel at element k. With min (2, 1) and width 4, the shift is
            // 2 * 12 + 1 * 48 = 72 bytes.
            char *base = reinterpret_cast<char *>(decoded.pixels.data() + k) -
                         static_cast<std::ptrdiff_t>(window.min.x * x_stride + window.min.y * y_stride);
            frame.insert(names[k], Imf::Slice(Imf::FLOAT, base, x_stride, y_stride));
        }
        file.setFrameBuffer(frame);
        file.readPixels(window.min.y, window.max.y);
        decoded.ok = true;
    } catch (const std::exception &) {
        decoded.ok = false;
    }
    return decoded;
}
#endif

}  // namespace test_support
