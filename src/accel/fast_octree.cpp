#include "accel/fast_octree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "accel/octree.h"
#include "geometry/cylinder.h"
#include "geometry/sphere.h"
#include "scene/scene.h"

// Why the pruning is exact
// ------------------------
// Both walks below visit the same tree as the plain walks and replace their visiting order and
// their "enter every child whose bound intersect is > 0" rule by two things:
//
// 1. Ties. The plain nearest-hit walk keeps the first of equal parameters in its visiting order,
//    so its answer is the smallest (t, rank) pair over the primitives it tests, where rank is
//    the position in that order: exactly an item's position in `item_primitive`. The fast walk
//    compares (t, rank) pairs, so the order in which it visits nodes does not matter.
// 2. Skipping a child. A child is skipped only when (a) the plain walk would not enter it (the
//    bound test, computed exactly as the plain walk computes it), or (b) it is proven that no
//    primitive below it has a computed hit that could change the answer: for the nearest hit,
//    none at a parameter <= the best so far; for a shadow, none in (0, distance), whose
//    product would be (1, 1, 1), and T * (1, 1, 1) == T for every T, NaN and -0 included.
//
// The proof behind (b) holds for "regular" primitives: finite coordinates of magnitude at most
// 2^250, a radius in (0, 2^250], for a cylinder a length in [0, 2^250]. For those, any computed
// hit t > 0 is finite, and the exact point X = O + D t lies within the primitive's box grown by
// delta = 2^-22 (|O - M| + r) plus a few ulps of the coordinates: the computed roots of the
// quadratics are exact roots for a radius perturbed by sqrt(30 eps) (|O - M| + r) < 2^-23 (...)
// (the discriminant's cancellation), and the cap, height and radius tests on rounded points
// err by a few ulps. The node bound is the sphere through the corners of a box that encloses
// those boxes exactly (growing selects, it never rounds); its rounded centre and radius are off
// by a few ulps of |C| and R. So X lies within rho = R + 2^-16 (|w|_1 + R + |C|max + |O|max)
// of the stored centre C, with w = O - C, a margin 64 times what is needed. reach() then bounds
// the parameters of all such points with well-conditioned expressions only (projection onto
// the ray, a cross product for the distance of C from the ray line, each widened to the safe
// side by far more than its rounding), so no square root of a cancelling difference is trusted.
// The ray must be finite with |O|max <= 2^250 and D.D in [2^-400, 2^400], so nothing overflows
// or underflows past the margins; other rays, and nodes above any primitive that is not
// regular (NaN, zero or negative radius, a negative length), are walked without pruning.

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double coordinate_limit = 0x1p250;
constexpr double reach_margin = 0x1p-16;
constexpr double cross_margin = 0x1p-40;
constexpr double length_floor = 0x1p-500;  // keeps margins above underflow
constexpr int leaf_limit = 5;
constexpr std::uint32_t prefetch_distance = 16;
constexpr std::size_t parallel_from = 50000;  // primitives from which subtrees are built in parallel
// Below this many primitives the tree is so shallow that bounding parameters costs more than
// the subtrees it skips: the walks then only reorder nothing and test what the plain walk tests.
constexpr std::size_t prune_from = 64;              // the plain octree's: a node with this many items splits

bool finite_within_limit(double v) { return std::fabs(v) <= coordinate_limit; }  // false for NaN
bool finite_within_limit(Vec3 v) {
    return finite_within_limit(v.x) && finite_within_limit(v.y) && finite_within_limit(v.z);
}
double max_abs(Vec3 v) { return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z))); }

enum class Kind : unsigned char { other, sphere, cylinder };

