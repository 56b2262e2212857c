// --views and --shard: what the parsers accept, and which indices a selection renders.
#include "driver/view_selection.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {
std::vector<int> select(const char *list, const char *shard, int view_count) {
    ViewSelection selection;
    if (list != nullptr) {
        EXPECT_TRUE(parse_view_list(list, selection.ranges)) << list;
    }
    if (shard != nullptr) {
        EXPECT_TRUE(parse_shard(shard, selection.shard_index, selection.shard_count)) << shard;
    }
    return selected_views(selection, view_count);
}
}  // namespace

TEST(ViewList, SelectsTheListedIndicesOnce) {
    struct Row {
        const char *list;
        int view_count;
        std::vector<int> expected;
    };
    const Row rows[] = {
        {"0-9,12,30-", 33, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 30, 31, 32}},
        {"3", 5, {3}},
        {"0", 1, {0}},
        {"4-", 6, {4, 5}},
        {"0-", 3, {0, 1, 2}},
        {"2-2", 5, {2}},
        // Given out of order or overlapping: still each once, in file order.
        {"7,1-3,2", 10, {1, 2, 3, 7}},
        {"0-5,3-8", 10, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        // Past the file's last view: ignored.
        {"3-100,250", 5, {3, 4}},
        {"5-", 5, {}},
        {"99999999999999999999", 5, {}},
        {"1-99999999999999999999", 4, {1, 2, 3}},
        {"007", 10, {7}},
        {"1", 0, {}},
        {"1", -4, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.list) + " of " + std::to_string(row.view_count));
        EXPECT_EQ(select(row.list, nullptr, row.view_count), row.expected);
    }
}

TEST(ViewList, RejectsMalformedLists) {
    for (const char *list : {"", ",", "1,", ",1", "1,,2", "-", "-3", "3-1", "1-2-3", "a", "1a", " 1",
                             "1 ", "1, 2", "+1", "1.5", "1--", "0x10", "1;2", "10-9"}) {
        SCOPED_TRACE(std::string("\"") + list + "\"");
        std::vector<ViewRange> ranges{{4, 4}};
        EXPECT_FALSE(parse_view_list(list, ranges));
        ASSERT_EQ(ranges.size(), 1u);  // left as it was
        EXPECT_EQ(ranges[0].first, 4);
    }
}

TEST(Shard, SelectsIndicesWithTheShardsRemainder) {
    struct Row {
        const char *list;  // nullptr: every view
        const char *shard;
        int view_count;
        std::vector<int> expected;
    };
    const Row rows[] = {
        {nullptr, "0/4", 10, {0, 4, 8}},
        {nullptr, "3/4", 10, {3, 7}},
        {nullptr, "0/1", 3, {0, 1, 2}},
        // The remainder of the view's own index, not of its place in the list.
        {"1-", "0/2", 6, {2, 4}},
        {"1,2,5,9", "1/4", 10, {1, 5, 9}},
        // A shard that selects nothing.
        {nullptr, "5/8", 4, {}},
        {"0-3", "2/3", 0, {}},
        {nullptr, "2147483646/2147483647", 3, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.shard) + " of " + std::to_string(row.view_count));
        EXPECT_EQ(select(row.list, row.shard, row.view_count), row.expected);
    }
    // The shards of one run together render every selected view exactly once.
    std::vector<int> seen(23, 0);
    for (int k = 0; k < 4; ++k)
        for (const int i : select("0-", (std::to_string(k) + "/4").c_str(), 23)) ++seen[i];
    EXPECT_EQ(seen, std::vector<int>(23, 1));
}

TEST(Shard, RejectsMalformedOrOutOfRange) {
    for (const char *shard : {"", "/", "1", "1/", "/4", "4/4", "5/4", "0/0", "-1/4", "1/-4", "1/4/2",
                              "1 /4", "1/ 4", "a/4", "1/4x", "0/2147483648", "+1/4", "1.0/4"}) {
        SCOPED_TRACE(std::string("\"") + shard + "\"");
        int index = 7;
        int count = 9;
        EXPECT_FALSE(parse_shard(shard, index, count));
        EXPECT_EQ(index, 7);
        EXPECT_EQ(count, 9);
    }
}
