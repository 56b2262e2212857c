// Bvh: a four-wide box hierarchy over the fast index's items, the culling stage of its walks.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "accel/build_lists.h"
#include "geometry/ray.h"
#include "geometry/vec3.h"

struct FastIndex;

// Four children side by side, so that one pass tests all their boxes. A child is a leaf (a
// range of item positions) or another node. The boxes hold the unions of the items' bounding
// boxes, rounded outwards to floats; `margin` is 2^-14 times the largest coordinate magnitude of
// the box (rounded up), what a box test adds on each side (see bvh.cpp) on top of the ray's own
// share.
struct alignas(16) BvhNode {
    static constexpr int lanes = 4;
    float lo[3][lanes];
    float hi[3][lanes];
    float margin[lanes];
    std::uint32_t ref[lanes];   // a leaf's first position, or an inner child's node index
    std::uint32_t info[lanes];  // a leaf's item count with leaf_bit; loose_bit; 0: no child

    static constexpr std::uint32_t leaf_bit = 1u << 31;
    // Some item below is not regular: its box bounds nothing, so the child is always entered.
    static constexpr std::uint32_t loose_bit = 1u << 30;
    static constexpr std::uint32_t count_mask = loose_bit - 1;
};

struct Bvh {
    // nodes[0] is the root; a child's node comes after its parent. Filled on threads by the build.
    std::vector<BvhNode, FilledLater<BvhNode>> nodes;
    // What the nearest-hit and shadow answers need of the octree the fast index copies (when it
    // follows the octree design): per item position, the slot (block * 8 + lane) of its octree
    // leaf; per block, the slot of the octree node whose children it holds. Walking up them
    // from an item passes every bound test the plain walk makes before it reaches the item.
    std::vector<std::uint32_t> item_leaf;
    std::vector<std::uint32_t> block_parent;
    // Per block: the largest squared distance from a ray's origin to the centre of a sphere item
    // in one of the block's leaves at which the item's computed hit implies that every bound
    // test above it passes (see bvh.cpp); -1 where the item must walk up.
    std::vector<float> free_reach;
    // The regular items lie within 2^60 of the origin: the packet walks may test boxes in floats
    // (see bvh.cpp).
    bool float_boxes = false;
    // The octree is shallow enough for the shadow product to be replayed with a fixed stack.
    bool replay_shadows = false;
    // Every item's shadow factor lies in [-1, 1] per channel, so every partial product of the
    // shadow walk is finite and one exactly zero factor ends the walk (see bvh.cpp).
    bool unit_factors = false;
    // Moreover no product of nonzero channels of factors, one factor per item at the most, comes
    // near the square root of the smallest double: a walk's product has a zero squared length
    // only when every channel is zero, and it is all zeros as soon as one reached hit's factor
    // is (see bvh.cpp).
    bool zeros_final = false;
};

// Builds the hierarchy over every item of the index (their positions in walk order). Leaves are
// contiguous ranges of positions, so an item's data stays where the index keeps it.
std::unique_ptr<Bvh> build_bvh(const FastIndex &index);

// The same answers as the octree or full-scan walks (see fast_index.h) for rays within the
// limits the culling is proven for. False, with nothing changed, for other rays: the caller
// then walks as before.
bool bvh_closest_hit(const FastIndex &index, Ray &ray);
// The rays, at most bvh_packet_rays of them, that bvh_closest_hit answers, answered together
// (bit for bit), as a mask of those set (bit i for rays[i]); the others are left unchanged, for
// the caller to answer one by one. Rays that all share one origin are walked with the node's
// part of their box tests computed once; otherwise each ray keeps its own origin. Either walk
// takes only rays whose every axis bounds parameters.
constexpr int bvh_packet_rays = 64;
std::uint64_t bvh_closest_hits(const FastIndex &index, Ray *rays, int count);
struct ShadowResult;
// Whether the walks may use AVX2 instructions where the processor has them (the default); both
// kinds give the same answers. Returns the previous setting. For tests of the other kind.
bool bvh_use_avx2(bool wanted);
bool bvh_shadow_transmission(const FastIndex &index, const Ray &ray, double distance, ShadowResult &result);
struct ShadowHint;
// The shadow answer for a renderer: as above, except that where zeros_final holds, the first
// reached hit found whose factor is zero ends the walk with (0, 0, 0), the signs of the plain
// walk's zeros aside. The hint's item, such an occluder from an earlier ray, is tried before any
// walk, and the occluder that ends a walk is kept in it.
bool bvh_shadow_light(const FastIndex &index, const Ray &ray, double distance, ShadowHint &hint, ShadowResult &result);
// The rays, at most bvh_packet_rays of them (ray i towards its light up to distances[i]), that
// the walk answers as bvh_shadow_light answers each, answered together, as a mask of those set
// (bit i for results[i]); the others are left for the caller to answer one by one. The rays may
// start anywhere; they share the hint.
std::uint64_t bvh_shadow_lights(const FastIndex &index, const Ray *rays, const double *distances, int count,
                                ShadowHint &hint, ShadowResult *results);
