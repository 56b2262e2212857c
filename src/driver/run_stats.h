// RunStats: what a run cost, gathered as it goes, and the block that --stats prints of it.
#pragma once
#include <chrono>
#include <string>

#include "accel/ray_index.h"
#include "render/render.h"

struct RunStats {
    int views = 0;                // images rendered: 1 in the single-image run
    double read_seconds = 0.0;    // the scene file, and the view file in the multi-view run
    double index_seconds = 0.0;   // building the index
    double render_seconds = 0.0;  // every image's render, added up
    // Opening, encoding, writing and renaming every image file; the rows written while their
    // image renders count in both.
    double write_seconds = 0.0;
    RayCounts rays;               // every image's rays, added up
};

// Seconds on the steady clock since start.
double seconds_since(std::chrono::steady_clock::time_point start);

// The process's largest resident size so far, in KiB (getrusage's ru_maxrss).
long peak_memory_kib();

// The block, one figure a line: times, rays by kind with their rate over the render time, the
// index's size and depth, and the peak memory.
std::string stats_text(const RunStats &stats, const IndexSize &index_size, int index_depth, long peak_kib);
