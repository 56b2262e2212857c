// The line reader: which lines are skipped, and that its physical reads match fgets exactly.
#include "scene/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {
// The plain formulation: fgets, then skip comment and blank lines.
char *reference_content_line(char *buffer, int size, std::FILE *file) {
    while (std::fgets(buffer, size, file) != nullptr) {
        if (!is_comment_line(buffer) && !is_blank_line(buffer)) return buffer;
    }
    return nullptr;
}

std::FILE *open_text(std::string &text) {
    return fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
}
}  // namespace

TEST(LineReader, CommentAndBlankLines) {
    struct Row {
        const char *line;
        bool comment;
        bool blank;
    };
    const Row rows[] = {
        {"# note\n", true, false},     {"#", true, false},          {" # note\n", false, false},
        {"\n", false, true},           {" \t\r\n", false, true},    {"", false, true},
        {"  x \n", false, false},      {"\v\n", false, false},      {"\f", false, false},
        {"RESOLUTION: 1 1\n", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.line)));
        EXPECT_EQ(is_comment_line(row.line), row.comment);
        EXPECT_EQ(is_blank_line(row.line), row.blank);
    }
    EXPECT_FALSE(is_comment_line(nullptr));
    EXPECT_FALSE(is_blank_line(nullptr));
}

TEST(LineReader, EndOfFileKeepsTheLastPhysicalLine) {
    std::string text = "A\r\n\n# last";
    std::FILE *file = open_text(text);
    ASSERT_NE(file, nullptr);
    LineReader reader(file);
    char buffer[line_buffer_size] = "untouched";
    EXPECT_EQ(reader.read_content_line(buffer, line_buffer_size), buffer);
    EXPECT_STREQ(buffer, "A\r\n");
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(reader.read_content_line(buffer, line_buffer_size), nullptr);
        EXPECT_STREQ(buffer, "# last");  // the skipped comment, never overwritten again
    }
    std::fclose(file);
}

// Seeded random files of characters that matter to the reader (line feeds, carriage returns,
// blanks, "#", zero bytes), with short lines and lines far beyond 255 characters, read with
// small and real buffer sizes, the file taken in blocks of several sizes (lines then span
// blocks): every call returns the same and leaves every byte of the buffer the same as the
// fgets formulation, also after the end.
TEST(LineReader, SameAsFgetsOnRandomFiles) {
    std::mt19937 random(20261222);
    const char others[] = {'\r', ' ', '\t', '#', 'a', 'b', '\0', '\v'};
    std::uniform_int_distribution<int> pick(0, sizeof others - 1);
    std::uniform_int_distribution<int> length(0, 1200);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double line_feed_chances[] = {0.3, 0.05, 0.003, 0.0};
    for (int file_index = 0; file_index < 400; ++file_index) {
        const double line_feed = line_feed_chances[file_index % 4];
        std::string text;
        for (int n = length(random); n > 0; --n) text += unit(random) < line_feed ? '\n' : others[pick(random)];
        for (int size : {2, 3, 17, line_buffer_size}) {
          for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{300}, LineReader::default_block}) {
            SCOPED_TRACE("file " + std::to_string(file_index) + ", buffer " + std::to_string(size) + ", block " +
                         std::to_string(block));
            std::string copy_a = text;
            std::string copy_b = text;
            std::FILE *a = open_text(copy_a);
            std::FILE *b = open_text(copy_b);
            ASSERT_TRUE(a != nullptr && b != nullptr);
            LineReader reader(a, block);
            std::vector<char> ours(static_cast<std::size_t>(size), 'Z');
            std::vector<char> theirs(static_cast<std::size_t>(size), 'Z');
            bool ended = false;
            for (int extra = 0; extra < 3;) {
                const bool got_ours = reader.read_content_line(ours.data(), size) != nullptr;
                const bool got_theirs = reference_content_line(theirs.data(), size, b) != nullptr;
                ASSERT_EQ(got_ours, got_theirs);
                ASSERT_EQ(ours, theirs);
                ended = ended || !got_ours;
                if (ended) ++extra;
            }
            std::fclose(a);
            std::fclose(b);
          }
        }
    }
}

// Read through the descriptor from any offset, or moved there with seek, the reader gives the
// lines fgets gives from that offset, and position() is where fgets's stream stands after each.
TEST(LineReader, FromAnyOffsetAsFgets) {
    const test_support::TempDir dir;
    std::mt19937 random(1222);
    const char others[] = {'\r', ' ', '#', 'a', '\0'};
    std::uniform_int_distribution<int> pick(0, sizeof others - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int file_index = 0; file_index < 40; ++file_index) {
        std::string text;
        for (int n = 0; n < 3000; ++n) text += unit(random) < (file_index % 2 ? 0.1 : 0.002) ? '\n' : others[pick(random)];
        const std::string path = dir / "lines.txt";
        test_support::write_file(path, text);
        const int descriptor = open(path.c_str(), O_RDONLY);
        std::FILE *theirs = std::fopen(path.c_str(), "r");
        std::FILE *ours_stream = std::fopen(path.c_str(), "r");
        ASSERT_TRUE(descriptor >= 0 && theirs != nullptr && ours_stream != nullptr);
        LineReader moved(ours_stream, 300);
        char skipped[line_buffer_size];
        for (int line = 0; line < 5; ++line) moved.read_physical_line(skipped, line_buffer_size);
        for (std::size_t block : {std::size_t{7}, std::size_t{300}, LineReader::default_block}) {
            const std::uint64_t offset = std::uniform_int_distribution<std::uint64_t>(0, text.size())(random);
            SCOPED_TRACE("file " + std::to_string(file_index) + ", offset " + std::to_string(offset));
            LineReader from_descriptor(descriptor, offset, block);
            moved.seek(offset);
            ASSERT_EQ(std::fseek(theirs, static_cast<long>(offset), SEEK_SET), 0);
            EXPECT_EQ(from_descriptor.position(), offset);
            for (bool more = true; more;) {
                char a[line_buffer_size] = {}, b[line_buffer_size] = {}, c[line_buffer_size] = {};
                more = std::fgets(a, line_buffer_size, theirs) != nullptr;
                ASSERT_EQ(from_descriptor.read_physical_line(b, line_buffer_size), more);
                ASSERT_EQ(moved.read_physical_line(c, line_buffer_size), more);
                ASSERT_EQ(std::memcmp(a, b, sizeof a), 0);
                ASSERT_EQ(std::memcmp(a, c, sizeof a), 0);
                const std::uint64_t where = static_cast<std::uint64_t>(std::ftell(theirs));
                ASSERT_EQ(from_descriptor.position(), where);
                ASSERT_EQ(moved.position(), where);
            }
        }
        std::fclose(ours_stream);
        std::fclose(theirs);
        close(descriptor);
    }
}