struct Builder {
    const Scene &scene;
    const Primitive *const *primitives;
    std::vector<Kind> kinds;
    std::uint32_t sphere_prefix = 0;  // primitives below this index are scene.spheres[index]
    std::vector<FastSphere> geometry;  // per primitive below sphere_prefix: its centre and radius
    mutable std::vector<std::uint32_t> order;  // items of the node being built, partitioned in place
    // Written by several threads at once, each in the ranges of its own subtree.
    mutable std::vector<std::uint32_t> scratch;
    mutable std::vector<unsigned char> octants;  // per position in order, during a split
    std::vector<FastNode> nodes;

    Builder(const Scene &scene_, std::vector<std::uint32_t> members)
        : scene(scene_), primitives(scene_.primitives.data()), order(std::move(members)) {
        const std::size_t count = scene.primitives.size();
        kinds.assign(count, Kind::other);
        const Sphere *spheres = scene.spheres.data();
        const Cylinder *cylinders = scene.cylinders.data();
        for (std::size_t i = 0; i < count; ++i) {
            const Primitive *p = primitives[i];
            if (!scene.spheres.empty() && p >= spheres && p < spheres + scene.spheres.size())
                kinds[i] = Kind::sphere;
            else if (!scene.cylinders.empty() && p >= cylinders && p < cylinders + scene.cylinders.size())
                kinds[i] = Kind::cylinder;
        }
        while (sphere_prefix < count && sphere_prefix < scene.spheres.size() &&
               primitives[sphere_prefix] == &scene.spheres[sphere_prefix])
            ++sphere_prefix;
        // A compact copy: the build reads every sphere once per level, far apart in memory.
        geometry.resize(sphere_prefix);
        for (std::uint32_t i = 0; i < sphere_prefix; ++i) geometry[i] = {scene.spheres[i].center, scene.spheres[i].radius};
    }

    // The same box the primitive's bounding_box gives, without the virtual call for spheres.
    Box box_of(std::uint32_t i) const {
        if (i < sphere_prefix) {
            const FastSphere &s = geometry[i];
            const Vec3 extent{s.radius, s.radius, s.radius};
            return {s.center - extent, s.center + extent};
        }
        return primitives[i]->bounding_box();
    }

    // The sphere through the corners of the box, as compute_node_bound makes it.
    static void set_bound(FastNode &node, const Box &box) {
        const Vec3 d = box.max - box.min;
        node.center = (box.min + box.max) * 0.5;
        node.radius = std::sqrt(dot(d, d)) * 0.5;
    }

    // As compute_node_bound over order[begin, begin + count).
    void compute_bound(FastNode &node, std::uint32_t begin, std::uint32_t count) const {
        Box box;  // (0, 0, 0) to (0, 0, 0) when there are no items
        if (count > 0) {
            box = box_of(order[begin]);
            for (std::uint32_t k = 1; k < count; ++k) grow(box, box_of(order[begin + k]));
        }
        set_bound(node, box);
    }

