// The fast index's tree against the plain octree, node for node, and its queries against the
// plain queries ray for ray, on crowds with ties, degenerate radii and unbounded cylinders.
#include "accel/fast_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "accel/fast_bounds.h"
#include "accel/octree.h"
#include "accel/ray_index.h"

namespace {
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Crowd {
    std::vector<Sphere> spheres;
    std::vector<Cylinder> cylinders;
    std::unique_ptr<FastIndex> fast;

    // Spheres in a box, some duplicated (exact ties), some with radius 0, negative or NaN.
    Crowd(int count, unsigned seed, bool degenerate, int cylinder_count = 0, bool unbounded = false) {
        std::mt19937_64 random(seed);
        std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
        std::uniform_real_distribution<double> size(0.05, 0.6);
        spheres.reserve(static_cast<std::size_t>(count) * 2);
        for (int i = 0; i < count; ++i) {
            Sphere s;
            s.center = {coordinate(random), coordinate(random), coordinate(random) - 20.0};
            s.radius = size(random);
            s.transmission_color = {0.9, 0.5, 0.7};
            s.transmission_coefficient = i % 3 == 0 ? 0.0 : 0.6;
            if (degenerate && i % 97 == 5) s.radius = (i / 97) % 3 == 0 ? 0.0 : (i / 97) % 3 == 1 ? -0.4 : std::nan("");
            spheres.push_back(s);
            if (i % 13 == 0) {
                s.transmission_coefficient = 0.3;
                spheres.push_back(s);  // the same sphere again: a tie on every hit
            }
        }
        cylinders.reserve(static_cast<std::size_t>(cylinder_count) + 1);
        for (int i = 0; i < cylinder_count; ++i) {
            Cylinder c;
            c.base_center = {coordinate(random), coordinate(random), coordinate(random) - 20.0};
            c.axis = i % 3;
            c.radius = size(random);
            c.length = size(random) * 4.0;
            c.caps = i % 2;
            c.transmission_coefficient = i % 2 == 0 ? 0.0 : 0.5;
            c.transmission_color = {0.4, 0.8, 0.6};
            cylinders.push_back(c);
        }
        if (unbounded) {
            Cylinder c;
            c.base_center = {1.0, 0.0, -20.0};
            c.axis = 1;
            c.radius = 1.5;
            c.length = -1.0;
            c.caps = 0;
            c.transmission_coefficient = 0.5;
            c.transmission_color = {1.0, 0.5, 0.25};
            cylinders.push_back(c);
        }
        fast = build_fast_index(spheres, cylinders);
    }
    // The plain tree over the same primitives (when none is unbounded).
    OctreeNode plain_tree() const { return build_octree(primitive_list(spheres, cylinders)); }
};

// Walks both trees together; returns false at the first difference.
// A node is lane `lane` of block `b`; the root is lane 0 of block 0.
::testing::AssertionResult same_tree(const OctreeNode &plain, const FastIndex &fast, std::uint32_t b, int lane) {
    const ChildBlock &holder = fast.blocks[b];
    const FastNode node = holder.node(lane);
    const bool root = b == 0 && lane == 0;
    if (!root && (!same_bits(plain.bound.center.x, holder.x[lane]) || !same_bits(plain.bound.center.y, holder.y[lane]) ||
                  !same_bits(plain.bound.center.z, holder.z[lane]) || !same_bits(plain.bound.radius, holder.r[lane])))
        return ::testing::AssertionFailure() << "bound differs at lane " << lane << " of block " << b;
    if (node.leaf()) {
        if (!plain.children.empty() || plain.items.size() != node.count())
            return ::testing::AssertionFailure() << "leaf differs at lane " << lane << " of block " << b;
        for (std::uint32_t k = 0; k < node.count(); ++k) {
            if (plain.items[k] != fast.primitives[fast.item_primitive[node.first + k]])
                return ::testing::AssertionFailure() << "item " << k << " differs at lane " << lane << " of block " << b;
            // The walks test a sphere item on the copy of its geometry kept in walk order.
            if (const auto *sphere = dynamic_cast<const Sphere *>(plain.items[k])) {
                const FastSphere &copy = fast.item_sphere[node.first + k];
                if (!same_bits(copy.center.x, sphere->center.x) || !same_bits(copy.center.y, sphere->center.y) ||
                    !same_bits(copy.center.z, sphere->center.z) || !same_bits(copy.radius, sphere->radius))
                    return ::testing::AssertionFailure() << "geometry of item " << k << " differs at lane " << lane
                                                         << " of block " << b;
            }
        }
        return ::testing::AssertionSuccess();
    }
    if (!plain.items.empty() || plain.children.size() != node.count())
        return ::testing::AssertionFailure() << "children differ at lane " << lane << " of block " << b;
    for (std::uint32_t k = 0; k < node.count(); ++k) {
        const auto result = same_tree(plain.children[k], fast, node.first, static_cast<int>(k));
        if (!result) return result;
    }
    return ::testing::AssertionSuccess();
}

// Whether the node in lane `lane` of block `b` is safe by definition: its bound finite within
// the limit, every node below it safe and every item below it regular. Counts the nodes below
// it, itself included, by what they are marked and how many are marked otherwise.
struct SafeCount {
    int safe = 0, unsafe = 0, wrong = 0;
};
bool safe_by_definition(const FastIndex &fast, std::uint32_t b, int lane, SafeCount &count) {
    const ChildBlock &block = fast.blocks[b];
    const FastNode node = block.node(lane);
    bool safe = fast_bounds::finite_within_limit(block.center(lane)) && fast_bounds::finite_within_limit(block.r[lane]);
    for (std::uint32_t k = 0; k < node.count(); ++k) {
        if (node.leaf()) {
            const Primitive *item = fast.primitives[fast.item_primitive[node.first + k]];
            const auto kind = dynamic_cast<const Sphere *>(item) ? fast_bounds::Kind::sphere : fast_bounds::Kind::cylinder;
            safe = fast_bounds::regular(*item, kind) && safe;
        } else {
            safe = safe_by_definition(fast, node.first, static_cast<int>(k), count) && safe;
        }
    }
    ++(node.safe() ? count.safe : count.unsafe);
    if (node.safe() != safe) ++count.wrong;
    return safe;
}
}  // namespace

