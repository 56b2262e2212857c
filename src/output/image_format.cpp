/*
 * Maps file names and format words to an ImageFormat and back to an extension. These mappings
 * yield exr in every build; whether it can be written is the separate question exr_supported()
 * answers.
 */
#include "output/image_format.h"

#include <cctype>

namespace {
// Only the name is lowered, so suffix must be lower case. For "A.PNG" and ".png" the comparison
// starts at 5 - 4 = 1.
bool ends_with_ignoring_case(const std::string &name, const char *suffix) {
    const std::string ending = suffix;
    if (name.size() < ending.size()) return false;
    const std::size_t start = name.size() - ending.size();
    for (std::size_t i = 0; i < ending.size(); ++i) {
        // tolower is undefined for negative values other than EOF, which a plain char may hold.
        const unsigned char c = static_cast<unsigned char>(name[start + i]);
        if (std::tolower(c) != ending[i]) return false;
    }
    return true;
}
}  // namespace

ImageFormat format_for_name(const std::string &name) {
    if (ends_with_ignoring_case(name, ".png")) return ImageFormat::png;
    if (ends_with_ignoring_case(name, ".exr")) return ImageFormat::exr;
    return ImageFormat::ppm;
}

bool parse_format(const std::string &text, ImageFormat &format) {
    if (text == "ppm") {
        format = ImageFormat::ppm;
    } else if (text == "png") {
        format = ImageFormat::png;
    } else if (text == "exr") {
        format = ImageFormat::exr;
    } else {
        // format keeps its old value here.
        return false;
    }
    return true;
}

const char *format_extension(ImageFormat format) {
    switch (format) {
    case ImageFormat::png: return ".png";
    case ImageFormat::exr: return ".exr";
    case ImageFormat::ppm: break;
    }
    return ".ppm";
}

bool exr_supported() {
#ifdef RAYTRACE_HAVE_OPENEXR
    return true;
#else
    return false;
#endif
}
