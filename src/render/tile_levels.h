// TileLevels and trace_tile: a tile's rays traced level by level, each level's rays asked of the
// index together.
#pragma once
#include <cstdint>
#include <vector>

#include "geometry/ray.h"
#include "geometry/vec3.h"
#include "render/direct_illumination.h"
#include "render/trace.h"

// One thread's record of a tile's rays by depth, made before the thread starts and reused from
// tile to tile. Level 0 holds the tile's own rays; level k + 1 the mirror and transmitted rays
// of level k's hits, in the order of the rays they come from, each ray's mirror ray before its
// transmitted one. A ray whose next level is full, or which lies at the deepest level kept,
// traces its mirror and transmitted rays recursively (trace) when the colours are combined.
struct TileLevels {
    static constexpr int deepest = 4;  // levels 0 to deepest are kept
    // Where a ray's mirror or transmitted colour comes from, besides a place in the next level.
    static constexpr std::int32_t recursive = -1;  // traced recursively
    static constexpr std::int32_t internal = -2;   // total internal reflection: black
    struct Level {
        std::vector<Ray> rays;
        std::vector<SurfacePoint> points;  // of the rays with a hit
        std::vector<Vec3> colours;         // direct light, then the ray's whole colour
        std::vector<std::int32_t> mirror;       // per ray with a hit below the depth limit
        std::vector<std::int32_t> transmitted;  // likewise
        int capacity = 0;
        int count = 0;
    };
    Level levels[deepest + 1];
};

// Sizes every level: level 0 for LitTile::max_points rays, each deeper one for twice as many as
// the one above it, but at most `capacity` (and at least one); levels deeper than max_bounces,
// which rays from level 0 at depth 0 never reach, hold none.
void make_tile_levels(TileLevels &levels, int capacity, int max_bounces);

// Traces the levels[0].count rays of level 0 (at most its capacity; origins and directions set,
// each of depth 0 or of one depth shared by all), leaving in levels[0].colours the colour each
// gets from trace, bit for bit, and counting the same rays on the context. `lit` holds one entry
// per light of the scene (at most LitTile::max_lights): every level's hits are lit through it, at
// most LitTile::max_points at a time.
void trace_tile(TraceContext &context, TileLevels &levels, LitTile &lit);
