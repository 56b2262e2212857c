/*
 * Builds one-line descriptions of a place in a file, or of a failure to open it, each starting
 * with the path. Paths and line text go through terminal_safe, while hints and system error texts
 * are appended as they are. A place known by byte offset gets its line number by reading the file
 * again up to there.
 */
#include "scene/line_detail.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
// Bytes outside printable ASCII become four characters, so a UTF-8 letter is escaped byte by byte.
// Doubling the backslash keeps a typed \n distinct from an escaped line feed.
std::string escaped(unsigned char c) {
    switch (c) {
    case '\\': return "\\\\";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\n': return "\\n";
    default: break;
    }
    if (c >= 0x20 && c <= 0x7e) return std::string(1, static_cast<char>(c));
    static const char digits[] = "0123456789abcdef";
    return std::string{'\\', 'x', digits[c >> 4], digits[c & 15]};
}

// Line feeds in the file before offset, or none could be counted (a read failed).
bool count_line_feeds(int descriptor, std::uint64_t offset, std::uint64_t &count) {
    std::vector<char> block(std::size_t{1} << 20);
    count = 0;
    for (std::uint64_t at = 0; at < offset;) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), offset - at));
        // pread leaves the descriptor's own position unchanged. An interrupted read is retried,
        // but reaching the end before offset counts as failure.
        const ssize_t got = pread(descriptor, block.data(), wanted, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        count += static_cast<std::uint64_t>(std::count(block.data(), block.data() + got, '\n'));
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool is_directory(int descriptor) {
    struct stat status {};
    return descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
}

// No escape is longer than four characters, so this width never shortens a path.
std::string at(const std::string &path) { return "  at " + terminal_safe(path.data(), path.size(), path.size() * 4); }
}  // namespace

std::string terminal_safe(const char *text, std::size_t length, std::size_t width) {
    std::string whole;
    for (std::size_t i = 0; i < length; ++i) whole += escaped(static_cast<unsigned char>(text[i]));
    if (whole.size() <= width) return whole;
    // Too long: whole pieces (an escape is one) up to the room left beside the mark.
    const std::string mark = "...";
    // With width 10, twelve plain letters show as seven and the mark. A width below 3 still gets
    // the whole mark, so the result can exceed it.
    const std::size_t room = width > mark.size() ? width - mark.size() : 0;
    std::string shown;
    for (std::size_t i = 0; i < length; ++i) {
        const std::string piece = escaped(static_cast<unsigned char>(text[i]));
        if (shown.size() + piece.size() > room) break;
        shown += piece;
    }
    return shown + mark;
}

std::string line_detail(const std::string &path, int descriptor, const LinePlace &place, const char *line,
                        const char *hint) {
    std::string detail = at(path);
    if (!place.read) {
        detail += is_directory(descriptor) ? ": is a directory" : ": empty file";
    } else {
        std::uint64_t number = place.line_number;
        if (place.by_offset) {
            std::uint64_t before = 0;
            number = count_line_feeds(descriptor, place.offset, before) ? before + 1 : 0;
        }
        if (number > 0) detail += ":" + std::to_string(number);
        detail += ": ";
        if (place.after_end) detail += "end of file after: ";
        // The recorded length may exceed what is kept in the buffer, so it is capped before line
        // is indexed. Line feed goes before carriage return, so that a CRLF ending is dropped
        // whole.
        std::size_t length = std::min<std::size_t>(place.length, line_buffer_size - 1);
        if (length > 0 && line[length - 1] == '\n') --length;
        if (length > 0 && line[length - 1] == '\r') --length;
        // all_of is also true when no characters are left, so an empty line counts as blank.
        if (std::all_of(line, line + length, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }))
            detail += "(blank line)";
        else
            detail += terminal_safe(line, length);
    }
    if (hint != nullptr) detail += std::string(" (") + hint + ")";
    return detail + "\n";
}

std::string open_failure_detail(const std::string &path, int error_number) {
    return at(path) + ": " + std::strerror(error_number) + "\n";
}
