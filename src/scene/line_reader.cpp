/*
 * Cuts a file into lines out of a block filled by fread from a stream, or by pread at an offset
 * the reader advances itself. read_physical_line calls refill when the block is used up and copies
 * one line out; read_content_line repeats it past comments and blank lines. Each line read leaves
 * its length behind, and place subtracts that from position, so it describes the latest line only.
 */
#include "scene/line_reader.h"

#include <errno.h>
#include <sys/stat.h>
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

namespace {
// A regular file, which a failure can read again through its descriptor to count its lines.
bool can_read_again(int descriptor) {
    struct stat status {};
    return descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}
}  // namespace

LineReader::LineReader(std::FILE *file, std::size_t block)
    : file_(file), block_(isatty(fileno(file)) == 1 ? 1 : block) {
    // A memory stream can tell its position yet has no descriptor to read again, so both tests are
    // needed.
    by_offset_ = ftello(file) >= 0 && can_read_again(fileno(file));
}

LineReader::LineReader(int descriptor, std::uint64_t offset, std::size_t block)
    : descriptor_(descriptor), offset_(offset), block_(block) {}

std::size_t LineReader::refill() {
    if (file_ != nullptr) return std::fread(block_.data(), 1, block_.size(), file_);
    for (;;) {
        const ssize_t got = pread(descriptor_, block_.data(), block_.size(), static_cast<off_t>(offset_));
        // A signal can interrupt the call before it reads anything; returning 0 here would end the
        // file early.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;  // the end, or an error, which ends the file as fread's would
        offset_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

std::uint64_t LineReader::position() const {
    const std::uint64_t after_block =
        file_ != nullptr ? static_cast<std::uint64_t>(ftello(file_)) : offset_;
    // The source stands past the whole block, so the unread part comes off: 4096 bytes loaded from
    // offset 0 with begin_ at 100 give 4096 - 3996 = 100.
    return after_block - (end_ - begin_);
}

void LineReader::seek(std::uint64_t offset, const LinePlace &last) {
    if (file_ != nullptr) {
        fseeko(file_, static_cast<off_t>(offset), SEEK_SET);
    } else {
        offset_ = offset;
    }
    // An empty block makes the next read refill from the new offset, which drained_ would prevent
    // if left set.
    begin_ = end_ = 0;
    drained_ = false;
    carried_ = last;
    last_length_ = 0;
    ran_out_ = false;
}

LinePlace LineReader::place() const {
    if (last_length_ == 0) {
        // No line read since the last seek: the caller's buffer holds the line it was given.
        LinePlace place = carried_;
        place.after_end = place.after_end || ran_out_;
        return place;
    }
    LinePlace place;
    place.read = true;
    place.after_end = ran_out_;
    place.by_offset = by_offset_;
    // The reader stands right after the line, or (at the end) at the end, where it also ends.
    place.offset = position() - last_length_;
    place.line_number = line_feeds_before_last_ + 1;
    place.length = last_length_;
    return place;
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
        // The smaller of the buffer's room and the block's rest; a line that crosses into the next
        // block is finished on another turn.
        const std::size_t wanted = room - count < available ? room - count : available;
        const char *start = block_.data() + begin_;
        const void *line_feed = std::memchr(start, '\n', wanted);
        const std::size_t taken = line_feed != nullptr ? static_cast<const char *>(line_feed) - start + 1 : wanted;
        std::memcpy(buffer + count, start, taken);
        count += taken;
        begin_ += taken;
        if (line_feed != nullptr) break;
    }
    if (count == 0) {
        ran_out_ = true;
        return false;
    }
    buffer[count] = '\0';
    last_length_ = count;
    if (!by_offset_) {
        line_feeds_before_last_ = line_feeds_;
        if (buffer[count - 1] == '\n') ++line_feeds_;
    }
    return true;
}

char *LineReader::read_content_line(char *buffer, int size) {
    while (read_physical_line(buffer, size)) {
        if (!is_comment_line(buffer) && !is_blank_line(buffer)) return buffer;
    }
    return nullptr;
}
