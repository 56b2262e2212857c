// write_image and ImageWriter: an Image as a PPM, PNG or OpenEXR file under its name, put
// there safely.
#pragma once
#include <memory>

#include "output/image_format.h"
#include "output/output_file.h"
#include "render/image.h"

class RowEncoder;

// Encodes an image onto an open output, the rows top down as they are final while the rest
// renders (the render's on_rows), then the rest, and commits the file. Rows go out early only
// to a temporary file of our own, which a failure removes: a file written in place (standard
// output, a pipe, a device) gets nothing until the whole image is there, so a render that
// fails sends no part of an image down it. OpenEXR files, which their library compresses on
// every core, take the whole image at the end too. Every failure throws a Failure with
// "Couldn't write %s.\n", the temporary file gone by then.
class ImageWriter {
public:
    ImageWriter(ImageFormat format, OutputFile &file);
    ~ImageWriter();
    ImageWriter(const ImageWriter &) = delete;
    ImageWriter &operator=(const ImageWriter &) = delete;

    // Whether rows are taken before the image is complete.
    bool takes_rows() const;
    // Rows from where the last call stopped up to end are final: out they go, when taken.
    void write_rows(const Image &image, int end);
    // The rows not yet written, the file's end, and the commit.
    void finish(const Image &image);

private:
    [[noreturn]] void failed();

    OutputFile &file_;
    std::unique_ptr<RowEncoder> encoder_;
    bool takes_rows_ = false;
};

// Encodes the image in the format onto the open output and commits it: the same messages.
void write_image(const Image &image, ImageFormat format, OutputFile &file);

// Opens the named output and writes the image there: the same messages.
void write_image_file(const Image &image, ImageFormat format, const char *file_name);

// The P6 file: "P6\n", "%d %d\n", "255\n" and the pixel bytes, replacing any existing file.
void write_ppm(const Image &image, const char *file_name);
