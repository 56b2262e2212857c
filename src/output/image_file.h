// write_image: an Image as a PPM, PNG or OpenEXR file under its name, put there safely.
#pragma once
#include "output/image_format.h"
#include "output/output_file.h"
#include "render/image.h"

// Encodes the image in the format onto the open output and commits it. Throws a Failure with
// "Couldn't write %s.\n" when anything fails; the temporary file is gone by then.
void write_image(const Image &image, ImageFormat format, OutputFile &file);

// Opens the named output and writes the image there: the same messages.
void write_image_file(const Image &image, ImageFormat format, const char *file_name);

// The P6 file: "P6\n", "%d %d\n", "255\n" and the pixel bytes, replacing any existing file.
void write_ppm(const Image &image, const char *file_name);
