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

    // The file offset of the first character not yet handed out (of a regular file: for a
    // stream it asks the stream where it is, which a pipe cannot answer).
    std::uint64_t position() const;
    // Goes on reading at offset, dropping what was read ahead.
    void seek(std::uint64_t offset);

private:
    std::size_t refill();

    std::FILE *file_ = nullptr;  // null: read the descriptor with pread from offset_
    int descriptor_ = -1;
    std::uint64_t offset_ = 0;  // the file offset just after block_'s last character read
    std::vector<char> block_;
    std::size_t begin_ = 0;  // unread characters are block_[begin_, end_)
    std::size_t end_ = 0;
    bool drained_ = false;  // the file gave nothing more; like stdio's end-of-file flag, it stays
};
