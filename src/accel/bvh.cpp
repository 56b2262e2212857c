#include "accel/bvh.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include <immintrin.h>

// The four-lane vectors below are passed between inline functions only, never across a library
// boundary, so the note that their calling convention differs without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "accel/build_threads.h"
#include "accel/fast_index.h"
#include "accel/light_buffer.h"
#include "accel/ray_index.h"
#include "geometry/primitive.h"
#include "geometry/sphere.h"

// Why the answers do not depend on this hierarchy
// -----------------------------------------------
// The hierarchy only decides which items get their exact test. Every item tested is tested
// exactly as the plain walks test it, and what is kept of the results is decided by rules of
// the items alone:
//
// 1. Nearest hit, octree scenes. The plain walk keeps the smallest (t, rank) pair, t > 0, over
//    the items it reaches, rank being the item's position in its visiting order. An item is
//    reached when the bound test of every node above it, root excepted, passes. So an item's
//    hit is offered only after walking up its octree leaf's ancestors and repeating their bound
//    tests exactly (item_leaf, block_parent), and only when it would improve the pair, which
//    keeps those walks rare. Scenes with an unbounded cylinder rank by array index and reach
//    everything; the items that are not regular are tested on every ray, as before.
// 2. Shadows, octree scenes. The plain walk's product multiplies a leaf's factors in item
//    order and each entered child's product in child order, returning once the squared length
//    is exactly zero. Entered children without a reached hit in (0, distance) give (1, 1, 1),
//    and multiplying by it changes nothing (NaN and -0 included), so the product is replayed
//    from the reached hits alone, sorted by position, with each node's grouping and early
//    return (replay_product). When every factor of the scene lies in [-1, 1] per channel, every
//    partial product is finite, so the first reached hit in position order whose factor is
//    exactly zero makes its leaf's product zero, and each enclosing node's too: the plain walk
//    returns there, and the walk below stops there, taking children in lane order (position
//    order). More hits than the list holds, or a tree too deep for its fixed stack, go to the
//    exact walk. With an unbounded cylinder the answer is the product in array order up to the
//    first opaque occluder, as before.
//    For the renderer the signs of a product's zeros do not matter when every channel is zero.
//    Say every nonzero channel of every item's factor is at least 2^e_i in magnitude and the
//    sum of -e_i over the items is at most 500, per channel (zeros_final). Then every product
//    of such channels, one per item at the most, is at least 2^-500 exactly, and more than
//    2^-501 as computed, with well under 2^32 roundings of 2^-53 each; its square is a normal
//    double. So a partial product of the walk has a zero squared length only when each of its
//    channels is zero, and a finite product times a factor of zeros is all zeros. The plain
//    walk therefore returns all zeros whenever any reached hit in (0, distance) has a factor of
//    zeros: either it stops earlier, at a product of zeros, or it meets that hit, whose leaf's
//    product and each enclosing node's become zeros. Such a hit, met in any order, answers the
//    query; one from an earlier ray towards the same light is tried before walking.
// 3. Culling. A child is skipped only when no item below it can have a computed hit that
//    matters: t in [0, best t] for the nearest hit, in [0, distance] for shadows. For a regular
//    item (fast_bounds.h) and a ray within the limits, the exact point O + D t of a computed
//    hit t > 0 lies within the item's box grown by 2^-22 (|O - M| + r) plus a few ulps of the
//    coordinates, M and r its centre and radius. With B the largest coordinate magnitude of a
//    box holding the item, |O - M| + r <= 4 (|O|max + B), so the box grown by
//    e = 2^-14 (B + |O|max) holds the point with a factor 64 to spare. Each slab bound is then
//    computed as ((plane -+ 2e) - O) * (1 / D): the sum, the difference, the reciprocal and the
//    product each round by at most 2^-53 of their size, which is below 2^-50 (B + |O|max + 2e)
//    / |D| for the whole, far less than the extra e / |D|. So the computed slab interval holds
//    the parameters of all such points. Axes with |D| < 2^-500 give no bound; nothing
//    overflows, as |plane| is at most the largest float, |O| at most 2^250 and 1 / |D| at most
//    2^500. The boxes are kept as floats rounded outwards, which hold the double boxes (B is
//    taken from them, which only widens e); a box past the float range has an infinite side
//    and margin, and its intervals then cover everything, never NaN. Scenes past the float
//    range, or finer than its precision, are left to the octree walks. Boxes over any item
//    that is not regular are not tested at all (loose_bit).
// 4. Reached without walking up. Say a sphere item (centre c, radius r, regular) has a computed
//    hit t > 0 on a ray within the limits (|O|max <= 2^250, a = D.D in [2^-400, 2^400]), and
//    D = |O - c|. The computed root is an exact root for a radius off by at most
//    delta = 2^-23 (D + r) (fast_bounds.h), so the exact point X = O + D t lies within
//    r + delta of c. Take a node above the item, with the centre C and radius R its bound test
//    uses, and its slack s = R - |C - c| - r over the item. With s' = s - delta > 0, X lies
//    within R - s' of C, so the ray's line passes within R - s' of C and the exact discriminant
//    4a (R^2 - dist^2) is at least 4a s' R. With w = O - C, |w| <= D + R, the computed
//    discriminant is off by at most 86 eps a (|w|^2 + R^2) < 2^-46.5 a (|w|^2 + R^2), eps =
//    2^-53 (w, b, c, a each a few roundings, then b*b, 4a*c and their difference). So where
//    s' R >= 2^-40 (D + R)^2 (and s' R >= 2^-400, which keeps every quantity below clear of
//    underflow), the computed discriminant exceeds 3a s' R > 0. Its verdict:
//    - b < -2^-600 passes at once;
//    - b <= 0 otherwise: -b + sqrt(disc) >= sqrt(3a s' R) > 0, and the quotient by 2a, at least
//      2^-401 sqrt(s' R), is positive;
//    - b > 0: the centre lies behind O up to rounding (the exact b > -8.1 eps |w| |D|), and as
//      X at t > 0 lies within R - s' of C, O lies inside the bound by at least s' R / 2 in
//      c = |w|^2 - R^2; the discriminant then exceeds b*b by at least a s' R, which is over
//      4 eps b*b, so the rounded square root exceeds b, -b + sqrt(disc) > 0, and its quotient
//      by 2a is at least 2^-858.
//    So the bound test passes, for every node above the item at once, wherever
//    s >= 2^-22 (D + r) (then s' >= s / 2) and s R / 2 >= 2^-40 (D + R)^2 and s R >= 2^-398:
//    D <= 2^22 s - r and D <= 2^19.5 sqrt(s R) - R. The build takes, per octree block, the
//    smallest such bound over the sphere items of its leaves and every node above them, with
//    the slack rounded down and the bound shrunk by 2^-20 (free_reach); a hit whose computed
//    |O - c|^2 is at most it is reached, and others walk up and repeat the tests. A sphere that
//    holds the item's has no more slack and a radius no smaller, so the build may take one such
//    sphere for all the items of a block in the nodes above it. The radius error delta is
//    relative; where the item's own test meets subnormal values, |X - c| may be off by up to
//    2^-337 more (a >= 2^-400). That is far below s: a slack the build finds positive beyond
//    its margin 2^-48 (R + |C - c| + r), with s R >= 2^-397, is at least 2^-223, so s' stays
//    above 0.49 s and every bound above still holds.
// 5. Box tests in floats. The packet walks may test a ray against a node's boxes in single
//    precision instead (u = 2^-24, the float rounding unit) where the scene's regular items lie
//    within 2^60 of the origin (Bvh::float_boxes; then so do the boxes of every child that is
//    not loose) and the ray has |O|max <= 2^60 and, on every axis, |1 / D| in [2^-40, 2^64]
//    (float_testable). The margin is e = m + o', m the node's float margin and o' the float at
//    or above max(o_margin, 2^-100), o_margin the packet's largest: at least what 3. needs, which
//    holds for any larger e, and at least 2^-100. In floats rounded to nearest: e' = m + o',
//    the sides s' = lo - (e' + e') and hi + (e' + e'), O' and 1 / D' rounded from the doubles,
//    t' = (s' - O') * (1 / D') per side, the limit rounded up (an infinity past the float range),
//    entries and exits taken against 0 and the limit as in the double test. By 3., for each
//    computed hit t in [0, limit] of an item below the child, the exact point X = O + D t lies
//    within the box grown by e / 64 plus a few ulps, so on each axis X lies at least 1.9 e
//    inside the side lo - 2e (resp. hi + 2e), and as t = (X - O) / D exactly, t lies at least
//    1.9 e / |D| (D and 1 / D of that axis) past the side's exact parameter (lo - 2e - O) / D.
//    What the floats change: e' >= e (1 - u), so s' lies at most 4u e + u (B + 2e) < 2^-9 e
//    inside lo - 2e (B <= 2^14 e); O' within u |O| <= 2^-10 e of O; 1 / D' within 1.01u of
//    1 / D relatively, and the difference and the product each round by u of their size, so
//    t' is within 3.1u |s' - O'| / |D| < 2^-7.9 e / |D| of (s' - O') / D, plus 2^-150 where the
//    product falls below the normal floats (a difference of floats that does is exact). In all,
//    less than 0.01 e / |D| + 2^-150, and 2^-150 < 2^-10 e / |D| as e >= 2^-100 and
//    1 / |D| >= 2^-40: each computed entry is at most every such t and each exit at least it,
//    while the limit is at least t. So the float interval holds every parameter the double one
//    must hold. Nothing overflows or turns NaN: |s'| < 2^61 and |O'| <= 2^60, so the difference
//    is below 2^62 and the product below 2^126.1. (The packet's o_margin may come from one of
//    its rays outside these ranges, tested in doubles, and round up to an infinite o': then
//    the sides are infinite, each side's parameter an infinity of the right sign, never NaN, as
//    1 / D' is finite and nonzero, and every such ray enters every child: safe, if useless.)
//    1 / D' is finite and nonzero and keeps the sign of 1 / D, and rounding is monotonic, so
//    the two sides' parameters keep their order:
//    the smaller of the two is the one the sign of 1 / D picks (where they are equal only a
//    zero's sign may differ, which no comparison sees).

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double coordinate_limit = 0x1p250;
constexpr double margin_factor = 0x1p-14;
constexpr double length_floor = 0x1p-500;
constexpr double float_range = 1e37;
constexpr double float_detail = 1e-30;
// The ranges of the float box tests (argument 5. above).
constexpr double float_test_range = 0x1p60;
constexpr double float_test_inv_low = 0x1p-40;
constexpr double float_test_inv_high = 0x1p64;
constexpr double float_test_margin = 0x1p-100;
constexpr int leaf_size = 8;              // items at most in a leaf
constexpr int sah_depth = 40;             // below this depth the ranges are halved instead
constexpr std::uint32_t chunked_from = 65536;  // items from which a range is cut at chunk boundaries
constexpr std::size_t parallel_from = 100000;  // items from which subtrees are built on threads
// Items, and octree blocks, per piece of the passes that threads share.
constexpr std::size_t item_piece = 1 << 16;
constexpr std::size_t block_piece = 1 << 13;
constexpr int stack_capacity = 256;  // 3 entries per level of at most sah_depth + 32 levels
constexpr int hit_capacity = 48;     // shadow hits kept before falling back to the exact walk
constexpr int replay_depth = 64;     // octree levels the shadow replay follows

