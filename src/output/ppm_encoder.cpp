/*
 * Writes binary PPM in instalments: the first write_rows call puts out the header, each call then
 * adds the rows from written_ up to end, and finish writes what remains; after a failed write
 * every later call returns false.
 */
#include "output/encoders.h"

namespace {
class PpmRows final : public RowEncoder {
public:
    explicit PpmRows(std::FILE *stream) : stream_(stream) {}

    bool write_rows(const Image &image, int end) override {
        if (failed_) return false;
        if (written_ < 0) {
            failed_ = std::fprintf(stream_, "P6\n%d %d\n255\n", image.width, image.height) < 0;
            if (failed_) return false;
            written_ = 0;
        }
        if (end <= written_) return true;
        const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
        // With width 4, written_ 2 and end 5 this is 3 rows of 12 bytes, 36 in all, starting at
        // byte 24.
        const std::size_t count = static_cast<std::size_t>(end - written_) * row_bytes;
        failed_ = count != 0 &&
                  std::fwrite(image.pixels.get() + static_cast<std::size_t>(written_) * row_bytes, 1, count, stream_) != count;
        written_ = end;
        return !failed_;
    }

    bool finish(const Image &image) override { return write_rows(image, image.height); }

private:
    std::FILE *stream_;
    int written_ = -1;  // rows put out; -1 before the header
    bool failed_ = false;
};
}  // namespace

std::unique_ptr<RowEncoder> ppm_rows(std::FILE *stream) { return std::make_unique<PpmRows>(stream); }

bool encode_ppm(const Image &image, std::FILE *stream) { return ppm_rows(stream)->finish(image); }