    // The plain build, depth first by recursion there; here a work list of nodes to split, since
    // the result does not depend on the order in which subtrees are finished. A node's range
    // in `order` is split stably into octant ranges, so the leaves' ranges end up in the plain
    // walk's order.
    void build() {
        scratch.resize(order.size());
        octants.resize(order.size());
        nodes.clear();
        // At most 3 nodes per item (leaves, nodes of two or more children, and nodes whose one
        // child is a leaf), reserved so the list never moves while it grows: memory that is
        // reserved but not yet written costs nothing resident.
        nodes.reserve(3 * order.size() + 1);
        nodes.emplace_back();
        compute_bound(nodes[0], 0, static_cast<std::uint32_t>(order.size()));
        nodes[0].first = 0;
        nodes[0].bits = static_cast<std::uint32_t>(order.size());
        std::vector<std::uint32_t> to_split;  // nodes still to split
        split(nodes, 0, to_split);
        if (order.size() < parallel_from) {
            finish(nodes, to_split);
        } else {
            // A few levels here, breadth first, until there are enough subtrees to share out.
            for (int level = 0; level < 3 && !to_split.empty() && to_split.size() < 64; ++level) {
                std::vector<std::uint32_t> next;
                for (std::uint32_t index : to_split) split(nodes, index, next);
                to_split.swap(next);
            }
            // Those subtrees own disjoint ranges of order, scratch and octants, so threads build
            // them side by side, each into its own node list (its root first); the lists are
            // then appended with their child indices moved.
            std::vector<std::vector<FastNode>> subtrees(to_split.size());
            for (std::size_t i = 0; i < to_split.size(); ++i) {
                subtrees[i].reserve(3 * std::size_t{nodes[to_split[i]].count()} + 1);
                subtrees[i].push_back(nodes[to_split[i]]);
            }
            std::atomic<std::size_t> next_subtree{0};
            auto work = [this, &subtrees, &next_subtree] {
                for (std::size_t i; (i = next_subtree.fetch_add(1)) < subtrees.size();) {
                    std::vector<std::uint32_t> pending{0};
                    finish(subtrees[i], pending);
                }
            };
            const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
            const std::size_t helpers = std::min<std::size_t>({subtrees.size(), hardware, 8}) - 1;
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
            work();
            for (std::thread &thread : threads) thread.join();
            for (std::size_t i = 0; i < to_split.size(); ++i) {
                const std::uint32_t offset = static_cast<std::uint32_t>(nodes.size()) - 1;
                std::vector<FastNode> &subtree = subtrees[i];
                for (FastNode &node : subtree) {
                    if (!node.leaf()) node.first += offset;
                }
                nodes[to_split[i]] = subtree[0];
                nodes.insert(nodes.end(), subtree.begin() + 1, subtree.end());
                std::vector<FastNode>().swap(subtree);
            }
        }
        std::vector<std::uint32_t>().swap(scratch);
        std::vector<unsigned char>().swap(octants);
    }

    void finish(std::vector<FastNode> &list, std::vector<std::uint32_t> &to_split) {
        while (!to_split.empty()) {
            const std::uint32_t index = to_split.back();
            to_split.pop_back();
            split(list, index, to_split);
        }
    }

    void split(std::vector<FastNode> &tree, std::uint32_t index, std::vector<std::uint32_t> &to_split) const {
        const std::uint32_t begin = tree[index].first;
        const std::uint32_t count = tree[index].bits & FastNode::count_mask;
        if (count < static_cast<std::uint32_t>(leaf_limit)) {
            tree[index].bits = count | FastNode::leaf_bit;
            return;
        }
        const Vec3 middle = tree[index].center;
        const double parent_radius = tree[index].radius;
        // One pass finds each item's octant and grows each octant's box in item order, which
        // is what compute_node_bound does over the child's items; a second moves the items.
        std::array<std::uint32_t, 8> counts{};
        std::array<Box, 8> boxes{};
        for (std::uint32_t k = 0; k < count; ++k) {
            // The items of a node keep the scene's order, so they are visited in increasing
            // memory order but far apart: fetch ahead.
            if (k + prefetch_distance < count) {
                const std::uint32_t ahead = order[begin + k + prefetch_distance];
                if (ahead < sphere_prefix) __builtin_prefetch(&geometry[ahead]);
            }
            const Box box = box_of(order[begin + k]);
            const Vec3 c = (box.min + box.max) * 0.5;
            const int o = 4 * (c.x >= middle.x) + 2 * (c.y >= middle.y) + (c.z >= middle.z);
            octants[begin + k] = static_cast<unsigned char>(o);
            if (counts[o]++ == 0) boxes[o] = box;
            else grow(boxes[o], box);
        }
        std::array<std::uint32_t, 8> next{};
        std::uint32_t offset = begin;
        for (int o = 0; o < 8; ++o) {
            next[o] = offset;
            offset += counts[o];
        }
        for (std::uint32_t k = 0; k < count; ++k) scratch[next[octants[begin + k]]++] = order[begin + k];
        std::copy(scratch.begin() + begin, scratch.begin() + begin + count, order.begin() + begin);

        const std::uint32_t first_child = static_cast<std::uint32_t>(tree.size());
        std::uint32_t child_begin = begin;
        std::uint32_t child_count = 0;
        for (int o = 0; o < 8; ++o) {
            if (counts[o] == 0) continue;
            FastNode child;
            set_bound(child, boxes[o]);
            child.first = child_begin;
            child.bits = counts[o];
            const bool smaller = child.radius < parent_radius;
            if (!smaller) child.bits |= FastNode::leaf_bit;  // however many items it holds
            tree.push_back(child);
            if (smaller) to_split.push_back(static_cast<std::uint32_t>(tree.size() - 1));
            child_begin += counts[o];
            ++child_count;
        }
        tree[index].first = first_child;
        tree[index].bits = child_count;
    }
};