bool within_limit(double v) { return std::fabs(v) <= coordinate_limit; }  // false for NaN
bool within_limit(Vec3 v) { return within_limit(v.x) && within_limit(v.y) && within_limit(v.z); }
double max_abs(Vec3 v) { return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z))); }

double half_area(const Box &b) {
    const Vec3 d = b.max - b.min;
    return (d.x * d.y + d.y * d.z) + d.z * d.x;
}

// ---------------------------------------------------------------------------------------------
// Building

// A float at most v (down) or at least v (up); out of the float range, the largest float or an
// infinity on the safe side. The node keeps float boxes that hold the double ones, so the box
// test (in double, from the floats converted exactly) stays conservative.
float float_down(double v) {
    if (!(v > -std::numeric_limits<float>::max())) return v < 0.0 ? -std::numeric_limits<float>::infinity() : static_cast<float>(v);
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}
float float_up(double v) { return -float_down(-v); }  // NaN stays NaN

// The build's own lists, made on helper threads and freed by the calling thread.
using NodeList = std::vector<BvhNode, PageAllocator<BvhNode>>;
using Costs = std::vector<double, PageAllocator<double>>;

struct Builder {
    const FastIndex &index;
    std::vector<unsigned char> loose;  // per position: its box bounds nothing

    explicit Builder(const FastIndex &index_) : index(index_) {
        const std::size_t n = index.item_primitive.size();
        loose.assign(n, index.by_octree ? 1 : 0);
        // An item is regular where its octree leaf is marked safe (every item in it regular);
        // in scenes with an unbounded cylinder every item of the tree is.
        // Leaves own disjoint ranges of positions, so blocks are shared out to threads.
        if (index.by_octree) {
            run_in_pieces(index.blocks.size(), block_piece, [this](std::size_t begin, std::size_t end) {
                for (std::size_t b = begin; b < end; ++b) {
                    const ChildBlock &block = index.blocks[b];
                    for (int lane = 0; lane < ChildBlock::lanes; ++lane) {
                        const FastNode node = block.node(lane);
                        if (node.bits == 0 || !node.leaf() || !node.safe()) continue;
                        for (std::uint32_t k = 0; k < node.count(); ++k) loose[node.first + k] = 0;
                    }
                }
            });
        }
        run_in_pieces(n, item_piece, [this](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const Box box = box_of(static_cast<std::uint32_t>(p));
                if (!within_limit(box.min) || !within_limit(box.max)) loose[p] = 1;
            }
        });
    }

    // The primitive's bounding_box, spheres from the index's compact copy.
    Box box_of(std::uint32_t position) const {
        const std::uint32_t primitive = index.item_primitive[position];
        if (primitive < index.sphere_prefix) {
            const FastSphere &s = index.item_sphere[position];
            const Vec3 extent{s.radius, s.radius, s.radius};
            return {s.center - extent, s.center + extent};
        }
        return index.primitives[primitive]->bounding_box();
    }
    Box range_box(std::uint32_t begin, std::uint32_t end) const {
        Box box = box_of(begin);
        for (std::uint32_t p = begin + 1; p < end; ++p) grow(box, box_of(p));
        return box;
    }
    bool range_loose(std::uint32_t begin, std::uint32_t end) const {
        return std::memchr(loose.data() + begin, 1, end - begin) != nullptr;
    }

    struct Range {
        std::uint32_t begin, end;
        Box box;
    };

    // [begin, end) cut in two where the surface-area heuristic is lowest among the boundaries
    // of the sequence (the items come in the octree's spatial order): every boundary for ranges
    // of up to chunked_from items, those of 1024 equal chunks for longer ones (one pass over the
    // items instead of three); the middle deep down, or when no cost is finite. Both halves come
    // with their boxes.
    // With `on_threads` (the levels above the parts, built before the threads start) the chunks'
    // boxes are found side by side.
    void cut(const Range &range, int depth, Range &left, Range &right, Costs &prefix, bool on_threads) const {
        const std::uint32_t n = range.end - range.begin;
        if (n > chunked_from) {
            chunked_cut(range, depth, left, right, on_threads);
            return;
        }
        std::uint32_t chosen = n / 2;
        if (depth < sah_depth) {
            prefix.resize(n);  // the cost of the left part, per boundary
            Box box = box_of(range.begin);
            for (std::uint32_t i = 1; i < n; ++i) {
                prefix[i] = half_area(box) * i;  // items [begin, begin + i)
                grow(box, box_of(range.begin + i));
            }
            box = box_of(range.end - 1);
            double best = infinity;
            for (std::uint32_t i = n - 1; i >= 1; --i) {
                const double cost = prefix[i] + half_area(box) * (n - i);
                if (cost < best) {
                    best = cost;
                    chosen = i;
                }
                grow(box, box_of(range.begin + i - 1));
            }
        }
        left = {range.begin, range.begin + chosen, range_box(range.begin, range.begin + chosen)};
        right = {range.begin + chosen, range.end, range_box(range.begin + chosen, range.end)};
    }

    void chunked_cut(const Range &range, int depth, Range &left, Range &right, bool on_threads) const {
        constexpr std::uint32_t chunks = 1024;
        const std::uint64_t n = range.end - range.begin;
        std::vector<std::uint32_t> bounds(chunks + 1);
        std::vector<Box> boxes(chunks), prefix(chunks);
        for (std::uint32_t i = 0; i <= chunks; ++i) bounds[i] = range.begin + static_cast<std::uint32_t>(n * i / chunks);
        const auto chunk_boxes = [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) boxes[i] = range_box(bounds[i], bounds[i + 1]);
        };
        if (on_threads) run_in_pieces(chunks, chunks / 64, chunk_boxes);
        else chunk_boxes(0, chunks);
        prefix[0] = boxes[0];
        for (std::uint32_t i = 1; i < chunks; ++i) {
            prefix[i] = prefix[i - 1];
            grow(prefix[i], boxes[i]);
        }
        std::uint32_t chosen = chunks / 2;
        double best = infinity;
        Box suffix = boxes[chunks - 1];
        std::vector<Box> suffixes(chunks);  // suffixes[i]: chunks i and after
        for (std::uint32_t i = chunks - 1; i >= 1; --i) {  // a cut before chunk i
            suffixes[i] = suffix;
            const double cost = half_area(prefix[i - 1]) * (bounds[i] - range.begin) + half_area(suffix) * (range.end - bounds[i]);
            if (depth < sah_depth && cost < best) {
                best = cost;
                chosen = i;
            }
            grow(suffix, boxes[i - 1]);
        }
        left = {range.begin, bounds[chosen], prefix[chosen - 1]};
        right = {bounds[chosen], range.end, suffixes[chosen]};
    }

    // A subtree still to build: the inner child in lane `lane` of node `parent`.
    struct Pending {
        std::uint32_t parent;
        int lane;
        Range range;
        int depth;
    };

    // Fills node `at` of `nodes` for a range of more than leaf_size items: up to four children,
    // from two levels of cuts. Inner children are appended to `nodes` and either built at once
    // or, with `later`, listed there.
    void build_node(NodeList &nodes, std::uint32_t at, const Range &range, int depth,
                    std::vector<Pending> *later, Costs &prefix, bool on_threads = false) const {
        Range children[BvhNode::lanes];
        int count = 0;
        Range halves[2];
        cut(range, depth, halves[0], halves[1], prefix, on_threads);
        for (const Range &half : halves) {
            if (half.end - half.begin <= static_cast<std::uint32_t>(leaf_size)) {
                children[count++] = half;
                continue;
            }
            cut(half, depth + 1, children[count], children[count + 1], prefix, on_threads);
            count += 2;
        }
        BvhNode node = empty_node();
        std::uint32_t inner[BvhNode::lanes] = {};
        for (int k = 0; k < count; ++k) {
            const Range &child = children[k];
            set_box(node, k, child.box);
            const std::uint32_t loose_bit = range_loose(child.begin, child.end) ? BvhNode::loose_bit : 0;
            if (child.end - child.begin <= static_cast<std::uint32_t>(leaf_size)) {
                node.ref[k] = child.begin;
                node.info[k] = (child.end - child.begin) | BvhNode::leaf_bit | loose_bit;
            } else {
                node.info[k] = loose_bit | 1u;  // any nonzero value marks the lane used
                if (later != nullptr) continue;  // its node is made by whoever builds it
                inner[k] = static_cast<std::uint32_t>(nodes.size());
                nodes.emplace_back();
                node.ref[k] = inner[k];
            }
        }
        nodes[at] = node;
        for (int k = 0; k < count; ++k) {
            if ((node.info[k] & BvhNode::leaf_bit) != 0) continue;
            if (later != nullptr) later->push_back({at, k, children[k], depth + 2});
            else build_node(nodes, inner[k], children[k], depth + 2, nullptr, prefix);
        }
    }

    static BvhNode empty_node() {
        BvhNode node;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (int k = 0; k < BvhNode::lanes; ++k) {
            for (int axis = 0; axis < 3; ++axis) node.lo[axis][k] = node.hi[axis][k] = nan;
            node.margin[k] = nan;
            node.ref[k] = 0;
            node.info[k] = 0;
        }
        return node;
    }

    static void set_box(BvhNode &node, int k, const Box &box) {
        const double lows[3] = {box.min.x, box.min.y, box.min.z};
        const double highs[3] = {box.max.x, box.max.y, box.max.z};
        double largest = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            node.lo[axis][k] = float_down(lows[axis]);
            node.hi[axis][k] = float_up(highs[axis]);
            largest = std::max(largest, std::max(std::fabs(static_cast<double>(node.lo[axis][k])),
                                                 std::fabs(static_cast<double>(node.hi[axis][k]))));
        }
        // A power of two: the product is exact (an infinity stays one, which bounds nothing).
        node.margin[k] = float_up(largest * margin_factor);
    }
};

