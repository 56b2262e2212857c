// The nearest-hit walks of the fast index: the plain walk's answer, found in order of the
// children's lower bounds, which ties broken by rank make independent of the visiting order.
#include <cstdint>

#include "accel/fast_bounds.h"
#include "accel/fast_index.h"
#include "accel/full_scan.h"

using namespace fast_bounds;

namespace {
// Finds the nearest primitive hit by one ray or by an array of rays. closest_hit tries the bvh
// first and is done if that call returns true; otherwise a NearestWalk recurses from the root and
// passes computed hits to offer. The walk's fields hold the best hit so far, and as best_t
// shrinks, visit can drop more children.
struct Candidate {
    double lower;
    FastNode node;
};

struct NearestWalk {
    const FastIndex &index;
    const RayFrame &f;
    double best_t = infinity;
    // A position in walk order for the octree, a primitive index otherwise; the two are not mixed
    // within one walk.
    std::uint32_t best_rank = 0;
    std::uint32_t best_primitive = 0;
    bool found = false;

    // Replaces the hit on a smaller parameter, or an equal one that comes first in the order
    // being reproduced.
    void offer(double t, std::uint32_t rank, std::uint32_t primitive) {
        // A miss (0) or NaN fails t > 0. The found test lets a first hit at infinity in, which
        // best_t's initial value would refuse. With (2.0, rank 7) held, (2.0, rank 3) replaces it
        // and (2.0, rank 9) does not.
        if (t > 0.0 && (!found || t < best_t || (t == best_t && rank < best_rank))) {
            found = true;
            best_t = t;
            best_rank = rank;
            best_primitive = primitive;
        }
    }

    // The plain walk's order without bounds, for rays or trees where pruning does not apply.
    void visit_in_order(FastNode node) {
        const std::uint32_t count = node.count();
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                offer(item_hit(index, position, f), position, index.item_primitive[position]);
            }
            return;
        }
        const ChildBlock &block = index.blocks[node.first];
        for (std::uint32_t k = 0; k < count; ++k) {
            if (sphere_hit(block.center(k), block.r[k], f) > 0.0) visit_in_order(block.node(k));
        }
    }

    static void insert(Candidate *candidates, int &n, double lower, FastNode node) {
        int j = n++;
        // The strict comparison keeps children with equal bounds in lane order.
        while (j > 0 && candidates[j - 1].lower > lower) {
            candidates[j] = candidates[j - 1];
            --j;
        }
        candidates[j] = {lower, node};
    }

    void visit(FastNode node) {
        const std::uint32_t count = node.count();
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                const std::uint32_t p = index.item_primitive[position];
                offer(item_hit(index, position, f), index.by_octree ? position : p, p);
            }
            return;
        }
        const ChildBlock &block = index.blocks[node.first];
        Candidate candidates[ChildBlock::lanes];
        int n = 0;
        if (index.by_octree) {
            double lowers[ChildBlock::lanes];
            // Clearing the lowest set bit steps through the lanes: a mask of 0b1010 gives lane 1,
            // then lane 3.
            for (unsigned entered = entered_lanes(block, count, f, best_t, true, lowers); entered != 0;
                 entered &= entered - 1) {
                const int k = __builtin_ctz(entered);
                insert(candidates, n, lowers[k], block.node(k));
            }
        } else {
            for (std::uint32_t k = 0; k < count; ++k) {
                // A child that cannot be bounded sorts first and never exceeds best_t, so it is
                // always visited.
                double lower = -infinity;
                if (f.prune && (block.bits[k] & FastNode::safe_bit) != 0) {
                    // A bound equal to best_t must stay: the child may hold a tie of smaller rank.
                    if (!reach(block.center(k), block.r[k], f, lower) || lower > best_t) continue;
                }
                insert(candidates, n, lower, block.node(k));
            }
        }
        for (int j = 0; j < n; ++j) {
            // Tested again because earlier siblings may have lowered best_t: with bounds 1, 3 and
            // 6, a hit at 2.5 under the first ends the loop.
            if (candidates[j].lower > best_t) break;  // sorted: the rest lie farther still
            visit(candidates[j].node);
        }
    }
};
}  // namespace

void FastIndex::closest_hit(Ray &ray) const {
    if (bvh && bvh_closest_hit(*this, ray)) return;
    const FastIndex &index = *this;
    ray.hit = nullptr;
    ray.distance = 0.0;
    const RayFrame f(ray, index.prune || !index.by_octree);
    NearestWalk walk{index, f};
    if (index.by_octree) {
        // The root's own bound is never tested.
        if (f.prune) walk.visit(index.root());
        else walk.visit_in_order(index.root());
    } else {
        if (!f.prune) {
            scan_closest_hit(primitives.data(), primitives.size(), ray);
            return;
        }
        // These use the primitive index as rank, as the non-octree leaves do, so ties between both
        // groups resolve consistently.
        for (std::uint32_t p : index.always) walk.offer(index.primitives[p]->intersect(ray), p, p);
        double lower;
        if (reach(index.blocks[0].center(0), index.blocks[0].r[0], f, lower)) walk.visit(index.root());
    }
    if (walk.found) {
        ray.hit = index.primitives[walk.best_primitive];
        ray.distance = walk.best_t;
    }
}

void FastIndex::closest_hits(Ray *rays, int count) const {
    for (int from = 0; from < count; from += bvh_packet_rays) {
        const int n = count - from < bvh_packet_rays ? count - from : bvh_packet_rays;
        const std::uint64_t done = bvh ? bvh_closest_hits(*this, rays + from, n) : 0;
        for (int i = 0; i < n; ++i) {
            // Bit i set means ray i is finished; with done = 0b101 and n = 3, only ray 1 is traced
            // here. Without a bvh, done is 0 and each ray is.
            if (((done >> i) & 1u) == 0) closest_hit(rays[from + i]);
        }
    }
}

bool FastIndex::closest_hits_together() const { return bvh != nullptr; }
