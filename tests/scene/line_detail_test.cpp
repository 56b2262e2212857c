// A line of a file made safe to show on a terminal: escapes, and cutting to a width.
#include "scene/line_detail.h"

#include <gtest/gtest.h>

#include <string>

TEST(TerminalSafe, EscapesWhatATerminalWouldActOn) {
    struct Row {
        const char *name;
        // A std::string carries its own length, so the row with a zero byte is passed whole; its
        // literal needs the explicit count of 4.
        std::string text;
        std::size_t width;
        std::string shown;
    };
    // The width counts escaped columns, dots included: 81 letters become 77 plus "...". After 76
    // letters, "\x1b" would need four columns where one is left, so it is dropped whole. At width
    // 2 the three dots still appear, exceeding the width.
    const Row rows[] = {
        {"plain text", "  RADIUS 1.0", 80, "  RADIUS 1.0"},
        {"tab, carriage return, backslash", "A\tB\r\\", 80, "A\\tB\\r\\\\"},
        {"escape sequence and bell", "\x1b[2J\x07", 80, "\\x1b[2J\\x07"},
        {"a zero byte and the byte after tilde", std::string("a\0b\x7f", 4), 80, "a\\x00b\\x7f"},
        {"bytes above 0x7f", "caf\xc3\xa9", 80, "caf\\xc3\\xa9"},
        {"exactly the width", std::string(80, 'a'), 80, std::string(80, 'a')},
        {"one column more", std::string(81, 'a'), 80, std::string(77, 'a') + "..."},
        {"an escape is never cut", std::string(76, 'a') + "\x1b" + "zzzz", 80, std::string(76, 'a') + "..."},
        {"a narrow width", "abcdef", 2, "..."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(terminal_safe(row.text.data(), row.text.size(), row.width), row.shown);
    }
}