// ---------------------------------------------------------------------------------------------
// Walking

#define RAYTRACE_INLINE inline __attribute__((always_inline))

// What the walks need of a ray, computed once.
struct Frame {
    const Ray &ray;
    Vec3 o;
    Vec3 d;
    double two_a = 0.0;
    double four_a = 0.0;
    double o_margin = 0.0;
    double org[3];
    double inv[3];
    bool bounded[3];  // the axis gives a slab bound (|D| >= 2^-500)
    bool usable = false;

    explicit Frame(const Ray &r) : ray(r), o(r.origin), d(r.direction) {
        const double a = dot(d, d);  // as the sphere test computes it
        two_a = 2.0 * a;
        four_a = 4.0 * a;
        usable = within_limit(o) && a >= 0x1p-400 && a <= 0x1p400;
        o_margin = (max_abs(o) + length_floor) * margin_factor;
        const double os[3] = {o.x, o.y, o.z};
        const double ds[3] = {d.x, d.y, d.z};
        for (int axis = 0; axis < 3; ++axis) {
            org[axis] = os[axis];
            bounded[axis] = std::fabs(ds[axis]) >= 0x1p-500;
            inv[axis] = bounded[axis] ? 1.0 / ds[axis] : 0.0;
        }
    }
};

// Whether the ray lies within the ranges of the float box tests (argument 5. above; the scene's
// own range is Bvh::float_boxes).
RAYTRACE_INLINE bool float_testable(const Frame &f) {
    if (!f.usable || !(max_abs(f.o) <= float_test_range)) return false;
    for (int axis = 0; axis < 3; ++axis) {
        const double magnitude = std::fabs(f.inv[axis]);
        if (!f.bounded[axis] || !(magnitude >= float_test_inv_low && magnitude <= float_test_inv_high)) return false;
    }
    return true;
}

// float_up(v), without a library call where v lies in [0, the largest float]: the nearest
// float, or the next one up where that is below v.
RAYTRACE_INLINE float limit_up(double v) {
    if (!(v >= 0.0 && v <= static_cast<double>(std::numeric_limits<float>::max()))) return float_up(v);
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        ++bits;  // f >= 0 and below the largest float: the next float up
        std::memcpy(&f, &bits, sizeof f);
    }
    return f;
}

// The ray-sphere test exactly as intersect_sphere computes it, with 2a and 4a of the frame.
RAYTRACE_INLINE double sphere_hit(Vec3 center, double radius, const Frame &f) {
    return intersect_sphere(center, radius, f.o, f.d, f.two_a, f.four_a);
}

RAYTRACE_INLINE double item_hit(const FastIndex &index, std::uint32_t position, const Frame &f) {
    const std::uint32_t p = index.item_primitive[position];
    if (p < index.sphere_prefix) {
        const FastSphere &s = index.item_sphere[position];
        return sphere_hit(s.center, s.radius, f);
    }
    return index.primitives[p]->intersect(f.ray);
}

// Four sphere items (centres x, y, z and radii squared, r * r as intersect_sphere computes it):
// their b, c and discriminant, each computed with the operations intersect_sphere uses, in its
// order: bit j is clear where intersect_sphere surely returns 0 for item j, so only
// the items whose bit is set need their test. That is so where the discriminant is below zero,
// and where the origin lies outside the sphere or on it and the ray leaves it: c >= 0 and
// 2^-500 <= b <= 2^500. Then -b - s <= 0, so t1 is not above 0, and t2 is above 0 only where
// s > b. With a = D.D in [2^-400, 2^400] (the frame is usable), 4ac is not below 0, so the
// computed discriminant is at most b * b as computed, and s at most the square root of that,
// rounded. b * b lies in the normal range, so it is at most b^2 (1 + 2^-53), whose square root
// is below b (1 + 2^-54); the double next above b exceeds it by more than b 2^-53, so the
// midpoint between them lies above that root, which therefore rounds to b at the most: s <= b,
// and t2 is not above 0 either.
__attribute__((target("avx2"))) RAYTRACE_INLINE unsigned open_spheres(__m256d x, __m256d y, __m256d z, __m256d rr,
                                                                         const Frame &f) {
    const __m256d wx = _mm256_sub_pd(_mm256_set1_pd(f.o.x), x);
    const __m256d wy = _mm256_sub_pd(_mm256_set1_pd(f.o.y), y);
    const __m256d wz = _mm256_sub_pd(_mm256_set1_pd(f.o.z), z);
    const __m256d wd = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(wx, _mm256_set1_pd(f.d.x)), _mm256_mul_pd(wy, _mm256_set1_pd(f.d.y))),
                                     _mm256_mul_pd(wz, _mm256_set1_pd(f.d.z)));
    const __m256d b = _mm256_mul_pd(_mm256_set1_pd(2.0), wd);
    const __m256d ww = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(wx, wx), _mm256_mul_pd(wy, wy)), _mm256_mul_pd(wz, wz));
    const __m256d c = _mm256_sub_pd(ww, rr);
    const __m256d disc = _mm256_sub_pd(_mm256_mul_pd(b, b), _mm256_mul_pd(_mm256_set1_pd(f.four_a), c));
    const __m256d below = _mm256_cmp_pd(disc, _mm256_setzero_pd(), _CMP_LT_OQ);
    const __m256d leaving = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(b, _mm256_set1_pd(0x1p-500), _CMP_GE_OQ),
                                                         _mm256_cmp_pd(b, _mm256_set1_pd(0x1p500), _CMP_LE_OQ)),
                                           _mm256_cmp_pd(c, _mm256_setzero_pd(), _CMP_GE_OQ));
    return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_or_pd(below, leaving))) & 0xFu;
}

