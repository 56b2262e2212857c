// FastIndex: a flat copy of the octree with pruned, ordered walks that give the plain walks' results.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "accel/build_lists.h"
#include "accel/ray_index.h"
#include "geometry/cylinder.h"
#include "accel/bvh.h"
#include "accel/light_buffer.h"
#include "geometry/primitive.h"
#include "geometry/ray.h"
#include "geometry/sphere.h"
#include "geometry/vec3.h"

// One node of the flat tree, as its parent's block holds it. A leaf's items are the range
// [first, first + count) of FastIndex::item_primitive, and the leaves' ranges follow each other
// in the order the plain walk visits them (items of a node, then its children in octant order),
// so an item's position is its rank in that order. An inner node's children are the first
// count lanes of blocks[first].
struct FastNode {
    std::uint32_t first = 0;
    std::uint32_t bits = 0;  // count in the low 30 bits, leaf_bit, safe_bit

    static constexpr std::uint32_t leaf_bit = 1u << 31;
    // Every primitive below the node is regular (see fast_bounds.h), so its hits lie within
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

// Every sphere, then every cylinder, by index. An index over a tree of the octree design reaches
// the spheres through the scene's own array and keeps pointers for the cylinders alone (eight
// bytes a sphere less); the others keep a pointer for each primitive, which data() hands to the
// scans.
struct PrimitiveTable {
    const Sphere *spheres = nullptr;
    std::size_t pointers_from = 0;             // entries below this are spheres[p]
    std::vector<const Primitive *> pointers;   // the entries from pointers_from on

    const Primitive *operator[](std::size_t p) const {
        return p < pointers_from ? spheres + p : pointers[p - pointers_from];
    }
    std::size_t size() const { return pointers_from + pointers.size(); }
    // Every entry in order; only where every entry is a pointer (pointers_from == 0).
    const Primitive *const *data() const { return pointers.data(); }
};

struct FastIndex final : RayIndex {
    // by_octree: the tree of the octree design, walked with its bound tests, ties and shadow
    // grouping (no cylinder is unbounded). Otherwise the tree holds only regular bounded
    // primitives, is walked with conservative bound tests, and the queries answer what the full
    // scan of `primitives` in array order answers; `always` lists the others.
    bool by_octree = true;
    bool prune = true;  // whether the octree walks bound parameters at all (not for tiny trees)
    // The two large lists are filled on threads by the build (see build_lists.h).
    std::vector<ChildBlock, FilledLater<ChildBlock>> blocks;  // blocks[0] holds the root alone, in lane 0
    std::vector<std::uint32_t> item_primitive;    // per item: its index in primitives
    std::vector<FastSphere, FilledLater<FastSphere>> item_sphere;  // per item: its geometry, when it is a sphere
    std::vector<std::uint32_t> always;            // tested on every ray, in array order
    PrimitiveTable primitives;                    // every sphere, then every cylinder
    std::uint32_t sphere_prefix = 0;  // primitives below this index are spheres
    // The box hierarchy that picks which items the walks test (none for trees too small to
    // prune); the tree above stays what the answers are defined by.
    std::unique_ptr<Bvh> bvh;
    int height = 0;  // levels of nodes on the longest path down, found by the build
    // Per light of prepare_lights: its buffer, or none where the box walks answer its rays.
    std::vector<std::unique_ptr<LightBuffer>> light_buffers;

    FastNode root() const { return blocks[0].node(0); }

    // The same hit and distance as octree_closest_hit on the plain tree (by_octree) or as the
    // full scan.
    void closest_hit(Ray &ray) const override;
    // Up to 64 rays at a time go through the box hierarchy together, those sharing one origin
    // with the node's part of the box test computed once for them.
    void closest_hits(Ray *rays, int count) const override;
    // Where there is a box hierarchy.
    bool closest_hits_together() const override;
    // Bit for bit what octree_shadow_transmission (by_octree) or the full scan with its stop at
    // the first opaque occluder gives.
    ShadowResult shadow_transmission(const Ray &ray, double distance) const override;
    // The same, or a product of zeros found sooner (see bvh.h).
    ShadowResult shadow_light(const Ray &ray, double distance, ShadowHint &hint) const override;
    // Up to 64 rays at a time go through the box hierarchy together.
    void shadow_lights(const Ray *rays, const double *distances, int count, ShadowHint &hint,
                       ShadowResult *results) const override;
    // Where the box hierarchy's packet walk answers: octree scenes whose factors all lie in
    // [-1, 1] and whose tree its shadow replay follows.
    bool shadow_lights_together() const override;
    // A light buffer per light, where the scene allows one (see light_buffer.h).
    void prepare_lights(const std::vector<Vec3> &positions) override;
    // Through the light's buffer where it answers, otherwise as shadow_light and shadow_lights.
    ShadowResult light_shadow(std::size_t light, const Ray &ray, double distance, ShadowHint &hint) const override;
    void light_shadows(std::size_t light, const Ray *rays, const double *distances, int count, ShadowHint &hint,
                       ShadowResult *results) const override;
    // Levels of nodes on the longest path down: the walks recurse once per level, like the
    // plain ones.
    int depth() const override;
    IndexSize size() const override;
};

// Below this many primitives a tree without unbounded cylinders is so shallow that the plain
// walks measured a little faster than the flat ones: the fast build hands it to them.
constexpr std::size_t fast_index_from = 64;

// Builds the index over every sphere, then every cylinder. Without an unbounded cylinder the
// tree is the plain octree's tree node for node and item for item (the same bounds, the same
// octants and the same item order), built without recursion and without per-node allocations.
std::unique_ptr<FastIndex> build_fast_index(const std::vector<Sphere> &spheres,
                                            const std::vector<Cylinder> &cylinders);