bool regular_sphere(Vec3 center, double radius) {
    return finite_within_limit(center) && radius > 0.0 && finite_within_limit(radius);
}

bool regular(const Primitive &p, Kind kind) {
    if (kind == Kind::sphere) {
        const Sphere &s = static_cast<const Sphere &>(p);
        return regular_sphere(s.center, s.radius);
    }
    if (kind == Kind::cylinder) {
        const Cylinder &c = static_cast<const Cylinder &>(p);
        return finite_within_limit(c.base_center) && c.radius > 0.0 && finite_within_limit(c.radius) &&
               c.length >= 0.0 && finite_within_limit(c.length) && c.axis >= 0 && c.axis <= 2;
    }
    return false;
}

// What every walk needs of its ray, computed once.
struct RayFrame {
    const Ray &ray;
    Vec3 o;
    Vec3 d;
    double two_a = 0.0;
    double four_a = 0.0;
    bool prune = false;  // the ray satisfies the proof's limits
    double inv_a = 0.0;
    double inv_len = 0.0;
    double omax = 0.0;

    RayFrame(const Ray &r, bool wanted) : ray(r), o(r.origin), d(r.direction) {
        const double a = dot(d, d);  // as the sphere test computes it
        two_a = 2.0 * a;
        four_a = 4.0 * a;
        prune = wanted && finite_within_limit(o) && a >= 0x1p-400 && a <= 0x1p400;
        if (prune) {
            inv_a = 1.0 / a;
            inv_len = 1.0 / std::sqrt(a);
            omax = max_abs(o) + length_floor;
        }
    }
};

// The ray-sphere test exactly as intersect_sphere computes it (the same operations on the same
// values in the same order; D.D, 2a and 4a only computed once per ray).
inline double sphere_hit(Vec3 center, double radius, const RayFrame &f) {
    const Vec3 w = f.o - center;
    const double b = 2.0 * dot(w, f.d);
    const double c = dot(w, w) - radius * radius;
    const double disc = b * b - f.four_a * c;
    if (disc < 0.0) return 0.0;
    const double s = std::sqrt(disc);
    const double t1 = (-b - s) / f.two_a;
    if (t1 > 0.0) return t1;
    const double t2 = (-b + s) / f.two_a;
    if (t2 > 0.0) return t2;
    return 0.0;
}

// For a safe node and a ray with f.prune: false when no primitive below the node can have a
// computed hit at a parameter > 0; otherwise `lower` is at most every such hit's parameter.
inline bool reach(const FastNode &node, const RayFrame &f, double &lower) {
    const Vec3 w = f.o - node.center;
    const double w1 = (std::fabs(w.x) + std::fabs(w.y)) + std::fabs(w.z);
    const double scale = (((w1 + node.radius) + max_abs(node.center)) + f.omax) + length_floor;
    const double rho = node.radius + scale * reach_margin;
    const double rho2 = rho * rho;
    // Squared distance of C from the ray line, widened downwards past its absolute rounding.
    const Vec3 cr = cross(w, f.d);
    const double h2 = dot(cr, cr) * f.inv_a * (1.0 - cross_margin) - (w1 * w1) * cross_margin;
    if (h2 > rho2) return false;
    const double tm = -dot(w, f.d) * f.inv_a;  // the parameter nearest to C
    const double t_margin = scale * f.inv_len * reach_margin;
    if (tm + rho * f.inv_len + t_margin <= 0.0) return false;  // the whole ball lies behind
    const double half = std::sqrt(rho2 - (h2 > 0.0 ? h2 : 0.0));
    lower = tm - half * f.inv_len - t_margin;
    return true;
}