// Four sphere items side by side: their centres' coordinates and their radii squared.
struct SphereLanes {
    __m256d x, y, z, rr;
};

__attribute__((target("avx2"))) RAYTRACE_INLINE SphereLanes sphere_lanes(const FastSphere *s) {
    static_assert(sizeof(FastSphere) == 4 * sizeof(double) && offsetof(FastSphere, radius) == 3 * sizeof(double));
    const double *at = &s[0].center.x;
    const __m256d xy02 = _mm256_loadu2_m128d(at + 8, at);       // x0 y0 | x2 y2
    const __m256d xy13 = _mm256_loadu2_m128d(at + 12, at + 4);  // x1 y1 | x3 y3
    const __m256d zr02 = _mm256_loadu2_m128d(at + 10, at + 2);  // z0 r0 | z2 r2
    const __m256d zr13 = _mm256_loadu2_m128d(at + 14, at + 6);  // z1 r1 | z3 r3
    const __m256d r = _mm256_unpackhi_pd(zr02, zr13);
    return {_mm256_unpacklo_pd(xy02, xy13), _mm256_unpackhi_pd(xy02, xy13), _mm256_unpacklo_pd(zr02, zr13),
            _mm256_mul_pd(r, r)};
}

__attribute__((target("avx2"))) RAYTRACE_INLINE unsigned open_discriminants(const FastSphere *s, const Frame &f) {
    const SphereLanes l = sphere_lanes(s);
    return open_spheres(l.x, l.y, l.z, l.rr, f);
}

// The items of a leaf, [first, first + count), that need their exact test, as bits (bit k for
// item first + k): with AVX2 and an index of spheres alone, those that open_discriminants keeps
// (four at a time); otherwise all of them.
__attribute__((target("avx2"))) unsigned leaf_candidates_avx2(const FastIndex &index, std::uint32_t first,
                                                               std::uint32_t count, const Frame &f) {
    const unsigned all = (1u << count) - 1u;
    if (index.sphere_prefix != index.primitives.size() || first + 8u > index.item_sphere.size()) return all;
    const FastSphere *s = index.item_sphere.data() + first;
    unsigned open = open_discriminants(s, f);
    if (count > 4) open |= open_discriminants(s + 4, f) << 4;
    return open & all;
}

// A leaf of sphere items read into lanes once, for the many rays of a packet that test it.
struct LeafLanes {
    SphereLanes half[2];
    std::uint32_t count = 0;
};

__attribute__((target("avx2"))) RAYTRACE_INLINE void load_leaf(const FastSphere *s, std::uint32_t count, LeafLanes &l) {
    l.count = count;
    l.half[0] = sphere_lanes(s);
    if (count > 4) l.half[1] = sphere_lanes(s + 4);
}

// What leaf_candidates_avx2 gives for the leaf, from its lanes: the same operations on the same
// values.
__attribute__((target("avx2"))) RAYTRACE_INLINE unsigned open_in_leaf(const LeafLanes &l, const Frame &f) {
    unsigned open = open_spheres(l.half[0].x, l.half[0].y, l.half[0].z, l.half[0].rr, f);
    if (l.count > 4) open |= open_spheres(l.half[1].x, l.half[1].y, l.half[1].z, l.half[1].rr, f) << 4;
    return open & ((1u << l.count) - 1u);
}

template <bool Avx2>
RAYTRACE_INLINE unsigned leaf_candidates(const FastIndex &index, std::uint32_t first, std::uint32_t count, const Frame &f) {
    static_assert(leaf_size <= 8, "a leaf's items fit the mask");
    if constexpr (Avx2) return leaf_candidates_avx2(index, first, count, f);
    else return (1u << count) - 1u;
}

// The plain walk's bound test, intersect_sphere(...) > 0, computed as it computes it up to the
// verdict. With b < 0 the larger root (-b + s) / 2a is > 0 without computing it: -b + s >= -b >
// 2^-600 and 2a is at most 2^401 for a ray within the limits, so the quotient cannot round to 0.
RAYTRACE_INLINE bool bound_passes(Vec3 center, double radius, const Frame &f) {
    const Vec3 w = f.o - center;
    const double b = 2.0 * dot(w, f.d);
    const double c = dot(w, w) - radius * radius;
    const double disc = b * b - f.four_a * c;
    if (!(disc >= 0.0)) return false;  // a NaN discriminant fails the plain test as well
    if (b < -0x1p-600) return true;
    const double s = std::sqrt(disc);
    return (-b - s) / f.two_a > 0.0 || (-b + s) / f.two_a > 0.0;
}

// Whether the plain walk reaches the item, which has a computed hit t > 0 on the ray: every
// bound test above its octree leaf passes. The root's bound is never tested. `known` is a leaf
// already found reached for this ray. A sphere item near enough to the ray's origin for its
// block needs no test (argument 4. above).
RAYTRACE_INLINE bool reached(const FastIndex &index, const Bvh &bvh, std::uint32_t position, const Frame &f,
                             std::uint32_t &known) {
    std::uint32_t slot = bvh.item_leaf[position];
    if (slot == known) return true;
    const std::uint32_t leaf = slot;
    if (index.item_primitive[position] < index.sphere_prefix && f.usable) {
        const Vec3 w = f.o - index.item_sphere[position].center;
        if (dot(w, w) <= static_cast<double>(bvh.free_reach[slot >> 3])) {
            known = leaf;
            return true;
        }
    }
    while ((slot >> 3) != 0) {
        const ChildBlock &block = index.blocks[slot >> 3];
        const int lane = static_cast<int>(slot & 7);
        if (!bound_passes(block.center(lane), block.r[lane], f)) return false;
        slot = bvh.block_parent[slot >> 3];
    }
    known = leaf;
    return true;
}

// Four lanes of doubles: two SSE2 operations each on any 64-bit target, one with AVX. Each lane
// rounds exactly as the scalar operation would.
typedef double Lanes __attribute__((vector_size(32)));
typedef std::int64_t LaneMask __attribute__((vector_size(32)));

typedef float FloatLanes __attribute__((vector_size(16)));

// Four floats converted to doubles, exactly.
RAYTRACE_INLINE Lanes load(const float *p) {
    FloatLanes v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, Lanes);
}
RAYTRACE_INLINE Lanes splat(double v) { return Lanes{v, v, v, v}; }

// The lanes of a node whose boxes the ray may hit at a parameter in [0, limit], as a mask, with
// the entry parameter of each (at most that of any hit below it). Loose lanes always pass.
RAYTRACE_INLINE unsigned enter_lanes(const BvhNode &node, const Frame &f, double limit, double *entry) {
    const Lanes e = load(node.margin) + splat(f.o_margin);
    const Lanes e2 = e + e;
    Lanes low = splat(0.0);
    Lanes high = splat(limit);
    for (int axis = 0; axis < 3; ++axis) {
        if (!f.bounded[axis]) continue;
        const Lanes o = splat(f.org[axis]);
        const Lanes inv = splat(f.inv[axis]);
        const Lanes a = ((load(node.lo[axis]) - e2) - o) * inv;
        const Lanes b = ((load(node.hi[axis]) + e2) - o) * inv;
        const Lanes t0 = f.inv[axis] < 0.0 ? b : a;
        const Lanes t1 = f.inv[axis] < 0.0 ? a : b;
        low = t0 > low ? t0 : low;
        high = t1 < high ? t1 : high;
    }
    const LaneMask in = low <= high;
    std::memcpy(entry, &low, sizeof low);
    unsigned mask = 0;
    for (int k = 0; k < BvhNode::lanes; ++k) {
        const std::uint32_t info = node.info[k];
        const bool loose = (info & BvhNode::loose_bit) != 0;
        if (loose) entry[k] = -infinity;
        mask |= static_cast<unsigned>(info != 0 && (loose || in[k] != 0)) << k;
    }
    return mask;
}

// The same mask and entries with AVX2 instructions: each lane computes exactly what the function
// above computes (maximum and minimum keep `low` and `high` on a NaN, as its selections do).
__attribute__((target("avx2"))) unsigned enter_lanes_avx2(const BvhNode &node, const Frame &f,
                                                                               double limit, double *entry) {
    const __m256d e = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(node.margin)), _mm256_set1_pd(f.o_margin));
    const __m256d e2 = _mm256_add_pd(e, e);
    __m256d low = _mm256_setzero_pd();
    __m256d high = _mm256_set1_pd(limit);
    for (int axis = 0; axis < 3; ++axis) {
        if (!f.bounded[axis]) continue;
        const __m256d o = _mm256_set1_pd(f.org[axis]);
        const __m256d inv = _mm256_set1_pd(f.inv[axis]);
        const __m256d a = _mm256_mul_pd(_mm256_sub_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(node.lo[axis])), e2), o), inv);
        const __m256d b = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(node.hi[axis])), e2), o), inv);
        const bool backwards = f.inv[axis] < 0.0;
        low = _mm256_max_pd(backwards ? b : a, low);
        high = _mm256_min_pd(backwards ? a : b, high);
    }
    _mm256_storeu_pd(entry, low);
    const unsigned in = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(low, high, _CMP_LE_OQ)));
    const __m128i info = _mm_loadu_si128(reinterpret_cast<const __m128i *>(node.info));
    const unsigned unused =
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(info, _mm_setzero_si128()))));
    const unsigned loose = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(info, 1))));
    for (unsigned m = loose; m != 0; m &= m - 1) entry[__builtin_ctz(m)] = -infinity;
    return ~unused & (in | loose) & 0xFu;
}

