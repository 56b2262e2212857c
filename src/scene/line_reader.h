// read_content_line: the line reader shared by the scene and view file readers.
#pragma once
#include <cstdio>

// Every call in the program reads into a buffer of this size: at most 255 characters at a time,
// so a longer line is read as several.
constexpr int line_buffer_size = 256;

bool is_comment_line(const char *line);  // "#" in the very first column
bool is_blank_line(const char *line);    // only spaces, tabs, line feeds and carriage returns

// Reads physical lines, skipping comment and blank lines, and returns the buffer holding the
// next content line. At the end of the file returns nullptr and leaves the buffer as the last
// read left it, so a caller that ignores the result tests every further item against the
// file's last physical line.
char *read_content_line(char *buffer, int size, std::FILE *file);