// Whether the walk goes into a child. False when the plain walk's bound test, computed exactly
// as intersect_sphere computes it, rejects the child, or when (a safe child, a ray with
// f.prune) `lower`, a bound below the parameter of every hit under the child, exceeds `limit`.
// The bound is the parameter nearest to C less rho / |D| (the ball's extent along the ray),
// widened by far more than its rounding; with `refine` it is tightened with the chord through
// the ball: the squared distance of C from the ray line, |w|^2 - (w.D)^2 / a, loses at most a
// few ulps of |w|^2 to cancellation, far less than the widening by 2^-40 |w|_1^2.
inline bool enters(const FastNode &node, const RayFrame &f, double &lower, double limit, bool refine) {
    const Vec3 w = f.o - node.center;
    const double wd = dot(w, f.d);
    const double ww = dot(w, w);
    // The bound test's cheap rejection first, then the bound on parameters, then its roots.
    const double b = 2.0 * wd;
    const double c = ww - node.radius * node.radius;
    const double disc = b * b - f.four_a * c;
    if (disc < 0.0) return false;
    lower = -infinity;
    if (f.prune && node.safe()) {
        const double w1 = (std::fabs(w.x) + std::fabs(w.y)) + std::fabs(w.z);
        const double scale = ((w1 + node.radius) + max_abs(node.center)) + f.omax;
        const double rho = node.radius + scale * reach_margin;
        const double tm = -wd * f.inv_a;
        const double t_margin = scale * f.inv_len * reach_margin;
        lower = tm - rho * f.inv_len - t_margin;
        if (lower > limit) return false;
        if (refine) {
            const double h2 = (ww - (wd * wd) * f.inv_a) * (1.0 - cross_margin) - (w1 * w1) * cross_margin;
            if (h2 > rho * rho) return false;  // the ray passes outside the ball: nothing below is hit
            const double half = std::sqrt(rho * rho - (h2 > 0.0 ? h2 : 0.0));
            lower = tm - half * f.inv_len - t_margin;
            if (lower > limit) return false;
        }
    }
    const double s = std::sqrt(disc);
    const double t1 = (-b - s) / f.two_a;
    if (t1 > 0.0) return true;
    const double t2 = (-b + s) / f.two_a;
    return t2 > 0.0;
}

struct Candidate {
    double lower;
    std::uint32_t node;
};

struct NearestWalk {
    const FastIndex &index;
    const RayFrame &f;
    double best_t = infinity;
    std::uint32_t best_rank = 0;
    std::uint32_t best_primitive = 0;
    bool found = false;

    // Replaces the hit on a smaller parameter, or an equal one that comes first in the order
    // being reproduced.
    void offer(double t, std::uint32_t rank, std::uint32_t primitive) {
        if (t > 0.0 && (!found || t < best_t || (t == best_t && rank < best_rank))) {
            found = true;
            best_t = t;
            best_rank = rank;
            best_primitive = primitive;
        }
    }

    double item_hit(std::uint32_t position) const {
        const std::uint32_t p = index.item_primitive[position];
        if (p < index.sphere_prefix) {
            const FastSphere &s = index.item_sphere[position];
            return sphere_hit(s.center, s.radius, f);
        }
        return index.primitives[p]->intersect(f.ray);
    }