template <bool Avx2>
RAYTRACE_INLINE unsigned enter(const BvhNode &node, const Frame &f, double limit, double *entry) {
    if constexpr (Avx2) return enter_lanes_avx2(node, f, limit, entry);
    else return enter_lanes(node, f, limit, entry);
}

struct Entry {
    std::uint32_t ref;
    std::uint32_t info;
    double entry;
};

// Pushes the entered lanes so that the nearest comes off the stack first: sorted in place on
// top of the stack, farthest lowest.
RAYTRACE_INLINE void push_sorted(Entry *stack, int &top, const BvhNode &node, unsigned mask, const double *entry) {
    const int base = top;
    for (; mask != 0; mask &= mask - 1) {
        const int k = __builtin_ctz(mask);
        const double at = entry[k];
        int j = top++;
        while (j > base && stack[j - 1].entry < at) {
            stack[j] = stack[j - 1];
            --j;
        }
        stack[j].ref = node.ref[k];
        stack[j].info = node.info[k];
        stack[j].entry = at;
    }
}

struct Nearest {
    double t = infinity;
    std::uint32_t rank = 0;
    std::uint32_t primitive = 0;
    bool found = false;

    bool improves(double candidate, std::uint32_t candidate_rank) const {
        return candidate > 0.0 && (!found || candidate < t || (candidate == t && candidate_rank < rank));
    }
    void take(double candidate, std::uint32_t candidate_rank, std::uint32_t candidate_primitive) {
        found = true;
        t = candidate;
        rank = candidate_rank;
        primitive = candidate_primitive;
    }
};

// Hits in (0, distance) that the plain walk reaches, as positions.
struct HitList {
    std::uint32_t positions[hit_capacity];
    int count = 0;
    bool overflow = false;
};

// The plain shadow walk's product over two reached hits of factors f1 and f2, in position order.
// In one leaf, its product is (1, 1, 1) * f1, returned at once on a zero square, else times f2;
// in two, the first leaf's product f1 goes up unchanged to the node where their paths meet,
// which returns it there on a zero square, else multiplies it by the second leaf's f2. Every
// node above multiplies (1, 1, 1) by what it is given, and a product by 1 is its other operand
// exactly, NaN included.
RAYTRACE_INLINE Vec3 product_of_two(Vec3 first, Vec3 second) {
    if (dot(first, first) == 0.0) return first;
    return first * second;
}

// The plain shadow walk's product over the reached hits (sorted by position), grouped by the
// octree nodes above them as that walk groups them, with its early returns. Nodes are open on
// a stack from the root down to the leaf of the hit last taken; each carries its product so
// far and whether it has returned already (its later hits then count for nothing). For two
// hits or more; replay_product below takes one itself.
__attribute__((noinline)) Vec3 replay_product_of_many(const FastIndex &index, const Bvh &bvh, const HitList &hits) {
    if (hits.count == 2) {
        return product_of_two(shadow_factor(*index.primitives[index.item_primitive[hits.positions[0]]]),
                              shadow_factor(*index.primitives[index.item_primitive[hits.positions[1]]]));
    }
    std::uint32_t open[replay_depth];
    Vec3 product[replay_depth];
    bool returned[replay_depth];
    int depth = 1;  // open[0] is the root
    open[0] = 0;
    product[0] = {1.0, 1.0, 1.0};
    returned[0] = false;
    // Closes the top node: its product goes into its parent's, which returns on a zero square.
    auto close_top = [&] {
        --depth;
        if (returned[depth - 1]) return;
        product[depth - 1] = product[depth - 1] * product[depth];
        if (dot(product[depth - 1], product[depth - 1]) == 0.0) returned[depth - 1] = true;
    };
    for (int i = 0; i < hits.count; ++i) {
        const std::uint32_t position = hits.positions[i];
        std::uint32_t chain[replay_depth];  // the leaf's slot and its ancestors', up to the root's
        int length = 0;
        for (std::uint32_t slot = bvh.item_leaf[position];; slot = bvh.block_parent[slot >> 3]) {
            chain[length++] = slot;
            if ((slot >> 3) == 0) break;
        }
        // chain[length - 1] is the root; find how much of the open path it shares.
        int shared = 1;
        while (shared < depth && shared < length && open[shared] == chain[length - 1 - shared]) ++shared;
        while (depth > shared) close_top();
        bool skip = false;
        for (int level = 0; level < depth; ++level) skip = skip || returned[level];
        if (skip) continue;
        while (depth < length) {
            open[depth] = chain[length - 1 - depth];
            product[depth] = {1.0, 1.0, 1.0};
            returned[depth] = false;
            ++depth;
        }
        Vec3 &leaf = product[depth - 1];
        leaf = leaf * shadow_factor(*index.primitives[index.item_primitive[position]]);
        if (dot(leaf, leaf) == 0.0) returned[depth - 1] = true;
    }
    while (depth > 1) close_top();
    return product[0];
}

Vec3 replay_product(const FastIndex &index, const Bvh &bvh, const HitList &hits) {
    if (hits.count == 1) {
        // One factor: its leaf's product is (1, 1, 1) * factor, and every node above multiplies
        // (1, 1, 1) by its child's. A product by 1 is its other operand exactly, NaN included.
        const Vec3 one{1.0, 1.0, 1.0};
        return one * shadow_factor(*index.primitives[index.item_primitive[hits.positions[0]]]);
    }
    return replay_product_of_many(index, bvh, hits);
}

// The largest D, distance from a ray's origin to the centre c of a sphere of radius r in the
// node's subtree, that argument 4. allows for the node of bound (C, R); negative where none.
double free_reach_distance(Vec3 c, double r, Vec3 C, double R) {
    if (!within_limit(C) || !(R > 0.0 && R <= 2.0 * coordinate_limit)) return -1.0;
    const Vec3 v = C - c;
    const double apart = std::sqrt(dot(v, v));
    const double slack = (R - apart - r) - 0x1p-48 * ((R + apart) + r);  // at most the exact slack
    if (!(slack > 0.0) || !(slack * R >= 0x1p-397)) return -1.0;
    // 741455 < 2^19.5; each bound rounded by a few eps, far inside the shrinking below.
    const double near = 0x1p22 * slack - r;
    const double wide = 741455.0 * std::sqrt(slack * R) - R;
    return std::min(near, wide);
}

// free_reach for block b: the smallest squared distance bound over the sphere items of its
// leaves and all the nodes above each, shrunk by 2^-20 and rounded down to a float. A sphere
// that holds an item's sphere has no more slack in any node and a radius no smaller, so its
// bound is no larger: the nodes above the block are taken with one sphere round all of the
// block's items, centred on the bound of the block's node (whose own slack it gives exactly).
float free_reach_of_block(const FastIndex &index, const Bvh &bvh, std::size_t b) {
    const ChildBlock &block = index.blocks[b];
    const std::uint32_t parent = bvh.block_parent[b];
    const Vec3 middle = index.blocks[parent >> 3].center(static_cast<int>(parent & 7));
    double bound = infinity;
    double round_all = 0.0;  // the radius of the sphere round the items, about `middle`
    bool any = false;
    for (int lane = 0; lane < ChildBlock::lanes; ++lane) {
        const FastNode node = block.node(lane);
        if (node.bits == 0 || !node.leaf()) continue;
        for (std::uint32_t k = 0; k < node.count(); ++k) {
            const std::uint32_t position = node.first + k;
            if (index.item_primitive[position] >= index.sphere_prefix) continue;  // walks up
            const FastSphere &sphere = index.item_sphere[position];
            if (!(within_limit(sphere.center) && sphere.radius > 0.0 && within_limit(sphere.radius))) return -1.0f;
            any = true;
            // The leaf's own bound.
            bound = std::min(bound, free_reach_distance(sphere.center, sphere.radius, block.center(lane), block.r[lane]));
            if (!(bound > 0.0)) return -1.0f;
            const Vec3 v = sphere.center - middle;
            round_all = std::max(round_all, (std::sqrt(dot(v, v)) + sphere.radius) * (1.0 + 0x1p-48));
        }
    }
    if (!any) return -1.0f;
    for (std::uint32_t slot = parent; (slot >> 3) != 0; slot = bvh.block_parent[slot >> 3]) {
        const ChildBlock &above = index.blocks[slot >> 3];
        const int at = static_cast<int>(slot & 7);
        bound = std::min(bound, free_reach_distance(middle, round_all, above.center(at), above.r[at]));
        if (!(bound > 0.0)) return -1.0f;
    }
    const double shrunk = bound * (1.0 - 0x1p-20);
    const double square = shrunk * shrunk * (1.0 - 0x1p-20);
    if (!(square < static_cast<double>(std::numeric_limits<float>::max()))) return std::numeric_limits<float>::max();
    float f = static_cast<float>(square);
    if (static_cast<double>(f) > square) f = std::nextafter(f, 0.0f);
    return f;
}

}  // namespace

