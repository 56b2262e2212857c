// LineReader: the line reader shared by the scene and view file readers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Every call in the program reads into a buffer of this size: at most 255 characters at a time,
// so a longer line is read as several.
constexpr int line_buffer_size = 256;

bool is_comment_line(const char *line);  // "#" in the very first column
bool is_blank_line(const char *line);    // only spaces, tabs, line feeds and carriage returns

// Where the line last handed out came from, so that a failure can say where reading stopped.
struct LinePlace {
    bool read = false;       // a line has been read at all
    bool after_end = false;  // the file has ended since, so the line is being tested again
    bool by_offset = true;   // offset applies (the file can be read again); else line_number
    std::uint64_t offset = 0;       // file offset of the line's first byte
    std::uint64_t line_number = 0;  // counted from 1, for a stream that cannot be read again
    std::size_t length = 0;         // bytes in the line, its line feed included
};

// Reads a file's physical lines exactly as fgets would (up to size - 1 characters, through the
// line feed), but takes the file in large blocks and splits them itself, which is several
// times faster than stdio's character at a time. It reads ahead, so nothing else may read the
// file while it is in use. A terminal is read a character at a time, so that each line typed
// is read (and judged) when it is entered.
class LineReader {
public:
    static constexpr std::size_t default_block = 1 << 16;
    explicit LineReader(std::FILE *file, std::size_t block = default_block);
    // Reads a regular file through its descriptor from byte offset on, with pread, so several
    // readers can take different parts of one file at the same time.
    LineReader(int descriptor, std::uint64_t offset, std::size_t block = default_block);

    // The next physical line into buffer. When nothing can be read, at the end of the file or
    // on a read error (a directory, say), returns false and leaves the buffer exactly as it was.
    bool read_physical_line(char *buffer, int size);

    // Skips comment and blank lines and returns the buffer holding the next content line. At
    // the end of the file returns nullptr and leaves the buffer as the last read left it, so a
    // caller that ignores the result tests every further item against the file's last
    // physical line.
    char *read_content_line(char *buffer, int size);

    // Where the line last handed out came from (see LinePlace).
    LinePlace place() const;

    // The file offset of the first character not yet handed out (of a regular file: for a
    // stream it asks the stream where it is, which a pipe cannot answer).
    std::uint64_t position() const;
    // Goes on reading at offset, dropping what was read ahead. last is the place of the line
    // the caller's buffer holds now, which someone else read.
    void seek(std::uint64_t offset, const LinePlace &last = {});

private:
    std::size_t refill();

    std::FILE *file_ = nullptr;  // null: read the descriptor with pread from offset_
    int descriptor_ = -1;
    std::uint64_t offset_ = 0;  // the file offset just after block_'s last character read
    std::vector<char> block_;
    std::size_t begin_ = 0;  // unread characters are block_[begin_, end_)
    std::size_t end_ = 0;
    bool drained_ = false;  // the file gave nothing more; like stdio's end-of-file flag, it stays
    // Kept for LinePlace at the cost of one store a line: the line's offset is worked out from
    // the position when it is asked for. Line feeds are counted as they go only in a stream
    // that cannot be read again (a pipe, a terminal, memory); for a file the failure counts
    // them itself, from the offset.
    bool by_offset_ = true;
    std::size_t last_length_ = 0;  // 0: no line read since the start or the last seek
    std::uint64_t line_feeds_ = 0;
    std::uint64_t line_feeds_before_last_ = 0;
    bool ran_out_ = false;  // a read found nothing since the last line was handed out
    LinePlace carried_;     // the line the caller held at the last seek
};