    // The plain walk's order without bounds, for rays or trees where pruning does not apply.
    void visit_in_order(std::uint32_t node_index) {
        const FastNode &node = index.nodes[node_index];
        const std::uint32_t count = node.count();
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                offer(item_hit(position), position, index.item_primitive[position]);
            }
            return;
        }
        for (std::uint32_t k = 0; k < count; ++k) {
            const FastNode &child = index.nodes[node.first + k];
            if (sphere_hit(child.center, child.radius, f) > 0.0) visit_in_order(node.first + k);
        }
    }

    void visit(std::uint32_t node_index) {
        const FastNode &node = index.nodes[node_index];
        const std::uint32_t count = node.count();
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                const std::uint32_t p = index.item_primitive[position];
                offer(item_hit(position), index.by_octree ? position : p, p);
            }
            return;
        }
        Candidate candidates[8];
        int n = 0;
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t child_index = node.first + k;
            const FastNode &child = index.nodes[child_index];
            double lower = -infinity;
            if (index.by_octree) {
                if (!enters(child, f, lower, best_t, true)) continue;
            } else if (f.prune && child.safe()) {
                if (!reach(child, f, lower) || lower > best_t) continue;
            }
            int j = n++;
            while (j > 0 && candidates[j - 1].lower > lower) {
                candidates[j] = candidates[j - 1];
                --j;
            }
            candidates[j] = {lower, child_index};
        }
        for (int j = 0; j < n; ++j) {
            if (candidates[j].lower > best_t) break;  // sorted: the rest lie farther still
            visit(candidates[j].node);
        }
    }
};

// The plain shadow walk's products, grouped as it groups them: a node's own factors in item
// order, then each entered child's product in child order, stopping once the product is zero.
struct OctreeShadowWalk {
    const FastIndex &index;
    const RayFrame &f;
    double distance;
    double below_distance;  // the largest double below distance: lower > it means lower >= distance

    Vec3 visit(std::uint32_t node_index) const {
        const FastNode &node = index.nodes[node_index];
        const std::uint32_t count = node.count();
        Vec3 transmission{1.0, 1.0, 1.0};
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                const std::uint32_t p = index.item_primitive[position];
                double t;
                if (p < index.sphere_prefix) {
                    const FastSphere &s = index.item_sphere[position];
                    t = sphere_hit(s.center, s.radius, f);
                } else {
                    t = index.primitives[p]->intersect(f.ray);
                }
                if (t > 0.0 && t < distance) {
                    transmission = transmission * shadow_factor(*index.primitives[p]);
                    if (dot(transmission, transmission) == 0.0) return transmission;
                }
            }
            return transmission;
        }
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t child_index = node.first + k;
            const FastNode &child = index.nodes[child_index];
            double lower;
            if (!enters(child, f, lower, below_distance, false)) continue;  // else its product is (1, 1, 1)
            transmission = transmission * visit(child_index);
            if (dot(transmission, transmission) == 0.0) return transmission;
        }
        return transmission;
    }
};

// The full scan's shadow answer from the hits in (0, distance), gathered in any order: their
// factors are multiplied in array order up to and including the first opaque one. Hits beyond
// the first opaque one found so far are not kept.
struct ShadowHits {
    static constexpr int capacity = 32;
    explicit ShadowHits(const FastIndex &index_) : index(index_) {}
    const FastIndex &index;
    std::uint32_t hits[capacity] = {};
    int count = 0;
    bool overflow = false;
    std::uint32_t first_opaque = std::numeric_limits<std::uint32_t>::max();

    void add(std::uint32_t p) {
        if (p > first_opaque) return;
        if (index.primitives[p]->transmission_coefficient == 0.0) {
            first_opaque = p;
            int kept = 0;
            for (int i = 0; i < count; ++i) {
                if (hits[i] < p) hits[kept++] = hits[i];
            }
            count = kept;
        }
        if (count == capacity) {
            overflow = true;
            return;
        }
        hits[count++] = p;
    }
};

