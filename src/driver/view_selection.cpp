#include "driver/view_selection.h"

#include <climits>

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at text; a number past INT_MAX is kept as INT_MAX. Returns false when
// no digit stands there.
bool read_number(const char *&text, long long limit, long long &value) {
    if (!is_digit(*text)) return false;
    value = 0;
    for (; is_digit(*text); ++text) {
        value = value * 10 + (*text - '0');
        if (value > limit) value = limit + 1;  // kept just past the limit, so it cannot overflow
    }
    return true;
}

bool in_ranges(const std::vector<ViewRange> &ranges, int index) {
    if (ranges.empty()) return true;
    for (const ViewRange &range : ranges)
        if (index >= range.first && (range.last < 0 || index <= range.last)) return true;
    return false;
}
}  // namespace

bool parse_view_list(const char *text, std::vector<ViewRange> &ranges) {
    std::vector<ViewRange> parsed;
    const char *at = text;
    for (;;) {
        long long first = 0;
        if (!read_number(at, INT_MAX, first)) return false;
        ViewRange range;
        range.first = static_cast<int>(first > INT_MAX ? INT_MAX : first);
        range.last = range.first;
        if (*at == '-') {
            ++at;
            long long last = 0;
            if (read_number(at, INT_MAX, last)) {
                if (last < first) return false;
                range.last = static_cast<int>(last > INT_MAX ? INT_MAX : last);
            } else {
                range.last = -1;
            }
        }
        parsed.push_back(range);
        if (*at == '\0') break;
        if (*at != ',') return false;
        ++at;
    }
    ranges = parsed;
    return true;
}

bool parse_shard(const char *text, int &shard_index, int &shard_count) {
    const char *at = text;
    long long index = 0;
    long long count = 0;
    if (!read_number(at, INT_MAX, index) || *at != '/') return false;
    ++at;
    if (!read_number(at, INT_MAX, count) || *at != '\0') return false;
    if (count > INT_MAX || count < 1 || index >= count) return false;
    shard_index = static_cast<int>(index);
    shard_count = static_cast<int>(count);
    return true;
}

std::vector<int> selected_views(const ViewSelection &selection, int view_count) {
    std::vector<int> indices;
    const int count = selection.shard_count > 0 ? selection.shard_count : 1;
    // Start at the shard's first index and step by the shard count: the ranges are tested only
    // for indices of this shard.
    for (long long i = selection.shard_index; i < view_count; i += count)
        if (in_ranges(selection.ranges, static_cast<int>(i))) indices.push_back(static_cast<int>(i));
    return indices;
}
