#include "scene/line_reader.h"

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

bool is_comment_line(const char *line) { return line != nullptr && line[0] == '#'; }

bool is_blank_line(const char *line) {
    if (line == nullptr) return false;
    for (const char *c = line; *c != '\0'; ++c) {
        if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return false;
    }
    return true;
}

LineReader::LineReader(std::FILE *file, std::size_t block)
    : file_(file), block_(isatty(fileno(file)) == 1 ? 1 : block) {}

LineReader::LineReader(int descriptor, std::uint64_t offset, std::size_t block)
    : descriptor_(descriptor), offset_(offset), block_(block) {}

std::size_t LineReader::refill() {
    if (file_ != nullptr) return std::fread(block_.data(), 1, block_.size(), file_);
    for (;;) {
        const ssize_t got = pread(descriptor_, block_.data(), block_.size(), static_cast<off_t>(offset_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;  // the end, or an error, which ends the file as fread's would
        offset_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

std::uint64_t LineReader::position() const {
    const std::uint64_t after_block =
        file_ != nullptr ? static_cast<std::uint64_t>(ftello(file_)) : offset_;
    return after_block - (end_ - begin_);
}

void LineReader::seek(std::uint64_t offset) {
    if (file_ != nullptr) {
        fseeko(file_, static_cast<off_t>(offset), SEEK_SET);
    } else {
        offset_ = offset;
    }
    begin_ = end_ = 0;
    drained_ = false;
}

bool LineReader::read_physical_line(char *buffer, int size) {
    std::size_t count = 0;
    const std::size_t room = size > 1 ? static_cast<std::size_t>(size - 1) : 0;
    while (count < room) {
        if (begin_ == end_) {
            if (drained_) break;
            end_ = refill();
            begin_ = 0;
            if (end_ == 0) {
                drained_ = true;
                break;
            }
        }
        const std::size_t available = end_ - begin_;
        const std::size_t wanted = room - count < available ? room - count : available;
        const char *start = block_.data() + begin_;
        const void *line_feed = std::memchr(start, '\n', wanted);
        const std::size_t taken = line_feed != nullptr ? static_cast<const char *>(line_feed) - start + 1 : wanted;
        std::memcpy(buffer + count, start, taken);
        count += taken;
        begin_ += taken;
        if (line_feed != nullptr) break;
    }
    if (count == 0) return false;
    buffer[count] = '\0';
    return true;
}

char *LineReader::read_content_line(char *buffer, int size) {
    while (read_physical_line(buffer, size)) {
        if (!is_comment_line(buffer) && !is_blank_line(buffer)) return buffer;
    }
    return nullptr;
}