FastShadow scan_shadow(const FastIndex &index, const Ray &ray, double distance) {
    FastShadow result;
    for (std::uint32_t i = 0; i < index.primitive_count; ++i) {
        const Primitive &primitive = *index.primitives[i];
        const double t = primitive.intersect(ray);
        if (t > 0.0 && t < distance && pass_occluder(result.transmission, primitive)) {
            result.blocked = true;
            break;
        }
    }
    return result;
}

void scan_closest(const FastIndex &index, Ray &ray) {
    for (std::uint32_t i = 0; i < index.primitive_count; ++i) {
        const Primitive *primitive = index.primitives[i];
        const double t = primitive->intersect(ray);
        if (t > 0.0 && (ray.hit == nullptr || t < ray.distance)) {
            ray.hit = primitive;
            ray.distance = t;
        }
    }
}

struct ScanShadowWalk {
    const FastIndex &index;
    const RayFrame &f;
    double distance;
    ShadowHits &hits;

    void visit(std::uint32_t node_index) const {
        if (hits.overflow) return;
        const FastNode &node = index.nodes[node_index];
        double lower;
        if (!reach(node, f, lower) || lower >= distance) return;
        const std::uint32_t count = node.count();
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                const std::uint32_t p = index.item_primitive[position];
                if (p > hits.first_opaque) continue;
                double t;
                if (p < index.sphere_prefix) {
                    const FastSphere &s = index.item_sphere[position];
                    t = sphere_hit(s.center, s.radius, f);
                } else {
                    t = index.primitives[p]->intersect(f.ray);
                }
                if (t > 0.0 && t < distance) hits.add(p);
            }
            return;
        }
        for (std::uint32_t k = 0; k < count; ++k) visit(node.first + k);
    }
};
}  // namespace

std::unique_ptr<FastIndex> build_fast_index(const Scene &scene) {
    auto index = std::make_unique<FastIndex>();
    const std::size_t count = scene.primitives.size();
    index->primitives = scene.primitives.data();
    index->primitive_count = static_cast<std::uint32_t>(count);
    index->by_octree = !scene.has_unbounded;
    index->prune = count >= prune_from;

    std::vector<std::uint32_t> members;
    Builder probe(scene, {});
    const std::uint32_t prefix = probe.sphere_prefix;
    index->sphere_prefix = prefix;
    std::vector<bool> is_regular(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The compact copy for spheres: a sixth of the memory to stream through.
        is_regular[i] = i < prefix ? regular_sphere(probe.geometry[i].center, probe.geometry[i].radius)
                                   : regular(*scene.primitives[i], probe.kinds[i]);
    }
    if (index->by_octree) {
        members.resize(count);
        for (std::size_t i = 0; i < count; ++i) members[i] = static_cast<std::uint32_t>(i);
    } else {
        // Only regular primitives go into the tree (an unbounded cylinder has no box at all);
        // the rest are tested on every ray.
        for (std::size_t i = 0; i < count; ++i) {
            if (is_regular[i]) members.push_back(static_cast<std::uint32_t>(i));
            else index->always.push_back(static_cast<std::uint32_t>(i));
        }
    }
    probe.order = std::move(members);
    probe.build();
    index->nodes = std::move(probe.nodes);
    index->item_primitive = std::move(probe.order);
    std::vector<Kind>().swap(probe.kinds);

    if (index->by_octree && prefix == count) {
        // order is a permutation of every primitive: gather the geometry into walk order in
        // place, following its cycles, so no second copy is ever held.
        std::vector<FastSphere> &geometry = probe.geometry;
        const std::vector<std::uint32_t> &order = index->item_primitive;
        std::vector<bool> moved(count);
        for (std::size_t start = 0; start < count; ++start) {
            if (moved[start]) continue;
            const FastSphere first = geometry[start];
            std::size_t j = start;
            for (;;) {
                moved[j] = true;
                const std::size_t k = order[j];
                if (k == start) {
                    geometry[j] = first;
                    break;
                }
                geometry[j] = geometry[k];
                j = k;
            }
        }
        index->item_sphere = std::move(geometry);
    } else {
        index->item_sphere.resize(index->item_primitive.size());
        for (std::size_t position = 0; position < index->item_primitive.size(); ++position) {
            const std::uint32_t p = index->item_primitive[position];
            if (p < prefix) index->item_sphere[position] = probe.geometry[p];
        }
        std::vector<FastSphere>().swap(probe.geometry);
    }

    // Children come after their parent, so one backward pass settles every subtree.
    for (std::size_t n = index->nodes.size(); n-- > 0;) {
        FastNode &node = index->nodes[n];
        bool safe = finite_within_limit(node.center) && finite_within_limit(node.radius);
        for (std::uint32_t k = 0; safe && k < node.count(); ++k) {
            safe = node.leaf() ? is_regular[index->item_primitive[node.first + k]]
                               : index->nodes[node.first + k].safe();
        }
        if (safe) node.bits |= FastNode::safe_bit;
    }
    return index;
}

