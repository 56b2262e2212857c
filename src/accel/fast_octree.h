// FastIndex: a flat copy of the octree with pruned, ordered walks that give the plain walks' results.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/primitive.h"
#include "geometry/ray.h"
#include "geometry/vec3.h"

struct Scene;

// One node of the flat tree, as its parent's block holds it. A leaf's items are the range
// [first, first + count) of FastIndex::item_primitive, and the leaves' ranges follow each other
// in the order the plain walk visits them (items of a node, then its children in octant order),
// so an item's position is its rank in that order. An inner node's children are the first
// count lanes of blocks[first].
struct FastNode {
    std::uint32_t first = 0;
    std::uint32_t bits = 0;  // count in the low 30 bits, leaf_bit, safe_bit

    static constexpr std::uint32_t leaf_bit = 1u << 31;
    // Every primitive below the node is regular (see fast_octree.cpp), so its hits lie within
    // the node's bound up to a proven rounding error and distance pruning is exact here.
    static constexpr std::uint32_t safe_bit = 1u << 30;
    static constexpr std::uint32_t count_mask = safe_bit - 1;

    std::uint32_t count() const { return bits & count_mask; }
    bool leaf() const { return (bits & leaf_bit) != 0; }
    bool safe() const { return (bits & safe_bit) != 0; }
};

// The children of one inner node, lane k for child k: their bounding spheres (computed exactly
// as the plain octree computes them) side by side, so that one pass tests them all, and the
// children themselves. Lanes past the count have NaN bounds and no node.
struct ChildBlock {
    static constexpr int lanes = 8;  // one per octant
    double x[lanes];
    double y[lanes];
    double z[lanes];
    double r[lanes];
    std::uint32_t first[lanes];
    std::uint32_t bits[lanes];
    // The child's box, which its bound surrounds, for a tighter test that may only reject:
    // per axis, the box reaches at most r * box_quantum[q] from the centre.
    std::uint8_t extent[3][lanes];

    FastNode node(int k) const { return {first[k], bits[k]}; }
    Vec3 center(int k) const { return {x[k], y[k], z[k]}; }
};

// Fractions of a bound's radius that the box extents are rounded up to: q / 254, and for 255
// no limit at all.
extern const double box_quantum[256];

// A sphere item's geometry, copied so the sphere test runs without a virtual call on data that
// lies next to its neighbours' in the walk's order.
struct FastSphere {
    Vec3 center;
    double radius = 0.0;
};

struct FastIndex {
    // by_octree: the tree of the octree design, walked with its bound tests, ties and shadow
    // grouping (the scene has no unbounded cylinder). Otherwise the tree holds only regular
    // bounded primitives, is walked with conservative bound tests, and the queries answer what
    // the full scan of scene.primitives in array order answers; `always` lists the others.
    bool by_octree = true;
    bool prune = true;  // whether the octree walks bound parameters at all (not for tiny trees)
    bool defer_to_plain = false;  // a tree so small that the plain walks serve it (see index_scene)
    std::vector<ChildBlock> blocks;               // blocks[0] holds the root alone, in lane 0
    std::vector<std::uint32_t> item_primitive;    // per item: its index in scene.primitives
    std::vector<FastSphere> item_sphere;          // per item: its geometry, when it is a sphere
    std::vector<std::uint32_t> always;            // tested on every ray, in array order
    const Primitive *const *primitives = nullptr;  // scene.primitives.data()
    std::uint32_t primitive_count = 0;
    std::uint32_t sphere_prefix = 0;  // primitives below this index are scene.spheres[index]

    FastNode root() const { return blocks[0].node(0); }
};

// Builds the index over scene.primitives. Without an unbounded cylinder the tree is the plain
// octree's tree node for node and item for item (the same bounds, the same octants and the same
// item order), built without recursion and without per-node allocations.
std::unique_ptr<FastIndex> build_fast_index(const Scene &scene);

// Nearest hit: the same hit and distance as octree_closest_hit on the plain tree (by_octree) or
// as the full scan. Sets ray.hit and ray.distance (none and 0 on a miss).
void fast_closest_hit(const FastIndex &index, Ray &ray);

struct FastShadow {
    Vec3 transmission{1.0, 1.0, 1.0};
    bool blocked = false;  // only the full scan's answer sets it: an opaque occluder stopped it
};

// Shadow transmission towards a light at the given distance: bit for bit what
// octree_shadow_transmission (by_octree) or the full scan with its stop at the first opaque
// occluder gives.
FastShadow fast_shadow_transmission(const FastIndex &index, const Ray &ray, double distance);

// The fast index the tracer should use for the scene, or none: when it has none, when it defers
// to the plain walks, or when the scene's primitive list has changed since it was built (a
// caller that edits a read scene gets the plain walks).
const FastIndex *usable_fast_index(const Scene &scene);

// What read_scene calls once the primitive list is complete: builds the plain octree and the
// fast index, as the scene asks for them.
void index_scene(Scene &scene);
