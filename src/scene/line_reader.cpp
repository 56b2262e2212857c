#include "scene/line_reader.h"

namespace {
// Like fgets, but defined for every outcome: when nothing can be read, at the end of the file
// or on a read error (a directory, say), the buffer is left exactly as it was.
bool read_physical_line(char *buffer, int size, std::FILE *file) {
    int count = 0;
    while (count < size - 1) {
        const int c = getc_unlocked(file);
        if (c == EOF) break;
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (count == 0) return false;
    buffer[count] = '\0';
    return true;
}
}  // namespace

bool is_comment_line(const char *line) { return line != nullptr && line[0] == '#'; }

bool is_blank_line(const char *line) {
    if (line == nullptr) return false;
    for (const char *c = line; *c != '\0'; ++c) {
        if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return false;
    }
    return true;
}

char *read_content_line(char *buffer, int size, std::FILE *file) {
    while (read_physical_line(buffer, size, file)) {
        if (!is_comment_line(buffer) && !is_blank_line(buffer)) return buffer;
    }
    return nullptr;
}
