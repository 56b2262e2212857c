// line_detail: the line that says where a reader stopped, shown under its message.
#pragma once
#include <cstddef>
#include <string>

#include "scene/line_reader.h"

// Columns of a line's text that the detail shows at most; a longer one is cut, ending "...".
constexpr std::size_t detail_width = 80;

// Bytes made safe to show on a terminal, in at most width columns: printable ASCII stays as it
// is, a backslash doubles, tab, carriage return and line feed become \t \r \n, every other byte
// (control characters, escape, anything above 0x7e) becomes \xHH, so no file can move the
// cursor or change the terminal. A text longer than width is cut before an escape, never in one.
std::string terminal_safe(const char *text, std::size_t length, std::size_t width = detail_width);

// "  at PATH:N: TEXT\n" for the line a reader holds when it fails: N counted from 1, TEXT the
// line without its line end. When the file had ended and the line is its last one being tested
// again: "  at PATH:N: end of file after: TEXT"; an empty file or a directory: "  at PATH: empty
// file", "  at PATH: is a directory". descriptor is the file again (or -1): line feeds are
// counted by reading it up to the line, here only, so reading costs nothing for it. hint, when
// given, follows in brackets.
std::string line_detail(const std::string &path, int descriptor, const LinePlace &place, const char *line,
                        const char *hint = nullptr);

// "  at PATH: REASON\n" for a file that cannot be opened, from the error number.
std::string open_failure_detail(const std::string &path, int error_number);
