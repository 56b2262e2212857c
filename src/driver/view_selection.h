// ViewSelection: which views of a multi-view run this run renders (--views, --shard,
// --skip-existing), and the parsers of the first two.
#pragma once
#include <vector>

// A run of indices from first to last, both included; last -1 runs to the file's last view.
struct ViewRange {
    int first = 0;
    int last = -1;
};

struct ViewSelection {
    std::vector<ViewRange> ranges;  // empty: every view
    int shard_index = 0;            // of the selected views, those with index % shard_count
    int shard_count = 1;            //   equal to shard_index
    bool skip_existing = false;     // a view whose output file exists is not rendered again
};

// Parses a list such as "0-9,12,30-": comma-separated indices (decimal digits only) and ranges
// "A-B" (A <= B) or "A-" (from A to the end). Indices past any int are kept as the largest int,
// since they lie past the last view of every file. Returns false when the text is malformed.
bool parse_view_list(const char *text, std::vector<ViewRange> &ranges);

// Parses "K/N" with 0 <= K < N (decimal digits only). Returns false when malformed or out of
// range.
bool parse_shard(const char *text, int &shard_index, int &shard_count);

// The indices below view_count that the ranges and the shard select, ascending, each once.
// skip_existing is not applied here: it needs the output names.
std::vector<int> selected_views(const ViewSelection &selection, int view_count);
