/*
 * Writes an image's linear colours through the OpenEXR library and turns the exceptions it catches
 * into a false result. The first rows to arrive set up the header, the frame buffer and the
 * stream, and later calls move the scan line on. Finishing closes the library's file and, where
 * the stream cannot seek, sends the bytes gathered in memory in one write. Built without the
 * library, the same two functions only report failure.
 */
#include "output/encoders.h"

#ifdef RAYTRACE_HAVE_OPENEXR
#include <algorithm>
#include <cstring>
#include <memory>
#include <exception>
#include <thread>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfThreading.h>

namespace {
// The library writes through this onto the stream the output file opened (the temporary file),
// seeking back once to fill in the line offsets.
class StdioStream final : public Imf::OStream {
public:
    explicit StdioStream(std::FILE *stream) : Imf::OStream("image"), stream_(stream) {}
    void write(const char c[], int n) override {
        // The interface returns nothing, so a short write can be reported only by throwing.
        if (n > 0 && std::fwrite(c, 1, static_cast<std::size_t>(n), stream_) != static_cast<std::size_t>(n))
            throw Iex::IoExc("write failed");
    }
    uint64_t tellp() override {
        const off_t position = ftello(stream_);
        if (position < 0) throw Iex::IoExc("tell failed");
        return static_cast<uint64_t>(position);
    }
    void seekp(uint64_t position) override {
        if (fseeko(stream_, static_cast<off_t>(position), SEEK_SET) != 0) throw Iex::IoExc("seek failed");
    }

private:
    std::FILE *stream_;
};

// The whole file in memory, for streams that cannot go back.
class MemoryStream final : public Imf::OStream {
public:
    MemoryStream() : Imf::OStream("image") {}
    void write(const char c[], int n) override {
        if (n <= 0) return;
        // After a seek the position may lie before the end, so bytes are overwritten and the
        // buffer grows only when needed: with 100 bytes held, 8 written at 20 end at 28 and the
        // size stays 100; written at 100 they make it 108.
        const std::size_t end = position_ + static_cast<std::size_t>(n);
        if (end > bytes_.size()) bytes_.resize(end);
        std::memcpy(bytes_.data() + position_, c, static_cast<std::size_t>(n));
        position_ = end;
    }
    uint64_t tellp() override { return position_; }
    void seekp(uint64_t position) override { position_ = static_cast<std::size_t>(position); }
    const std::vector<char> &bytes() const { return bytes_; }

private:
    std::vector<char> bytes_;
    std::size_t position_ = 0;
};
}  // namespace

namespace {
class ExrRows final : public RowEncoder {
public:
    ExrRows(std::FILE *stream, bool may_seek) : stream_(stream), may_seek_(may_seek) {}

    bool write_rows(const Image &image, int end) override {
        if (failed_) return false;
        try {
            if (!file_) {
                // Set up on the first call, as the size and the pixel addresses come from the
                // image. One without linear colours or without pixels fails for good.
                failed_ = !image.linear || image.width <= 0 || image.height <= 0;
                if (failed_) return false;
                begin(image);
            }
            // writePixels takes a number of lines, not an end: with 16 written and an end of 40 it
            // gets 24. An end already reached writes nothing.
            if (end > written_) file_->writePixels(end - written_);
            written_ = std::max(written_, end);
            return true;
        } catch (const std::exception &) {
            failed_ = true;
            return false;
        }
    }

    bool finish(const Image &image) override {
        // Called even when all rows are out: it opens the file if nothing has yet and reports an
        // earlier failure.
        if (!write_rows(image, image.height)) return false;
        try {
            file_.reset();  // the file is complete once closed, line offsets filled in
        } catch (const std::exception &) {
            failed_ = true;
            return false;
        }
        // Null means the bytes already went to stream_ through StdioStream. Otherwise they may be
        // read only now, since closing the file still changed them.
        if (memory_ == nullptr) return true;
        const std::vector<char> &bytes = memory_->bytes();
        failed_ = std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size();
        return !failed_;
    }

private:
    void begin(const Image &image) {
        Imf::Header header(image.width, image.height);
        header.compression() = Imf::ZIP_COMPRESSION;
        const char *const names[] = {"R", "G", "B"};
        for (const char *name : names) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        // Pixels are three interleaved floats, rows without padding. With 4-byte floats and a
        // width of 480 the strides are 12 and 5760 bytes, so G of column 2, row 1 lies at 5760 +
        // 24 + 4 = 5788.
        const std::size_t x_stride = 3 * sizeof(float);
        const std::size_t y_stride = x_stride * static_cast<std::size_t>(image.width);
        Imf::FrameBuffer frame;
        for (int k = 0; k < 3; ++k) {
            char *base = reinterpret_cast<char *>(image.linear.get() + k);
            frame.insert(names[k], Imf::Slice(Imf::FLOAT, base, x_stride, y_stride));
        }
        // ZIP compresses blocks of 16 lines independently: on every core, like the render.
        const int threads = static_cast<int>(std::thread::hardware_concurrency());
        // The library's pool is shared by the whole process, so it is resized only when its size
        // differs. hardware_concurrency may return 0 for unknown, which leaves the pool as it is.
        if (threads > 1 && Imf::globalThreadCount() != threads) Imf::setGlobalThreadCount(threads);
        if (may_seek_) {
            out_ = std::make_unique<StdioStream>(stream_);
        } else {
            auto memory = std::make_unique<MemoryStream>();
            // Kept with its own type because bytes() is not part of Imf::OStream; out_ remains the
            // owner.
            memory_ = memory.get();
            out_ = std::move(memory);
        }
        file_ = std::make_unique<Imf::OutputFile>(*out_, header, Imf::globalThreadCount());
        file_->setFrameBuffer(frame);
        written_ = 0;
    }

    std::FILE *stream_;
    bool may_seek_;
    std::unique_ptr<Imf::OStream> out_;
    MemoryStream *memory_ = nullptr;  // out_, when the file is made in memory
    std::unique_ptr<Imf::OutputFile> file_;  // declared after out_: closed before it goes
    int written_ = 0;
    bool failed_ = false;
};
}  // namespace

std::unique_ptr<RowEncoder> exr_rows(std::FILE *stream, bool may_seek) {
    return std::make_unique<ExrRows>(stream, may_seek);
}

bool encode_exr(const Image &image, std::FILE *stream, bool may_seek) {
    return exr_rows(stream, may_seek)->finish(image);
}
#else
namespace {
// A real object rather than null, so callers meet a missing library as an ordinary failed write.
class NoExr final : public RowEncoder {
public:
    bool write_rows(const Image &, int) override { return false; }
    bool finish(const Image &) override { return false; }
};
}  // namespace

std::unique_ptr<RowEncoder> exr_rows(std::FILE *, bool) { return std::make_unique<NoExr>(); }
bool encode_exr(const Image &, std::FILE *, bool) { return false; }
#endif