std::unique_ptr<Bvh> build_bvh(const FastIndex &index) {
    const std::size_t n = index.item_primitive.size();
    if (n == 0 || index.blocks.empty()) return nullptr;
    auto bvh = std::make_unique<Bvh>();
    Builder builder(index);
    const std::uint32_t count = static_cast<std::uint32_t>(n);
    // Only a root that is a leaf takes the box of every item; the cuts find their own boxes.
    const Builder::Range all{0, count, n <= static_cast<std::size_t>(leaf_size) ? builder.range_box(0, count) : Box{}};
    // Float boxes bound nothing useful for scenes past the float range or far finer than its
    // precision, nor boxes of items that are not regular: such scenes keep the octree walks.
    // The boxes of regular items are finite, so the pieces' boxes grown into one give the same
    // extent whatever the order.
    struct Piece {
        bool any = false;
        Box box;
    };
    std::vector<Piece> pieces((n + item_piece - 1) / item_piece);
    run_in_pieces(n, item_piece, [&builder, &pieces](std::size_t begin, std::size_t end) {
        Piece &piece = pieces[begin / item_piece];
        for (std::size_t p = begin; p < end; ++p) {
            if (builder.loose[p]) continue;
            const Box box = builder.box_of(static_cast<std::uint32_t>(p));
            if (!piece.any) piece.box = box;
            else grow(piece.box, box);
            piece.any = true;
        }
    });
    bool any_regular = false;
    Box regular_box;
    for (const Piece &piece : pieces) {
        if (!piece.any) continue;
        if (!any_regular) regular_box = piece.box;
        else grow(regular_box, piece.box);
        any_regular = true;
    }
    const Vec3 extent = regular_box.max - regular_box.min;
    if (!any_regular || !(std::max(max_abs(regular_box.min), max_abs(regular_box.max)) <= float_range &&
                          max_abs(extent) >= float_detail))
        return nullptr;

    // The root is always an inner node, whatever the count.
    NodeList top(1);
    std::vector<Builder::Pending> pending;
    Costs prefix;
    if (n <= static_cast<std::size_t>(leaf_size)) {
        top[0] = Builder::empty_node();
        Builder::set_box(top[0], 0, all.box);
        top[0].ref[0] = 0;
        top[0].info[0] = count | BvhNode::leaf_bit | (builder.range_loose(0, count) ? BvhNode::loose_bit : 0);
    } else if (n < parallel_from) {
        builder.build_node(top, 0, all, 0, nullptr, prefix);
    } else {
        // Two levels here; their subtrees (up to 16) are then built side by side on threads, each
        // into a list of its own. The root's children are made side by side too, a thread each,
        // then put in place in lane order with their own children listed in that order, as one
        // thread makes them.
        std::vector<Builder::Pending> first;
        builder.build_node(top, 0, all, 0, &first, prefix, true);
        std::vector<BvhNode> made(first.size());
        std::vector<std::vector<Builder::Pending>> listed(first.size());
        std::atomic<std::size_t> next{0};
        run_alongside(first.empty() ? 0 : first.size() - 1, [&] {
            Costs scratch;
            NodeList node(1);
            for (std::size_t i; (i = next.fetch_add(1)) < first.size();) {
                builder.build_node(node, 0, first[i].range, first[i].depth, &listed[i], scratch);
                made[i] = node[0];
            }
        });
        for (std::size_t i = 0; i < first.size(); ++i) {
            const std::uint32_t at = static_cast<std::uint32_t>(top.size());
            top.push_back(made[i]);
            top[first[i].parent].ref[first[i].lane] = at;
            for (Builder::Pending p : listed[i]) {
                p.parent = at;
                pending.push_back(p);
            }
        }
    }
    Costs().swap(prefix);
    // Each part is its root node followed by what a one-thread build of it appends: the root's
    // inner children side by side, then each child's own subtree in turn. The roots are made
    // first and their children's subtrees then built on their own (four times as many pieces of
    // work as parts, so that the threads finish close together), and each piece lands where the
    // one-thread build would have put it.
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const auto helpers_for = [hardware](std::size_t jobs) { return jobs == 0 ? 0 : std::min(jobs, hardware) - 1; };
    std::vector<BvhNode> roots(pending.size());
    std::vector<std::vector<Builder::Pending>> below(pending.size());
    {
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            Costs scratch;
            NodeList root(1);
            for (std::size_t i; (i = next.fetch_add(1)) < pending.size();) {
                builder.build_node(root, 0, pending[i].range, pending[i].depth, &below[i], scratch);
                roots[i] = root[0];
            }
        };
        run_alongside(helpers_for(pending.size()), work);
    }
    struct Job {
        std::size_t part;
        std::uint32_t slot;  // where the child's own node goes
        std::uint32_t base;  // where its list's later nodes go, less one
    };
    std::vector<Job> jobs;
    std::vector<const Builder::Pending *> job_child;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        for (const Builder::Pending &child : below[i]) {
            jobs.push_back({i, 0, 0});
            job_child.push_back(&child);
        }
    }
    std::vector<NodeList> subtrees(jobs.size());
    {
        // The largest first, so that the threads finish close together.
        std::vector<std::size_t> by_size(jobs.size());
        for (std::size_t j = 0; j < jobs.size(); ++j) by_size[j] = j;
        const auto items = [&job_child](std::size_t j) { return job_child[j]->range.end - job_child[j]->range.begin; };
        std::stable_sort(by_size.begin(), by_size.end(), [&items](std::size_t a, std::size_t b) { return items(a) > items(b); });
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            Costs scratch;
            for (std::size_t k; (k = next.fetch_add(1)) < jobs.size();) {
                const std::size_t j = by_size[k];
                const Builder::Pending &child = *job_child[j];
                // More than a subtree needs unless its cuts are very uneven: only the pages
                // written are taken, and the list does not move as it grows.
                subtrees[j].reserve((child.range.end - child.range.begin) / 2 + 1);
                subtrees[j].emplace_back();
                builder.build_node(subtrees[j], 0, child.range, child.depth, nullptr, scratch);
            }
        };
        run_alongside(helpers_for(jobs.size()), work);
    }
    // One list of the exact size: the top nodes, then each part as its one-thread build lays it
    // out, the pieces copied side by side.
    std::size_t total = top.size();
    {
        std::size_t j = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const std::uint32_t part = static_cast<std::uint32_t>(total);
            top[pending[i].parent].ref[pending[i].lane] = part;
            std::uint32_t later = part + 1 + static_cast<std::uint32_t>(below[i].size());
            for (std::size_t k = 0; k < below[i].size(); ++k, ++j) {
                jobs[j].slot = part + 1 + static_cast<std::uint32_t>(k);
                jobs[j].base = later - 1;
                roots[i].ref[below[i][k].lane] = jobs[j].slot;
                later += static_cast<std::uint32_t>(subtrees[j].size() - 1);
            }
            total = later;
        }
    }
    bvh->nodes.resize(total);
    std::copy(top.begin(), top.end(), bvh->nodes.begin());
    for (std::size_t i = 0; i < pending.size(); ++i) bvh->nodes[top[pending[i].parent].ref[pending[i].lane]] = roots[i];
    NodeList().swap(top);
    {
        std::atomic<std::size_t> next{0};
        BvhNode *const nodes = bvh->nodes.data();
        auto place = [&subtrees, &jobs, &next, nodes] {
            for (std::size_t j; (j = next.fetch_add(1)) < jobs.size();) {
                // The list's node k > 0 goes to base + k; so do the references to it.
                const std::uint32_t base = jobs[j].base;
                for (std::size_t k = 0; k < subtrees[j].size(); ++k) {
                    BvhNode &to = nodes[k == 0 ? jobs[j].slot : base + k];
                    to = subtrees[j][k];
                    for (int lane = 0; lane < BvhNode::lanes; ++lane) {
                        if (to.info[lane] != 0 && (to.info[lane] & BvhNode::leaf_bit) == 0) to.ref[lane] += base;
                    }
                }
                NodeList().swap(subtrees[j]);
            }
        };
        run_alongside(helpers_for(jobs.size()), place);
    }

    // Every child that is not loose lies within the regular items' box (rounded outwards).
    bvh->float_boxes = std::max(max_abs(regular_box.min), max_abs(regular_box.max)) <= float_test_range;
    std::vector<unsigned char>().swap(builder.loose);  // before the lists below are made
    if (index.by_octree) {
        bvh->item_leaf.assign(n, 0);
        bvh->block_parent.assign(index.blocks.size(), 0);
        int height = 0;
        // Each leaf writes its own positions and each inner node its own block: threads share
        // the blocks out.
        Bvh &lists = *bvh;
        run_in_pieces(index.blocks.size(), block_piece, [&index, &lists](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                const ChildBlock &block = index.blocks[b];
                for (int lane = 0; lane < ChildBlock::lanes; ++lane) {
                    const FastNode node = block.node(lane);
                    if (node.bits == 0) continue;
                    const std::uint32_t slot = static_cast<std::uint32_t>(b * 8 + static_cast<std::size_t>(lane));
                    if (node.leaf()) {
                        for (std::uint32_t k = 0; k < node.count(); ++k) lists.item_leaf[node.first + k] = slot;
                    } else {
                        lists.block_parent[node.first] = slot;
                    }
                }
            }
        });
        // Blocks come after the block of their node: one pass gives every block's depth.
        std::vector<int> block_depth(index.blocks.size(), 0);
        for (std::size_t b = 1; b < index.blocks.size(); ++b) {
            block_depth[b] = block_depth[bvh->block_parent[b] >> 3] + 1;
            height = std::max(height, block_depth[b]);
        }
        bvh->replay_shadows = height + 2 <= replay_depth;
        bvh->free_reach.assign(index.blocks.size(), -1.0f);
        run_in_pieces(index.blocks.size(), block_piece / 8, [&index, &lists](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) lists.free_reach[b] = free_reach_of_block(index, lists, b);
        });
        std::atomic<bool> unit{true};
        run_in_pieces(index.primitives.size(), item_piece, [&index, &unit](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const Vec3 factor = shadow_factor(*index.primitives[p]);
                // false for NaN
                if (!(std::fabs(factor.x) <= 1.0 && std::fabs(factor.y) <= 1.0 && std::fabs(factor.z) <= 1.0)) {
                    unit.store(false, std::memory_order_relaxed);
                    return;
                }
            }
        });
        bvh->unit_factors = unit.load();
        if (bvh->unit_factors && bvh->replay_shadows) {
            // The sum of -e_i per channel, 2^e_i <= the channel's magnitude (ilogb, which also
            // gives subnormals their true exponent). One item at a time: the sums stop at 500.
            long long sums[3] = {0, 0, 0};
            for (std::size_t position = 0; position < n; ++position) {
                const Vec3 factor = shadow_factor(*index.primitives[index.item_primitive[position]]);
                const double channels[3] = {factor.x, factor.y, factor.z};
                for (int c = 0; c < 3; ++c) {
                    if (channels[c] != 0.0) sums[c] -= std::ilogb(channels[c]);
                }
                if (sums[0] > 500 || sums[1] > 500 || sums[2] > 500) break;
            }
            bvh->zeros_final = sums[0] <= 500 && sums[1] <= 500 && sums[2] <= 500;
        }
    }
    return bvh;
}