void fast_closest_hit(const FastIndex &index, Ray &ray) {
    ray.hit = nullptr;
    ray.distance = 0.0;
    const RayFrame f(ray, index.prune || !index.by_octree);
    NearestWalk walk{index, f};
    if (index.by_octree) {
        // The root's own bound is never tested.
        if (f.prune) walk.visit(0);
        else walk.visit_in_order(0);
    } else {
        if (!f.prune) {
            scan_closest(index, ray);
            return;
        }
        for (std::uint32_t p : index.always) walk.offer(index.primitives[p]->intersect(ray), p, p);
        double lower;
        if (reach(index.nodes[0], f, lower)) walk.visit(0);
    }
    if (walk.found) {
        ray.hit = index.primitives[walk.best_primitive];
        ray.distance = walk.best_t;
    }
}

FastShadow fast_shadow_transmission(const FastIndex &index, const Ray &ray, double distance) {
    FastShadow result;
    const RayFrame f(ray, index.prune || !index.by_octree);
    if (index.by_octree) {
        const double below = std::nextafter(distance, -infinity);
        result.transmission = OctreeShadowWalk{index, f, distance, below}.visit(0);
        return result;
    }
    if (!f.prune) return scan_shadow(index, ray, distance);
    ShadowHits hits(index);
    for (std::uint32_t p : index.always) {
        if (p > hits.first_opaque) break;
        const double t = index.primitives[p]->intersect(ray);
        if (t > 0.0 && t < distance) hits.add(p);
    }
    ScanShadowWalk{index, f, distance, hits}.visit(0);
    if (hits.overflow) return scan_shadow(index, ray, distance);
    std::sort(hits.hits, hits.hits + hits.count);
    for (int i = 0; i < hits.count; ++i) {
        if (pass_occluder(result.transmission, *index.primitives[hits.hits[i]])) {
            result.blocked = true;
            break;
        }
    }
    return result;
}

const FastIndex *usable_fast_index(const Scene &scene) {
    const FastIndex *index = scene.fast_index.get();
    if (index == nullptr || index->primitives != scene.primitives.data() ||
        index->primitive_count != scene.primitives.size() || index->by_octree == scene.has_unbounded ||
        (index->defer_to_plain && !scene.octree))
        return nullptr;
    return index->defer_to_plain ? nullptr : index;
}

void index_scene(Scene &scene) {
    const bool tiny = scene.primitives.size() < prune_from;
    if (!scene.has_unbounded && (scene.want_plain_octree || (scene.want_fast_index && tiny))) build_octree(scene);
    if (scene.want_fast_index) {
        scene.fast_index = build_fast_index(scene);
        // A tree this small gains nothing from bounds or order, and the plain walk measured a
        // little faster than the flat one there: the fast index hands such trees to it.
        if (!scene.has_unbounded && tiny) scene.fast_index->defer_to_plain = true;
    }
}