TEST(FastIndexBuild, IsThePlainOctreeNodeForNode) {
    struct Case {
        const char *name;
        int count;
        bool degenerate;
        int cylinders;
    };
    // The large crowds are built with their subtrees in parallel and their top nodes split on
    // threads, piece by piece.
    const Case cases[] = {{"empty", 0, false, 0},         {"one", 1, false, 0},
                          {"four", 4, false, 0},          {"crowd", 3000, false, 40},
                          {"degenerate", 2000, true, 30}, {"large", 70000, false, 0},
                          {"large degenerate", 70000, true, 30}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Crowd crowd(c.count, 5, c.degenerate, c.cylinders);
        const OctreeNode plain = crowd.plain_tree();
        EXPECT_TRUE(same_tree(plain, *crowd.fast, 0, 0));
        EXPECT_EQ(crowd.fast->depth(), octree_height(plain));
    }
    // A first sphere with a NaN radius: its box stays the box of the node and of its octant
    // whatever follows, on threads as on one.
    {
        Crowd crowd(70000, 7, false);
        crowd.spheres[0].radius = std::nan("");
        crowd.fast = build_fast_index(crowd.spheres, crowd.cylinders);
        EXPECT_TRUE(same_tree(crowd.plain_tree(), *crowd.fast, 0, 0));
    }
    // Two crowds far apart: the root's two children, each too large for one piece, are split
    // piece by piece side by side.
    {
        const Crowd crowd(70000, 9, true);
        std::vector<Sphere> two = crowd.spheres;
        for (Sphere s : crowd.spheres) {
            s.center = s.center + Vec3{200.0, 200.0, 200.0};
            two.push_back(s);
        }
        const std::unique_ptr<FastIndex> fast = build_fast_index(two, {});
        EXPECT_TRUE(same_tree(build_octree(primitive_list(two, {})), *fast, 0, 0));
    }
    // Five equal spheres: one child holding all five, which stays a leaf.
    std::vector<Sphere> five(5);
    for (Sphere &s : five) s.radius = 1.0;
    const std::unique_ptr<FastIndex> fast = build_fast_index(five, {});
    EXPECT_TRUE(same_tree(build_octree(primitive_list(five, {})), *fast, 0, 0));
    ASSERT_EQ(fast->blocks.size(), 2u);  // the root's and its one child's
    EXPECT_EQ(fast->root().count(), 1u);
    EXPECT_TRUE(fast->blocks[1].node(0).leaf());
}

