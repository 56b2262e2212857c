#include "output/encoders.h"

bool encode_ppm(const Image &image, std::FILE *stream) {
    if (std::fprintf(stream, "P6\n%d %d\n255\n", image.width, image.height) < 0) return false;
    const std::size_t count = image.byte_count();
    return count == 0 || std::fwrite(image.pixels.get(), 1, count, stream) == count;
}