namespace {
template <bool Avx2>
RAYTRACE_INLINE bool closest_walk(const FastIndex &index, Ray &ray) {
    const Bvh &bvh = *index.bvh;
    const Frame f(ray);
    if (!f.usable) return false;
    Nearest best;
    std::uint32_t known = 0;  // the root's slot: reached by every ray
    if (!index.by_octree) {
        for (std::uint32_t p : index.always) {
            const double t = index.primitives[p]->intersect(ray);
            if (best.improves(t, p)) best.take(t, p, p);
        }
    }
    Entry stack[stack_capacity];
    int top = 0;
    {
        double entry[BvhNode::lanes];
        const unsigned mask = enter<Avx2>(bvh.nodes[0], f, infinity, entry);
        push_sorted(stack, top, bvh.nodes[0], mask, entry);
    }
    while (top > 0) {
        const Entry e = stack[--top];
        if (best.found && e.entry > best.t) continue;
        if ((e.info & BvhNode::leaf_bit) != 0) {
            const std::uint32_t count = e.info & BvhNode::count_mask;
            for (unsigned open = leaf_candidates<Avx2>(index, e.ref, count, f); open != 0; open &= open - 1) {
                const std::uint32_t position = e.ref + static_cast<std::uint32_t>(__builtin_ctz(open));
                const double t = item_hit(index, position, f);
                const std::uint32_t primitive = index.item_primitive[position];
                const std::uint32_t rank = index.by_octree ? position : primitive;
                if (best.improves(t, rank) && (!index.by_octree || reached(index, bvh, position, f, known)))
                    best.take(t, rank, primitive);
            }
            continue;
        }
        const BvhNode &node = bvh.nodes[e.ref];
        double entry[BvhNode::lanes];
        const unsigned mask = enter<Avx2>(node, f, best.found ? best.t : infinity, entry);
        push_sorted(stack, top, node, mask, entry);
    }
    ray.hit = nullptr;
    ray.distance = 0.0;
    if (best.found) {
        ray.hit = index.primitives[best.primitive];
        ray.distance = best.t;
    }
    return true;
}

// The packet walks, of primary rays and of shadow rays, compiled for any 64-bit target and,
// with AVX2 enabled, for processors that have it (the same answers: each lane computes what the
// scalar operations compute).
namespace generic_packets {
#include "accel/bvh_packet.inc"
#include "accel/bvh_shadow_packet.inc"
#include "accel/bvh_origins_packet.inc"
#include "accel/bvh_light_buffer.inc"
}  // namespace generic_packets
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2_packets {
#include "accel/bvh_packet.inc"
#include "accel/bvh_shadow_packet.inc"
#include "accel/bvh_origins_packet.inc"
#include "accel/bvh_light_buffer.inc"
}  // namespace avx2_packets
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Octree scenes whose factors all lie in [-1, 1]: the hits in position order, stopping at the
// first whose factor is exactly zero (see the top of the file). Children are taken in lane
// order, which is position order, so the walk meets the items in the plain walk's order.
//
// With a stopper (zeros_final holds), the walk returns (0, 0, 0) at the first reached hit whose
// factor is zero and keeps that hit's position there.
template <bool Avx2>
RAYTRACE_INLINE bool ordered_shadow_walk(const FastIndex &index, const Bvh &bvh, const Frame &f, double distance,
                                         ShadowResult &result, std::uint32_t *stopper = nullptr) {
    HitList hits;
    std::uint32_t known = 0;
    Entry stack[stack_capacity];
    int top = 0;
    stack[top++] = {0, 0, 0.0};  // the root node
    bool stopped = false;
    while (top > 0 && !stopped) {
        const Entry e = stack[--top];
        if ((e.info & BvhNode::leaf_bit) != 0) {
            const std::uint32_t count = e.info & BvhNode::count_mask;
            // In position order: the lowest bit first.
            for (unsigned open = leaf_candidates<Avx2>(index, e.ref, count, f); open != 0; open &= open - 1) {
                const std::uint32_t position = e.ref + static_cast<std::uint32_t>(__builtin_ctz(open));
                const double t = item_hit(index, position, f);
                if (!(t > 0.0 && t < distance) || !reached(index, bvh, position, f, known)) continue;
                if (hits.count == hit_capacity) return false;
                hits.positions[hits.count++] = position;
                const Vec3 factor = shadow_factor(*index.primitives[index.item_primitive[position]]);
                if (factor == Vec3{0.0, 0.0, 0.0}) {
                    if (stopper != nullptr) {
                        *stopper = position;
                        result = ShadowResult{};
                        result.transmission = {0.0, 0.0, 0.0};
                        return true;
                    }
                    stopped = true;
                    break;
                }
            }
            continue;
        }
        const BvhNode &node = bvh.nodes[e.ref];
        double entry[BvhNode::lanes];
        const unsigned mask = enter<Avx2>(node, f, distance, entry);
        for (int k = BvhNode::lanes - 1; k >= 0; --k) {
            if ((mask >> k) & 1u) stack[top++] = {node.ref[k], node.info[k], entry[k]};
        }
    }
    result = ShadowResult{};
    if (hits.count > 0) result.transmission = replay_product(index, bvh, hits);
    return true;
}

template <bool Avx2>
RAYTRACE_INLINE bool shadow_walk(const FastIndex &index, const Ray &ray, double distance, ShadowResult &result) {
    const Bvh &bvh = *index.bvh;
    if (index.by_octree && !bvh.replay_shadows) return false;
    const Frame f(ray);
    if (!f.usable) return false;
    if (index.by_octree && bvh.unit_factors) return ordered_shadow_walk<Avx2>(index, bvh, f, distance, result);
    // For the full scan's answer: the hits up to the first opaque occluder in array order.
    std::uint32_t first_opaque = std::numeric_limits<std::uint32_t>::max();
    HitList hits;
    std::uint32_t known = 0;
    auto add = [&](std::uint32_t key, std::uint32_t primitive) {
        if (!index.by_octree) {
            if (key > first_opaque) return;
            if (index.primitives[primitive]->transmission_coefficient == 0.0) {
                first_opaque = key;
                int kept = 0;
                for (int i = 0; i < hits.count; ++i) {
                    if (hits.positions[i] < key) hits.positions[kept++] = hits.positions[i];
                }
                hits.count = kept;
            }
        }
        if (hits.count == hit_capacity) {
            hits.overflow = true;
            return;
        }
        hits.positions[hits.count++] = key;
    };
    if (!index.by_octree) {
        for (std::uint32_t p : index.always) {
            if (p > first_opaque) break;
            const double t = index.primitives[p]->intersect(ray);
            if (t > 0.0 && t < distance) add(p, p);
        }
    }
    Entry stack[stack_capacity];
    int top = 0;
    {
        double entry[BvhNode::lanes];
        const unsigned mask = enter<Avx2>(bvh.nodes[0], f, distance, entry);
        push_sorted(stack, top, bvh.nodes[0], mask, entry);
    }
    while (top > 0 && !hits.overflow) {
        const Entry e = stack[--top];
        if ((e.info & BvhNode::leaf_bit) != 0) {
            const std::uint32_t count = e.info & BvhNode::count_mask;
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = e.ref + k;
                const std::uint32_t primitive = index.item_primitive[position];
                if (!index.by_octree && primitive > first_opaque) continue;
                const double t = item_hit(index, position, f);
                if (!(t > 0.0 && t < distance)) continue;
                if (index.by_octree) {
                    if (reached(index, bvh, position, f, known)) add(position, primitive);
                } else {
                    add(primitive, primitive);
                }
            }
            continue;
        }
        const BvhNode &node = bvh.nodes[e.ref];
        double entry[BvhNode::lanes];
        const unsigned mask = enter<Avx2>(node, f, distance, entry);
        push_sorted(stack, top, node, mask, entry);
    }
    if (hits.overflow) return false;
    std::sort(hits.positions, hits.positions + hits.count);
    result = ShadowResult{};
    if (index.by_octree) {
        if (hits.count > 0) result.transmission = replay_product(index, bvh, hits);
        return true;
    }
    for (int i = 0; i < hits.count; ++i) {
        if (pass_occluder(result.transmission, *index.primitives[hits.positions[i]])) {
            result.blocked = true;
            break;
        }
    }
    return true;
}