// Walks prune only below nodes marked safe; the large crowd's subtrees are marked on threads,
// each in its own range of blocks.
TEST(FastIndexBuild, MarksSafeExactlyTheNodesOverRegularItems) {
    for (const int count : {2000, 70000}) {
        SCOPED_TRACE(count);
        const Crowd crowd(count, 13, true, 30);
        SafeCount marks;
        safe_by_definition(*crowd.fast, 0, 0, marks);
        EXPECT_EQ(marks.wrong, 0);
        EXPECT_GT(marks.safe, 0);
        EXPECT_GT(marks.unsafe, 0);
    }
}

TEST(FastIndexQueries, AnswerAsThePlainWalksAndTheFullScan) {
    struct Case {
        const char *name;
        int count;
        bool degenerate;
        int cylinders;
        bool unbounded;
    };
    const Case cases[] = {{"crowd", 2000, false, 30, false},
                          {"degenerate", 1500, true, 30, false},
                          {"unbounded", 1500, true, 30, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Crowd crowd(c.count, 11, c.degenerate, c.cylinders, c.unbounded);
        // The oracle: the plain octree walks, or the full scan with the unbounded cylinder.
        const std::unique_ptr<RayIndex> literal = build_index(crowd.spheres, crowd.cylinders, IndexChoice::literal);
        const std::vector<Sphere> &spheres = crowd.spheres;
        std::mt19937_64 random(3);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        int hits = 0;
        for (int i = 0; i < 4000; ++i) {
            Ray ray;
            // From outside, from inside the crowd, and from the surface of a sphere.
            if (i % 3 == 0) ray.origin = {unit(random) * 30.0, unit(random) * 30.0, 30.0};
            else if (i % 3 == 1) ray.origin = {unit(random) * 8.0, unit(random) * 8.0, -20.0 + unit(random) * 8.0};
            else ray.origin = spheres[i % spheres.size()].center + Vec3{0.0, 0.0, spheres[i % spheres.size()].radius};
            ray.direction = {unit(random), unit(random), unit(random) - (i % 3 == 0 ? 1.5 : 0.0)};
            if (i % 7 == 0) ray.direction = ray.direction * 1e-3;  // parameters are not lengths
            if (i % 5 == 3) {
                // Along an axis: the other two slabs give no parameter limits.
                const double sign = i % 2 == 0 ? 1.0 : -1.0;
                ray.direction = (i / 5) % 3 == 0 ? Vec3{sign, 0.0, 0.0} : (i / 5) % 3 == 1 ? Vec3{0.0, sign, 0.0} : Vec3{0.0, 0.0, sign};
            } else if (i % 5 == 4) {
                ray.direction.y = 1e-160;  // too slight an axis to bound parameters with
            }
            if (i % 11 == 6) {
                // Tangent to a sphere's surface, so its test and its bounds' are decided by rounding.
                const Sphere &s = spheres[(i * 7) % spheres.size()];
                const Vec3 touch = s.center + Vec3{s.radius, 0.0, 0.0};
                ray.direction = Vec3{0.0, 1.0, -1.0};
                ray.origin = touch - ray.direction * 3.0;
            }
            Ray plain = ray;
            literal->closest_hit(plain);
            Ray fast = ray;
            crowd.fast->closest_hit(fast);
            ASSERT_EQ(fast.hit, plain.hit) << "ray " << i;
            ASSERT_TRUE(same_bits(fast.distance, plain.distance)) << "ray " << i;
            hits += plain.hit != nullptr;

            for (double distance : {0.5, 5.0, 40.0, static_cast<double>(INFINITY)}) {
                const ShadowResult oracle = literal->shadow_transmission(ray, distance);
                const Vec3 expected = oracle.transmission;
                const bool blocked = oracle.blocked;
                const ShadowResult shadow = crowd.fast->shadow_transmission(ray, distance);
                ASSERT_TRUE(same_bits(shadow.transmission.x, expected.x) && same_bits(shadow.transmission.y, expected.y) &&
                            same_bits(shadow.transmission.z, expected.z))
                    << "ray " << i << ", distance " << distance;
                ASSERT_EQ(shadow.blocked, blocked) << "ray " << i;
            }
        }
        EXPECT_GT(hits, 1000);
    }
}
