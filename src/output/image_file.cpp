#include "output/image_file.h"

#include "geometry/diagnostics.h"
#include "output/encoders.h"

void write_image(const Image &image, ImageFormat format, OutputFile &file) {
    bool encoded = false;
    switch (format) {
    case ImageFormat::ppm: encoded = encode_ppm(image, file.stream); break;
    case ImageFormat::png: encoded = encode_png(image, file.stream, default_png_settings()); break;
    // Only a temporary file of our own is known to start empty and to allow seeking.
    case ImageFormat::exr: encoded = encode_exr(image, file.stream, !file.temporary_name.empty()); break;
    }
    if (!encoded) {
        discard_output(file);
        fail("Couldn't write %s.\n", file.name.c_str());
    }
    commit_output(file);
}

void write_image_file(const Image &image, ImageFormat format, const char *file_name) {
    OutputFile file;
    open_output(file, file_name);
    write_image(image, format, file);
}

void write_ppm(const Image &image, const char *file_name) {
    write_image_file(image, ImageFormat::ppm, file_name);
}