template <bool Avx2>
RAYTRACE_INLINE bool shadow_light_walk(const FastIndex &index, const Ray &ray, double distance, ShadowHint &hint,
                                       ShadowResult &result) {
    const Bvh &bvh = *index.bvh;
    if (!index.by_octree || !bvh.zeros_final) return shadow_walk<Avx2>(index, ray, distance, result);
    const Frame f(ray);
    if (!f.usable) return false;
    const std::uint32_t item = hint.item;
    if (item < index.item_primitive.size() &&
        shadow_factor(*index.primitives[index.item_primitive[item]]) == Vec3{0.0, 0.0, 0.0}) {
        const double t = item_hit(index, item, f);
        std::uint32_t known = 0;
        if (t > 0.0 && t < distance && reached(index, bvh, item, f, known)) {
            result = ShadowResult{};
            result.transmission = {0.0, 0.0, 0.0};
            return true;
        }
    }
    return ordered_shadow_walk<Avx2>(index, bvh, f, distance, result, &hint.item);
}

// The walks compiled twice: for any 64-bit target, and for processors with AVX2, which test
// four boxes per operation. Both compute every value with the same IEEE operations (no fused
// multiply-add: contraction stays off), so they give the same answers; the choice is made once.
__attribute__((target("avx2"))) bool closest_avx2(const FastIndex &index, Ray &ray) {
    return closest_walk<true>(index, ray);
}
bool closest_generic(const FastIndex &index, Ray &ray) { return closest_walk<false>(index, ray); }
__attribute__((target("avx2"))) std::uint64_t packet_avx2(const FastIndex &index, Ray *rays, int count) {
    return avx2_packets::packet_walk<true>(index, rays, count);
}
std::uint64_t packet_generic(const FastIndex &index, Ray *rays, int count) {
    return generic_packets::packet_walk<false>(index, rays, count);
}
__attribute__((target("avx2"))) std::uint64_t origins_avx2(const FastIndex &index, Ray *rays, int count) {
    return avx2_packets::origins_packet_walk<true>(index, rays, count);
}
std::uint64_t origins_generic(const FastIndex &index, Ray *rays, int count) {
    return generic_packets::origins_packet_walk<false>(index, rays, count);
}
__attribute__((target("avx2"))) bool shadow_avx2(const FastIndex &index, const Ray &ray, double distance,
                                                 ShadowResult &result) {
    return shadow_walk<true>(index, ray, distance, result);
}
bool shadow_generic(const FastIndex &index, const Ray &ray, double distance, ShadowResult &result) {
    return shadow_walk<false>(index, ray, distance, result);
}
__attribute__((target("avx2"))) bool light_avx2(const FastIndex &index, const Ray &ray, double distance,
                                                ShadowHint &hint, ShadowResult &result) {
    return shadow_light_walk<true>(index, ray, distance, hint, result);
}
bool light_generic(const FastIndex &index, const Ray &ray, double distance, ShadowHint &hint, ShadowResult &result) {
    return shadow_light_walk<false>(index, ray, distance, hint, result);
}
__attribute__((target("avx2"))) std::uint64_t lights_avx2(const FastIndex &index, const Ray *rays,
                                                           const double *distances, int count, ShadowHint &hint,
                                                           ShadowResult *results) {
    return avx2_packets::shadow_packet_walk<true>(index, rays, distances, count, hint, results);
}
std::uint64_t lights_generic(const FastIndex &index, const Ray *rays, const double *distances, int count,
                             ShadowHint &hint, ShadowResult *results) {
    return generic_packets::shadow_packet_walk<false>(index, rays, distances, count, hint, results);
}
__attribute__((target("avx2"))) std::uint64_t buffered_avx2(const FastIndex &index, const LightBuffer &buffer,
                                                             const Ray *rays, const double *distances, int count,
                                                             ShadowHint &hint, ShadowResult *results) {
    return avx2_packets::buffered_shadows<true>(index, buffer, rays, distances, count, hint, results);
}
std::uint64_t buffered_generic(const FastIndex &index, const LightBuffer &buffer, const Ray *rays, const double *distances,
                               int count, ShadowHint &hint, ShadowResult *results) {
    return generic_packets::buffered_shadows<false>(index, buffer, rays, distances, count, hint, results);
}
const bool has_avx2 = __builtin_cpu_supports("avx2");
std::atomic<bool> use_avx2{has_avx2};
}  // namespace

bool bvh_use_avx2(bool wanted) { return use_avx2.exchange(wanted && has_avx2); }

bool bvh_closest_hit(const FastIndex &index, Ray &ray) {
    return use_avx2.load(std::memory_order_relaxed) ? closest_avx2(index, ray) : closest_generic(index, ray);
}

std::uint64_t bvh_closest_hits(const FastIndex &index, Ray *rays, int count) {
    bool shared = true;
    for (int i = 1; i < count && shared; ++i) shared = std::memcmp(&rays[i].origin, &rays[0].origin, sizeof(Vec3)) == 0;
    if (use_avx2.load(std::memory_order_relaxed))
        return shared ? packet_avx2(index, rays, count) : origins_avx2(index, rays, count);
    return shared ? packet_generic(index, rays, count) : origins_generic(index, rays, count);
}

bool bvh_shadow_transmission(const FastIndex &index, const Ray &ray, double distance, ShadowResult &result) {
    return use_avx2.load(std::memory_order_relaxed) ? shadow_avx2(index, ray, distance, result)
                                                  : shadow_generic(index, ray, distance, result);
}

bool bvh_shadow_light(const FastIndex &index, const Ray &ray, double distance, ShadowHint &hint, ShadowResult &result) {
    return use_avx2.load(std::memory_order_relaxed) ? light_avx2(index, ray, distance, hint, result)
                                                  : light_generic(index, ray, distance, hint, result);
}

std::uint64_t bvh_shadow_lights(const FastIndex &index, const Ray *rays, const double *distances, int count,
                                ShadowHint &hint, ShadowResult *results) {
    return use_avx2.load(std::memory_order_relaxed) ? lights_avx2(index, rays, distances, count, hint, results)
                                                  : lights_generic(index, rays, distances, count, hint, results);
}

std::uint64_t light_buffer_shadows(const FastIndex &index, const LightBuffer &buffer, const Ray *rays,
                                   const double *distances, int count, ShadowHint &hint, ShadowResult *results) {
    if (!index.bvh || count <= 0 || count > bvh_packet_rays) return 0;
    return use_avx2.load(std::memory_order_relaxed) ? buffered_avx2(index, buffer, rays, distances, count, hint, results)
                                                  : buffered_generic(index, buffer, rays, distances, count, hint, results);
}
