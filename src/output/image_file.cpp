#include "output/image_file.h"

#include "geometry/diagnostics.h"
#include "output/encoders.h"

ImageWriter::ImageWriter(ImageFormat format, OutputFile &file) : file_(file) {
    // Only a temporary file of our own is known to start empty and to allow seeking.
    const bool own_file = !file.temporary_name.empty();
    switch (format) {
    case ImageFormat::ppm: encoder_ = ppm_rows(file.stream); break;
    case ImageFormat::png: encoder_ = png_rows(file.stream, default_png_settings()); break;
    case ImageFormat::exr: encoder_ = exr_rows(file.stream, own_file); break;
    }
    // An OpenEXR file is compressed on every core once the image is there: taken a few rows at
    // a time, its blocks would be compressed by threads that compete with the render's (the
    // 480 x 270 fly-through took 1.09 times as long).
    takes_rows_ = own_file && format != ImageFormat::exr;
}

ImageWriter::~ImageWriter() = default;

bool ImageWriter::takes_rows() const { return takes_rows_; }

void ImageWriter::failed() {
    encoder_.reset();  // before the file is closed under it
    discard_output(file_);
    fail("Couldn't write %s.\n", file_.name.c_str());
}

void ImageWriter::write_rows(const Image &image, int end) {
    if (takes_rows_ && !encoder_->write_rows(image, end)) failed();
}

void ImageWriter::finish(const Image &image) {
    if (!encoder_->finish(image)) failed();
    encoder_.reset();
    commit_output(file_);
}

void write_image(const Image &image, ImageFormat format, OutputFile &file) {
    ImageWriter(format, file).finish(image);
}

void write_image_file(const Image &image, ImageFormat format, const char *file_name) {
    OutputFile file;
    open_output(file, file_name);
    write_image(image, format, file);
}

void write_ppm(const Image &image, const char *file_name) {
    write_image_file(image, ImageFormat::ppm, file_name);
}
