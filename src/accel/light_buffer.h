// LightBuffer: per point light, the items a shadow ray towards it may meet, listed per cell of a
// cube of directions around the light, so that such a ray tests only its cell's items.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "accel/build_lists.h"
#include "geometry/vec3.h"

struct FastIndex;

// One face of the cube: the directions whose largest component is along `axis` with the sign of
// the face, at face coordinates (a, b) = (the next axis's component, the one after's) divided by
// the magnitude of the largest, each in [-1, 1], cut into cells x cells squares. Only the
// rectangle of cells that some item is listed in has a table.
// An item listed in a buffer: its position (with dark_bit where its shadow factor is zero in
// every channel), and a float at most the distance from the light of every point of its grown
// box.
struct LightEntry {
    static constexpr std::uint32_t dark_bit = 1u << 31;
    static constexpr std::uint32_t position_mask = dark_bit - 1;
    std::uint32_t position;
    float near;

    std::uint32_t at() const { return position & position_mask; }
    bool dark() const { return (position & dark_bit) != 0; }
};

struct LightFace {
    int c0 = 0, c1 = 0;  // the cells of the table along a: [c0, c1)
    int d0 = 0, d1 = 0;  // along b: [d0, d1)
    // Per cell of the table (row by row along b), its items' range in `entries`: offsets[k] to
    // offsets[k + 1], nearest first.
    std::vector<std::uint32_t> offsets;
    std::vector<LightEntry, FilledLater<LightEntry>> entries;
    // The items every ray whose cell lies on this face tests: those near the light, and those
    // listed in too many of the face's cells to list them per cell, nearest first.
    std::vector<LightEntry> every;
};

struct LightBuffer {
    static constexpr int faces = 6;  // face 2 k + 0: +axis k, 2 k + 1: -axis k
    Vec3 light;
    // Rays whose origin lies farther from the light than this (L1) are not answered here (the
    // items' boxes are grown for origins up to it).
    double reach_limit = 0.0;
    int cells = 0;            // per side of a face
    double half_cells = 0.0;  // cells / 2
    LightFace face[faces];

    std::uint64_t bytes() const;
};

// The most items an index builds light buffers for (FastIndex::prepare_lights).
constexpr std::size_t light_buffer_items = std::size_t{1} << 12;
// The bytes of an index's light buffers from which the lights after them get none (each light
// has its own buffer, and a scene may have any number of lights).
constexpr std::uint64_t light_buffers_bytes = std::uint64_t{128} << 20;

// How a build runs. `cells`, when positive, sets the cells per side of a face instead of the
// build's own choice (for probes and tests); `threads` sets the threads (0: up to one per processor,
// fewer for small scenes); `piece`, when positive, sets the listed items per piece of the passes
// that count and fill the cells' lists (0: the build's choice). The buffers come out the same,
// bit for bit, whatever the threads and pieces.
struct LightBufferBuild {
    int cells = 0;
    unsigned threads = 0;
    std::size_t piece = 0;
};

// The buffer of the light at `light` over the fast index's items, or none where the argument
// behind it does not hold (see light_buffer.cpp): no box hierarchy or shadow replay, factors
// outside [-1, 1], an item that is not regular, or coordinates past its limits.
std::unique_ptr<LightBuffer> build_light_buffer(const FastIndex &index, Vec3 light, int cells = 0);
// The buffers of all the lights, built together on the build's threads: each as
// build_light_buffer builds it.
std::vector<std::unique_ptr<LightBuffer>> build_light_buffers(const FastIndex &index, const std::vector<Vec3> &lights,
                                                              const LightBufferBuild &how = {});

// A face coordinate's cell: floor((a + 1) * half_cells) within [0, cells); the same rounding for
// the build's bounds and the rays' directions, and it never decreases as a grows.
inline int light_cell(double a, double half_cells, int cells) {
    if (!(a > -1.0)) return 0;  // NaN too
    const double u = (a + 1.0) * half_cells;
    if (!(u < static_cast<double>(cells))) return cells - 1;
    return static_cast<int>(u);
}

struct Ray;
struct ShadowResult;
struct ShadowHint;
// The rays (at most 64; ray i up to distances[i]) that the buffer of their light answers, as
// FastIndex::shadow_light answers each, answered one by one through the buffer, as a mask (bit i
// for results[i]); the others are left for the caller. The rays share the hint.
std::uint64_t light_buffer_shadows(const FastIndex &index, const LightBuffer &buffer, const Ray *rays,
                                   const double *distances, int count, ShadowHint &hint, ShadowResult *results);
