// ImageFormat: which kind of file an image is written as, from a name or a --format value.
#pragma once
#include <string>

enum class ImageFormat { ppm, png, exr };

// The format a single-image run writes for this name: ".png" or ".exr" at its end, in any
// case, chooses that format; every other name (".ppm", no extension, anything else) is PPM.
ImageFormat format_for_name(const std::string &name);

// "ppm", "png" or "exr" (as --format takes them, lower case); false for anything else.
bool parse_format(const std::string &text, ImageFormat &format);

// ".ppm", ".png" or ".exr": what the numbered names of a multi-view run end with.
const char *format_extension(ImageFormat format);

// Whether this build can write OpenEXR files (the library is optional at build time).
bool exr_supported();
