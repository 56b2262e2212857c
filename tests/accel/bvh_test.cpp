// The box hierarchy: its leaves hold every item once inside boxes that hold theirs, and the walks
// through it answer bit for bit as the plain walks do, on scenes made to break the rank, grouping
// and culling arguments (ties, products that underflow or turn NaN, more hits than the walk
// keeps, a tree too deep to replay, huge and tiny scales, grazing rays).
#include "accel/bvh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "accel/fast_index.h"
#include "accel/light_buffer.h"
#include "accel/octree.h"
#include "accel/ray_index.h"

namespace {
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(Vec3 a, Vec3 b) { return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z); }

struct Glass {
    Vec3 colour{0.9, 0.5, 0.7};
    double coefficient = 0.6;
};

// Primitives with their fast index, and the plain octree over them unless a cylinder is
// unbounded.
struct TestScene {
    std::vector<Sphere> spheres;
    std::vector<Cylinder> cylinders;
    std::vector<const Primitive *> primitives;
    bool has_unbounded = false;
    std::unique_ptr<FastIndex> fast;
    std::unique_ptr<OctreeNode> octree;

    void finish() {
        primitives = primitive_list(spheres, cylinders);
        for (const Cylinder &c : cylinders) has_unbounded = has_unbounded || c.length < 0.0;
        fast = build_fast_index(spheres, cylinders);
        if (!has_unbounded) octree = std::make_unique<OctreeNode>(build_octree(primitives));
    }
    Sphere &add(Vec3 center, double radius, Glass glass) {
        Sphere s;
        s.center = center;
        s.radius = radius;
        s.transmission_color = glass.colour;
        s.transmission_coefficient = glass.coefficient;
        spheres.push_back(s);
        return spheres.back();
    }
};

// Random spheres in a box of side 20 centred at (0, 0, -20), scaled by `scale`: a third opaque,
// every 13th twice (an exact tie on every hit), every 97th with radius 0, negative or NaN when
// `degenerate`. `glass` picks the transmissive spheres' factor from the sphere's index.
void crowd(TestScene &t, int count, unsigned seed, double scale, bool degenerate, const std::function<Glass(int)> &glass) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
    std::uniform_real_distribution<double> size(0.05, 0.6);
    t.spheres.reserve(static_cast<std::size_t>(count) * 2 + 64);
    for (int i = 0; i < count; ++i) {
        const Vec3 center{coordinate(random) * scale, coordinate(random) * scale, (coordinate(random) - 20.0) * scale};
        double radius = size(random) * scale;
        if (degenerate && i % 97 == 5) radius = (i / 97) % 3 == 0 ? 0.0 : (i / 97) % 3 == 1 ? -0.4 : std::nan("");
        Glass g = glass(i);
        if (i % 3 == 0) g.coefficient = 0.0;
        t.add(center, radius, g);
        if (i % 13 == 0) t.add(center, radius, glass(i + 1));
    }
}

// Expected answers: the plain octree walks, or the full scan in array order.
Ray plain_closest(const TestScene &scene, Ray ray) {
    if (!scene.has_unbounded) {
        octree_closest_hit(*scene.octree, ray);
        return ray;
    }
    for (const Primitive *p : scene.primitives) {
        const double t = p->intersect(ray);
        if (t > 0.0 && (ray.hit == nullptr || t < ray.distance)) {
            ray.hit = p;
            ray.distance = t;
        }
    }
    return ray;
}

ShadowResult plain_shadow(const TestScene &scene, const Ray &ray, double distance) {
    ShadowResult result;
    if (!scene.has_unbounded) {
        result.transmission = octree_shadow_transmission(*scene.octree, ray, distance);
        return result;
    }
    for (const Primitive *p : scene.primitives) {
        const double t = p->intersect(ray);
        if (t > 0.0 && t < distance && pass_occluder(result.transmission, *p)) {
            result.blocked = true;
            break;
        }
    }
    return result;
}

// Rays of every kind the culling must survive, around a crowd at `scale`: from outside, from
// inside, from sphere surfaces, tangent to spheres, along axes, with long and short directions.
std::vector<Ray> rays_for(const TestScene &scene, double scale, int count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Ray> rays;
    const std::size_t n = scene.spheres.size();
    for (int i = 0; i < count; ++i) {
        Ray ray;
        const Sphere &s = scene.spheres[static_cast<std::size_t>(i * 7) % n];
        // From a sphere with a radius: a NaN radius gives a NaN origin, which no walk prunes for.
        switch (s.radius > 0.0 ? i % 6 : 1) {
        case 0: ray.origin = Vec3{unit(random) * 30.0, unit(random) * 30.0, 30.0} * scale; break;
        case 1: ray.origin = Vec3{unit(random) * 8.0, unit(random) * 8.0, -20.0 + unit(random) * 8.0} * scale; break;
        case 2: ray.origin = s.center + Vec3{0.0, 0.0, s.radius}; break;   // on a surface
        case 3: ray.origin = s.center; break;                              // inside a sphere
        default: ray.origin = Vec3{unit(random) * 12.0, unit(random) * 12.0, -5.0} * scale; break;
        }
        ray.direction = {unit(random), unit(random), unit(random) - (i % 6 == 0 ? 1.5 : 0.0)};
        if (i % 7 == 0) ray.direction = ray.direction * 1e-3;  // parameters are not lengths
        if (i % 5 == 3) {
            const double sign = i % 2 == 0 ? 1.0 : -1.0;
            ray.direction = (i / 5) % 3 == 0 ? Vec3{sign, 0.0, 0.0} : (i / 5) % 3 == 1 ? Vec3{0.0, sign, 0.0} : Vec3{0.0, 0.0, sign};
        } else if (i % 5 == 4) {
            ray.direction.y = 1e-160;  // too slight an axis to bound parameters with
        }
        if (i % 11 == 6 && s.radius > 0.0) {
            // Tangent to the sphere, so its test and its bounds' are decided by rounding.
            const Vec3 touch = s.center + Vec3{s.radius, 0.0, 0.0};
            ray.direction = Vec3{0.0, 1.0, -1.0};
            ray.origin = touch - ray.direction * (3.0 * scale);
        }
        rays.push_back(ray);
    }
    return rays;
}

struct Tally {
    int rays = 0;
    int hits = 0;
    int nearest_declined = 0;  // left to the octree walks
    int shadows = 0;
    int shadow_declined = 0;
    int shaded = 0;  // shadow answers other than (1, 1, 1)
    int dark = 0;    // shadow answers of zeros in every channel
};

bool all_zero(Vec3 v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }
bool finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Every ray's nearest hit and its shadow answers at several distances, from the hierarchy's walks
// and from the fast index's entry points, against the plain walks.
::testing::AssertionResult answers_as_plain(const TestScene &scene, const std::vector<Ray> &rays, double scale, Tally &tally) {
    const FastIndex *index = scene.fast.get();
    if (index == nullptr || !index->bvh) return ::testing::AssertionFailure() << "no hierarchy was built";
    ShadowHint hint;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const Ray plain = plain_closest(scene, rays[i]);
        Ray walked = rays[i];
        if (bvh_closest_hit(*index, walked)) {
            if (walked.hit != plain.hit || !same_bits(walked.distance, plain.distance))
                return ::testing::AssertionFailure() << "nearest hit differs on ray " << i;
        } else {
            ++tally.nearest_declined;
        }
        Ray fast = rays[i];
        index->closest_hit(fast);
        if (fast.hit != plain.hit || !same_bits(fast.distance, plain.distance))
            return ::testing::AssertionFailure() << "fast nearest hit differs on ray " << i;
        ++tally.rays;
        tally.hits += plain.hit != nullptr;
        for (double distance : {0.5 * scale, 5.0 * scale, 40.0 * scale, static_cast<double>(INFINITY)}) {
            const ShadowResult expected = plain_shadow(scene, rays[i], distance);
            ShadowResult shadow;
            ++tally.shadows;
            if (bvh_shadow_transmission(*index, rays[i], distance, shadow)) {
                if (!same_bits(shadow.transmission, expected.transmission) || shadow.blocked != expected.blocked)
                    return ::testing::AssertionFailure() << "shadow differs on ray " << i << " at distance " << distance;
            } else {
                ++tally.shadow_declined;
            }
            const ShadowResult entry = index->shadow_transmission(rays[i], distance);
            if (!same_bits(entry.transmission, expected.transmission) || entry.blocked != expected.blocked)
                return ::testing::AssertionFailure() << "fast shadow differs on ray " << i << " at distance " << distance;
            tally.shaded += !(expected.transmission == Vec3{1.0, 1.0, 1.0});
        }
        // The renderer's query, with one hint handed on from ray to ray and from the longest
        // distance to the shortest, so that hinted occluders are often missed, beyond the light
        // or met first: the plain answer, but for the signs of a product of zeros.
        for (double distance : {static_cast<double>(INFINITY), 40.0 * scale, 5.0 * scale, 0.5 * scale}) {
            const ShadowResult expected = plain_shadow(scene, rays[i], distance);
            const ShadowResult shadow = index->shadow_light(rays[i], distance, hint);
            const bool dark = all_zero(expected.transmission) && !expected.blocked;
            tally.dark += dark;
            if (dark ? !all_zero(shadow.transmission) || shadow.blocked
                     : !same_bits(shadow.transmission, expected.transmission) || shadow.blocked != expected.blocked)
                return ::testing::AssertionFailure() << "light's shadow differs on ray " << i << " at distance " << distance;
        }
    }
    return ::testing::AssertionSuccess();
}

Glass plain_glass(int) { return {}; }

// A crowd of 1500 for the packet tests at `scale`: with specks, radii a millionth of the crowd's
// (hits that rounding puts outside the boxes); with degenerate radii, also two spheres whose
// bounds overflow or turn NaN above their items, so the plain walk never reaches what lies
// below them, however the rays hit.
void packet_crowd(TestScene &t, unsigned seed, double scale, bool degenerate, bool specks,
                  const std::function<Glass(int)> &glass) {
    crowd(t, 1500, seed, scale, degenerate, glass);
    if (specks) {
        for (Sphere &s : t.spheres) s.radius *= 1e-6;
    }
    if (degenerate) {
        t.add({1e200, 0.0, -10.0}, 1e199, {});
        t.add({std::nan(""), 0.0, -10.0}, 1.0, {});
    }
}

// An unbounded cylinder (a negative length): with one in the scene the index ranks every item
// by its array position and tests what it cannot bound on every ray.
void add_unbounded_cylinder(TestScene &t, double scale) {
    Cylinder cylinder;
    cylinder.base_center = Vec3{1.0, 0.0, -20.0} * scale;
    cylinder.radius = 1.5 * scale;
    cylinder.length = -1.0;
    t.cylinders.push_back(cylinder);
}
}  // namespace

TEST(BoxHierarchy, LeavesHoldEveryItemOnceInsideTheirBoxes) {
    struct Case {
        const char *name;
        int count;
        bool degenerate;
        bool unbounded;
    };
    // The large crowd builds the root's subtrees on threads.
    const Case cases[] = {{"crowd", 3000, false, false},
                          {"degenerate", 2000, true, false},
                          {"unbounded", 2000, true, true},
                          {"large", 110000, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestScene t;
        crowd(t, c.count, 5, 1.0, c.degenerate, plain_glass);
        if (c.unbounded) add_unbounded_cylinder(t, 1.0);
        t.finish();
        const FastIndex &index = *t.fast;
        ASSERT_TRUE(index.bvh);
        const Bvh &bvh = *index.bvh;
        const std::size_t items = index.item_primitive.size();
        std::vector<int> seen(items, 0);
        std::size_t loose_items = 0;
        for (std::size_t p = 0; p < items; ++p)
            loose_items += !(static_cast<const Sphere *>(index.primitives[index.item_primitive[p]])->radius > 0.0);
        std::size_t loose_leaf_items = 0;
        // Every node, from the root: its lanes' boxes hold their items' boxes.
        std::vector<std::uint32_t> pending{0};
        std::size_t visited = 0;
        while (!pending.empty()) {
            const std::uint32_t at = pending.back();
            pending.pop_back();
            ++visited;
            const BvhNode &node = bvh.nodes[at];
            for (int k = 0; k < BvhNode::lanes; ++k) {
                const std::uint32_t info = node.info[k];
                if (info == 0) continue;
                if ((info & BvhNode::leaf_bit) == 0) {
                    ASSERT_GT(node.ref[k], at);  // children come after their parent
                    pending.push_back(node.ref[k]);
                    continue;
                }
                const bool loose = (info & BvhNode::loose_bit) != 0;
                for (std::uint32_t j = 0; j < (info & BvhNode::count_mask); ++j) {
                    const std::uint32_t p = node.ref[k] + j;
                    ASSERT_LT(p, items);
                    ++seen[p];
                    const Sphere &s = *static_cast<const Sphere *>(index.primitives[index.item_primitive[p]]);
                    if (!(s.radius > 0.0)) {
                        ASSERT_TRUE(loose) << "an irregular item under a box that is tested";
                        ++loose_leaf_items;
                        continue;
                    }
                    if (loose) continue;
                    const Box box = s.bounding_box();
                    EXPECT_LE(node.lo[0][k], box.min.x);
                    EXPECT_LE(node.lo[1][k], box.min.y);
                    EXPECT_LE(node.lo[2][k], box.min.z);
                    EXPECT_GE(node.hi[0][k], box.max.x);
                    EXPECT_GE(node.hi[1][k], box.max.y);
                    EXPECT_GE(node.hi[2][k], box.max.z);
                }
            }
        }
        EXPECT_EQ(visited, bvh.nodes.size());  // no node left unreachable
        for (std::size_t p = 0; p < items; ++p) ASSERT_EQ(seen[p], 1) << "item " << p;
        EXPECT_EQ(loose_leaf_items, loose_items);
        if (c.degenerate && !c.unbounded) {
            EXPECT_GT(loose_items, 0u);
        }
    }
}

TEST(BoxHierarchyQueries, AnswerAsThePlainWalks) {
    struct Case {
        const char *name;
        double scale;
        bool degenerate;
        std::function<Glass(int)> glass;
        bool zeros_final = false;  // products of zeros may end a walk as soon as one is met
    };
    constexpr double huge = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"crowd", 1.0, false, plain_glass},
        {"degenerate radii", 1.0, true, plain_glass},
        // A few glass spheres among opaque ones, some with channels of zero, one of them -0:
        // the opaque ones and those whose factors are zeros end a walk wherever they are met.
        {"mostly opaque", 1.0, false,
         [](int i) {
             return i % 40 == 1 ? Glass{{0.9, i % 80 == 1 ? 0.0 : 0.5, 0.7}, 0.6}
                                : Glass{{i % 4 == 0 ? -1.0 : 0.5, 0.5, 0.5}, 0.0};
         },
         true},
        // Glass factors of 2^-12: the tree's 29 glass items (a third of every fortieth sphere is
        // made opaque, and three are added twice) keep the products far from underflowing.
        {"mostly opaque, dark glass", 1.0, true,
         [](int i) { return i % 40 == 1 ? Glass{{0x1p-12, 0x1p-12, 1.0}, 1.0} : Glass{{1.0, 1.0, 1.0}, 0.0}; }, true},
        // 2^-40: thirteen of them underflow, so the exact walk answers.
        {"mostly opaque, darker glass", 1.0, false,
         [](int i) { return i % 40 == 1 ? Glass{{0x1p-40, 0x1p-40, 1.0}, 1.0} : Glass{{1.0, 1.0, 1.0}, 0.0}; }},
        // Factors of 2^-300: two of them multiply to a product whose square is zero, so the
        // plain walk returns early with a tiny nonzero product; partly zero channels too.
        {"underflowing glass", 1.0, false,
         [](int i) { return Glass{{0x1p-300, i % 2 ? 0x1p-200 : 0.0, 0.5}, 1.0}; }},
        // Factors past 1 and infinite ones: products overflow, and infinity times a zero factor
        // is NaN, so no hit may be skipped after an opaque one.
        {"bright glass", 1.0, false,
         [](int i) { return Glass{{i % 5 == 0 ? huge : 3.0, 1e300, -2.0}, i % 7 == 0 ? 1e10 : 0.8}; }},
        {"negative zero", 1.0, false, [](int) { return Glass{{-0.5, 0.25, -1.0}, 1.0}; }},
        {"tiny scale", 1e-20, false, plain_glass},
        {"huge scale", 1e30, false, plain_glass},
    };
    // The walks with and without AVX2 instructions (where the processor has them).
    for (bool avx2 : {true, false}) {
        const bool before = bvh_use_avx2(avx2);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (avx2 ? "" : ", without AVX2"));
            TestScene t;
            crowd(t, 1500, 11, c.scale, c.degenerate, c.glass);
            t.finish();
            ASSERT_TRUE(t.fast->bvh);
            EXPECT_EQ(t.fast->bvh->zeros_final, c.zeros_final);
            Tally tally;
            EXPECT_TRUE(answers_as_plain(t, rays_for(t, c.scale, 3000, 3), c.scale, tally));
            EXPECT_GT(tally.dark, tally.shadows / 20);
            EXPECT_GT(tally.hits, tally.rays / 4);
            EXPECT_GT(tally.shaded, tally.shadows / 20);
            // Rays with a zero or negligible direction component are walked here too.
            EXPECT_EQ(tally.nearest_declined, 0);
            EXPECT_EQ(tally.shadow_declined, 0);
        }
        bvh_use_avx2(before);
    }
}

// Rays that start on a sphere or leave one behind them, where the leaves' sphere filter may skip
// the exact test only where that test surely returns no hit: each case's nearest hit is the
// sphere named, found only by its exact test, one by one and in packets of many origins.
TEST(BoxHierarchyQueries, SpheresTheRayLeavesAreTestedWhereTheyMayStillHit) {
    TestScene t;
    crowd(t, 200, 5, 1.0, false, plain_glass);
    // Far out (loose: its box bounds nothing), so that b = 2 w.D overflows when squared and the
    // discriminant is infinite: its test gives an infinite parameter for a ray moving away.
    t.add({-1e94, 30.0, -20.0}, 9.9e93, {});
    // The ray starts on its surface (c is exactly 0) and leaves it along a tangent, b so small
    // that b * b rounds to a subnormal above b^2, so its test gives a tiny parameter.
    t.add({0.0, 40.0, -20.0}, 1.0, {});
    const std::size_t far = t.spheres.size() - 2, touched = t.spheres.size() - 1;
    t.finish();
    ASSERT_TRUE(t.fast->bvh);
    struct Case {
        const char *name;
        Vec3 origin;
        Vec3 direction;
        std::size_t sphere;  // the nearest hit
    };
    const double tiny = std::sqrt(1.6) * 0x1p-538;  // b = 2 tiny: b^2 is 1.6 times the least subnormal
    const Case cases[] = {
        {"away from a far sphere", {0.0, 30.0, -20.0}, {0x1p199, 0x1p150, 0x1p150}, far},
        {"along a tangent from the surface", {0.0, 40.0, -19.0}, {1.0, 1.0, tiny}, touched},
    };
    for (bool avx2 : {true, false}) {
        const bool before = bvh_use_avx2(avx2);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (avx2 ? "" : ", without AVX2"));
            Ray ray;
            ray.origin = c.origin;
            ray.direction = c.direction;
            const Ray plain = plain_closest(t, ray);
            ASSERT_EQ(plain.hit, t.primitives[c.sphere]);
            Tally tally;
            EXPECT_TRUE(answers_as_plain(t, {ray}, 1.0, tally));
            // With rays from elsewhere around it, walked together where its axes bound parameters.
            std::vector<Ray> asked(8, ray);
            for (std::size_t i = 1; i < asked.size(); ++i) asked[i].origin.x += 0.25 * static_cast<double>(i);
            std::vector<Ray> packet = asked;
            t.fast->closest_hits(packet.data(), static_cast<int>(packet.size()));
            for (std::size_t i = 0; i < packet.size(); ++i) {
                const Ray expected = plain_closest(t, asked[i]);
                EXPECT_EQ(packet[i].hit, expected.hit) << i;
                EXPECT_TRUE(same_bits(packet[i].distance, expected.distance)) << i;
            }
        }
        bvh_use_avx2(before);
    }
}

// Specks (radius 1e-7) at both ends of a flat node 2 long, whose bound passes within some 1e-14
// of their far sides: less than the rounding of a speck's own test, which reports hits for rays
// passing outside it by up to some 1e-5 from 20 away, some 1e-12 from 0.05 away. So many rays
// past a speck's far side hit it by its test and still never reach it in the plain walk. Either
// the pair is an octree leaf of its own, or three more specks split the node and each speck is a
// leaf of its own, whose bound holds it with a slack of 0.73 r: enough for a hit from 0.05 away
// to pass that bound's test, not the node's. Only hits whose bound tests are sure to pass, every
// one above the item, may count as reached without repeating those tests, in every walk.
TEST(BoxHierarchyQueries, HitsCountAsReachedUntestedOnlyWhereTheBoundTestsMustPass) {
    const double r = 1e-7;
    struct Case {
        const char *name;
        bool split;           // each speck a leaf of its own
        double away;                // the rays' origins' distance from the speck aimed at
        double past_from, past_to;  // how far out from the speck's centre the rays pass, in radii
        double across;              // and how far to its side at most
    } cases[] = {
        {"pairs as leaves", false, 20.0, 0.0, 40.0, 2.0},
        {"specks as leaves", true, 0.05, 1.0 - 1e-4, 1.0 + 1e-4, 3e-3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestScene t;
        const std::size_t per_cell = c.split ? 5 : 2;
        for (int cell = 0; cell < 64; ++cell) {  // a grid of 4 x 4 x 4 nodes, 100 apart
            const Vec3 pair{100.0 * (cell % 4) - 150.0, 100.0 * (cell / 4 % 4) - 150.0, 100.0 * (cell / 16) - 150.0};
            t.add(pair - Vec3{1.0, 0.0, 0.0}, r, {});
            t.add(pair + Vec3{1.0, 0.0, 0.0}, r, {});
            if (c.split) {  // one speck per octant of the node's centre, the node no less flat
                const double step = 1e-3 * r;
                t.add(pair + Vec3{-0.5, -step, 0.0}, r, {});
                t.add(pair + Vec3{0.5, -step, 0.0}, r, {});
                t.add(pair + Vec3{0.0, 0.0, -step}, r, {});
            }
        }
        t.finish();
        ASSERT_TRUE(t.fast->bvh);
        std::mt19937_64 random(8);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        std::vector<Ray> rays;
        int unreached = 0;  // rays the speck's test hits that the plain walk does not take to it
        for (int i = 0; i < 4096; ++i) {
            const std::size_t end = static_cast<std::size_t>(i % 2);  // the node's low or high end
            const std::size_t speck = static_cast<std::size_t>(i * 37 % 128 / 2) * per_cell + end;
            const Sphere &s = t.spheres[speck];
            const double outwards = end == 0 ? -1.0 : 1.0;
            const double past = r * (c.past_to - (c.past_to - c.past_from) * (0.5 + 0.5 * unit(random)));
            const Vec3 aim = s.center + Vec3{outwards * past, c.across * r * unit(random), 0.0};
            Ray ray;
            // Square to the node's axis but for a slope that lets every axis bound parameters.
            ray.origin = aim + Vec3{1e-9 * unit(random), 0.015 * c.away * unit(random), c.away};
            ray.direction = aim - ray.origin;
            rays.push_back(ray);
            unreached += s.intersect(ray) > 0.0 && plain_closest(t, ray).hit != &s;
        }
        EXPECT_GT(unreached, 40);
        Tally tally;
        EXPECT_TRUE(answers_as_plain(t, rays, 1.0, tally));
        for (bool avx2 : {true, false}) {
            const bool before = bvh_use_avx2(avx2);
            SCOPED_TRACE(avx2 ? "packets" : "packets without AVX2");
            for (bool shared : {false, true}) {
                for (std::size_t first = 0; first < rays.size(); first += bvh_packet_rays) {
                    std::vector<Ray> asked(rays.begin() + static_cast<long>(first),
                                           rays.begin() + static_cast<long>(first + bvh_packet_rays));
                    if (shared) {
                        // The packet's rays from one origin, each still aimed where it was.
                        for (Ray &ray : asked) {
                            const Vec3 aim = ray.origin + ray.direction;
                            ray.origin = asked[0].origin;
                            ray.direction = aim - ray.origin;
                        }
                    }
                    std::vector<Ray> walked = asked;
                    t.fast->closest_hits(walked.data(), static_cast<int>(walked.size()));
                    std::vector<double> distances(asked.size(), 1.5);
                    std::vector<ShadowResult> shadows(asked.size());
                    ShadowHint hint;
                    const std::uint64_t answered = bvh_shadow_lights(*t.fast, asked.data(), distances.data(),
                                                                     static_cast<int>(asked.size()), hint, shadows.data());
                    EXPECT_NE(answered, 0u);
                    for (std::size_t i = 0; i < asked.size(); ++i) {
                        const Ray expected = plain_closest(t, asked[i]);
                        EXPECT_EQ(walked[i].hit, expected.hit) << first + i;
                        EXPECT_TRUE(same_bits(walked[i].distance, expected.distance)) << first + i;
                        if (((answered >> i) & 1u) == 0) continue;
                        const ShadowResult plain = plain_shadow(t, asked[i], distances[i]);
                        EXPECT_TRUE(same_bits(shadows[i].transmission, plain.transmission)) << first + i;
                    }
                }
            }
            bvh_use_avx2(before);
        }
    }
}

TEST(BoxHierarchy, LeftOutWhereFloatBoxesBoundNothing) {
    // Coordinates past the float range, or a whole scene finer than its precision: the octree
    // walks serve these (the differential test renders them).
    for (double scale : {1e40, 1e-35}) {
        SCOPED_TRACE(scale);
        TestScene t;
        crowd(t, 300, 2, scale, false, plain_glass);
        t.finish();
        EXPECT_FALSE(t.fast->bvh);
    }
}

TEST(BoxHierarchyQueries, HandOverWhatTheirListsCannotHold) {
    // 80 glass spheres strung along one line, each crossed twice by rays down the line: more
    // hits than the shadow walk keeps, so it hands the ray to the octree walk; and nested spheres,
    // whose octree is too deep to replay with a fixed stack.
    struct Case {
        const char *name;
        std::function<void(TestScene &)> make;
        Ray ray;
    };
    const Case cases[] = {
        {"string of glass",
         [](TestScene &t) {
             t.spheres.reserve(80);
             for (int i = 0; i < 80; ++i) t.add({0.0, 0.0, -3.0 * i}, 1.0, {{0.99, 0.98, 0.97}, 1.0});
         },
         {{0.01, 0.02, 10.0}, {0.0, 0.0, -1.0}}},
        {"nested",
         [](TestScene &t) {
             // Each octree level peels off one sphere (as in the deep recursion tests).
             t.spheres.reserve(200);
             for (int i = 1; i <= 200; ++i) t.add({i * 1e-9, 0.0, 0.0}, i, {{0.999, 0.999, 0.999}, 1.0});
         },
         {{-500.0, 0.3, 0.2}, {1.0, 0.0, 0.0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestScene t;
        c.make(t);
        t.finish();
        const FastIndex &index = *t.fast;
        ASSERT_TRUE(index.bvh);
        ShadowResult shadow;
        EXPECT_FALSE(bvh_shadow_transmission(index, c.ray, 1e6, shadow));
        const ShadowResult fast = index.shadow_transmission(c.ray, 1e6);
        const Vec3 plain = octree_shadow_transmission(*t.octree, c.ray, 1e6);
        EXPECT_TRUE(same_bits(fast.transmission, plain));
        EXPECT_LT(plain.x, 0.9);  // the ray did pass through the glass
        Ray walked = c.ray;
        ASSERT_TRUE(bvh_closest_hit(index, walked));
        const Ray expected = plain_closest(t, c.ray);
        EXPECT_EQ(walked.hit, expected.hit);
        EXPECT_TRUE(same_bits(walked.distance, expected.distance));
        Tally tally;
        EXPECT_TRUE(answers_as_plain(t, rays_for(t, 1.0, 600, 9), 1.0, tally));
    }
}

TEST(BoxHierarchyQueries, KeepHitsThatRoundingPutsOutsideTheBoxes) {
    // Specks of radius 1e-7 seen from 1e4 away: the square of the distance swamps the square of
    // the radius, so the computed tests report hits for rays that pass well outside a speck's
    // box (and its bounds'). The culling must keep every one of them.
    TestScene t;
    crowd(t, 1500, 21, 1.0, false, plain_glass);
    for (Sphere &s : t.spheres) s.radius *= 1e-6;
    t.finish();
    std::mt19937_64 random(4);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Ray> rays;
    int outside = 0;  // plain hits whose point lies outside the speck's box
    for (int i = 0; i < 3000; ++i) {
        const Sphere &s = t.spheres[static_cast<std::size_t>(i * 7) % t.spheres.size()];
        Ray ray;
        ray.direction = {unit(random), unit(random), unit(random)};
        const Vec3 aim = s.center + Vec3{unit(random), unit(random), unit(random)} * 2e-5;
        ray.origin = aim - ray.direction * 1e4;
        rays.push_back(ray);
        const Ray plain = plain_closest(t, ray);
        if (plain.hit == &s) {
            const Vec3 p = ray.at(plain.distance);
            const Box box = s.bounding_box();
            outside += p.x < box.min.x || p.y < box.min.y || p.z < box.min.z || p.x > box.max.x || p.y > box.max.y ||
                       p.z > box.max.z;
        }
    }
    EXPECT_GT(outside, 50);
    Tally tally;
    EXPECT_TRUE(answers_as_plain(t, rays, 1.0, tally));
}

namespace {
// Packets of rays from one origin: a tile's bundle of neighbouring directions (as the camera
// makes them), directions towards spheres' rims (or close past specks), axis directions, ones with a negligible component, a zero
// one, and rays tangent to spheres, in packets of every size up to the limit. Each ray must get
// exactly its one-ray answer, and every ray from the shared origin within the walk's limits must
// be answered by the packet walk itself.
::testing::AssertionResult packets_answer_as_plain(const TestScene &scene, Vec3 origin, bool speck, unsigned seed,
                                                   int &packed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const FastIndex &index = *scene.fast;
    for (int count = 1; count <= bvh_packet_rays; count += count < 9 ? 1 : 11) {
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<Ray> rays(static_cast<std::size_t>(count));
            const Vec3 aim{unit(random) * 0.4, unit(random) * 0.4, -1.0};
            for (int i = 0; i < count; ++i) {
                Ray &ray = rays[static_cast<std::size_t>(i)];
                ray.origin = origin;
                if (kind == 0) {
                    ray.direction = aim + Vec3{(i % 8) * 2e-3, (i / 8) * -2e-3, 0.0};  // a tile
                } else {
                    // Towards a sphere's rim, where its test and its bounds' tests are decided by
                    // rounding (within 2e-5 of a speck's centre: outside its box).
                    const Sphere &s = scene.spheres[random() % scene.spheres.size()];
                    const Vec3 u{unit(random), unit(random), unit(random)};
                    // A negative radius tests as its magnitude, whatever the octree's bounds make of it.
                    const double r = std::fabs(s.radius);
                    const double reach = speck ? 2e-5 : r * (1.0 + unit(random) * 1e-9) / std::sqrt(dot(u, u));
                    ray.direction = (s.center + u * reach) - origin;
                    if (!(r > 0.0)) ray.direction = {unit(random), unit(random), unit(random)};
                }
                if (kind == 2) {
                    switch (i % 6) {
                    case 0: ray.direction = Vec3{0.0, 0.0, i % 4 == 0 ? 1.0 : -1.0}; break;
                    case 1: ray.direction.x = 1e-160; break;
                    case 2: ray.direction = Vec3{0.0, 0.0, 0.0}; break;  // outside the limits
                    case 3: {
                        // Towards a point tangent to a sphere of the scene.
                        const Sphere &s = scene.spheres[static_cast<std::size_t>(i * 31) % scene.spheres.size()];
                        if (s.radius > 0.0) ray.direction = (s.center + Vec3{s.radius, 0.0, 0.0}) - origin;
                        break;
                    }
                    default: break;
                    }
                }
            }
            std::vector<Ray> answered = rays;
            const std::uint64_t mask = bvh_closest_hits(index, answered.data(), count);
            std::vector<Ray> entry = rays;
            index.closest_hits(entry.data(), count);
            for (int i = 0; i < count; ++i) {
                const Ray &ray = rays[static_cast<std::size_t>(i)];
                const Ray plain = plain_closest(scene, ray);
                Ray alone = ray;
                const bool walked = bvh_closest_hit(index, alone);
                const bool in_packet = ((mask >> i) & 1u) != 0;
                if (in_packet && !walked)
                    return ::testing::AssertionFailure() << "the packet walk took ray " << i << " of " << count
                                                         << ", which is outside the walks' limits";
                packed += in_packet;
                const Ray &got = answered[static_cast<std::size_t>(i)];
                if (in_packet && (got.hit != plain.hit || !same_bits(got.distance, plain.distance)))
                    return ::testing::AssertionFailure() << "packet hit differs on ray " << i << " of " << count
                                                         << ", kind " << kind;
                const Ray &got_entry = entry[static_cast<std::size_t>(i)];
                if (got_entry.hit != plain.hit || !same_bits(got_entry.distance, plain.distance))
                    return ::testing::AssertionFailure() << "closest_hits differs on ray " << i << " of " << count
                                                         << ", kind " << kind;
            }
        }
    }
    return ::testing::AssertionSuccess();
}
}  // namespace

TEST(BoxHierarchyQueries, PacketsAnswerAsThePlainWalks) {
    struct Case {
        const char *name;
        double scale;
        bool degenerate;
        bool unbounded;
        bool specks;  // radii of 1e-7 seen from afar: hits that rounding puts outside the boxes
    };
    const Case cases[] = {
        {"crowd", 1.0, false, false, false},      {"degenerate radii", 1.0, true, false, false},
        {"unbounded cylinder", 1.0, false, true, false}, {"tiny scale", 1e-20, false, false, false},
        {"huge scale", 1e30, false, false, false}, {"specks", 1.0, false, false, true},
    };
    for (bool avx2 : {true, false}) {
        const bool before = bvh_use_avx2(avx2);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (avx2 ? "" : ", without AVX2"));
            TestScene t;
            packet_crowd(t, 17, c.scale, c.degenerate, c.specks, plain_glass);
            if (c.unbounded) add_unbounded_cylinder(t, c.scale);
            t.finish();
            ASSERT_TRUE(t.fast->bvh);
            const Sphere &some = t.spheres[40];
            // From outside the crowd (also from far away), from inside it, from inside a sphere,
            // and from a sphere's surface.
            const Vec3 origins[] = {Vec3{0.0, 0.0, 30.0} * c.scale, Vec3{0.0, 0.0, 1e4} * c.scale,
                                    Vec3{1.0, -2.0, -18.0} * c.scale, some.center,
                                    some.center + Vec3{0.0, 0.0, some.radius}};
            int packed = 0;
            unsigned seed = 1;
            for (const Vec3 &origin : origins) {
                EXPECT_TRUE(packets_answer_as_plain(t, origin, c.specks, seed++, packed));
            }
            EXPECT_GT(packed, 1000);
        }
        bvh_use_avx2(before);
    }
}

// Packets whose rays all go one way on each axis, where the walk may decide a child for the
// whole packet from its rays' extreme directions: tight tiles that enter every box on their way
// together (a big sphere ahead, or a sphere seen from very far), tiles that miss the crowd
// together, tiles that pass a box's edge, a lone ray, and rays nearly parallel to an axis, one
// sign each, whose 1 / D are huge and differ. Each ray must get exactly the plain walk's answer.
TEST(BoxHierarchyQueries, PacketsGoingOneWayAnswerAsThePlainWalks) {
    TestScene t;
    crowd(t, 1500, 23, 1.0, false, plain_glass);
    const Sphere &big = t.add({2.0, 3.0, -40.0}, 6.0, {});
    const Vec3 big_center = big.center;
    t.finish();
    ASSERT_TRUE(t.fast->bvh);
    struct Case {
        const char *name;
        Vec3 origin;
        int count;
        std::function<Vec3(int, int)> direction;  // of ray i of tile n
        int hits;       // rays of a tile with a hit in the plain walk: -1 any number, else exactly this many
        int tiles = 1;  // packets of the case
    };
    // Tiles of up to 0.16 across, aimed at random into one octant (each component's sign is
    // kept across the tile), so that the rays' entries and limits differ within a child.
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> aims;
    for (int n = 0; n < 200; ++n) {
        const double spread = n % 3 == 0 ? 1e-7 : n % 3 == 1 ? 2e-3 : 2e-2;
        const Vec3 sign{n % 2 == 0 ? 1.0 : -1.0, (n / 2) % 2 == 0 ? 1.0 : -1.0, -1.0};
        aims.push_back(Vec3{sign.x * (8.0 * spread + unit(random) * 0.4), sign.y * (8.0 * spread + unit(random) * 0.4),
                            -1.0});
        aims.push_back(Vec3{spread, 0.0, 0.0});
    }
    const auto tile = [&](int n, int i) {
        const Vec3 aim = aims[static_cast<std::size_t>(2 * n)];
        const double spread = aims[static_cast<std::size_t>(2 * n + 1)].x;
        return aim + Vec3{(aim.x < 0.0 ? -1.0 : 1.0) * (i % 8) * spread, (aim.y < 0.0 ? -1.0 : 1.0) * (i / 8) * spread, 0.0};
    };
    const Vec3 eye{0.5, 0.25, 30.0};
    const Vec3 far{0.5, 0.25, 1e60};
    const Case cases[] = {
        {"a tight tile on a big sphere", eye, 64,
         [&](int, int i) { return (big_center - eye) + Vec3{(i % 8) * 1e-7, (i / 8) * 1e-7, 0.0}; }, 64},
        {"tiles into the crowd", eye, 64, tile, -1, 200},
        {"tiles from inside the crowd", Vec3{1.0, -2.0, -12.0}, 64, tile, -1, 200},
        {"tiles from a sphere's centre", big_center, 64, tile, 64, 200},
        {"a tile missing the crowd", eye, 64,
         [&](int, int i) { return Vec3{1.0 + (i % 8) * 1e-3, 1.0 + (i / 8) * 1e-3, -1.0}; }, 0},
        {"a tile along a box's edge", eye, 64,
         [&](int, int i) { return Vec3{0.3 + (i % 8) * 1e-2, 0.02 + (i / 8) * 1e-2, -1.0}; }, -1},
        {"a tile seen from very far", far, 64,
         [&](int, int i) { return (big_center - far) + Vec3{(i % 8) * 0.1, (i / 8) * 0.1, 0.0}; }, 64},
        {"a lone ray", eye, 1, [&](int, int) { return (big_center - eye) + Vec3{5.9, 0.0, 0.0}; }, -1},
        {"a lone ray past a sphere", eye, 1, [&](int, int) { return (big_center - eye) + Vec3{6.5, 0.0, 0.0}; }, -1},
        {"nearly parallel to z, one sign", Vec3{1.0, -2.0, -18.0}, 64,
         [&](int, int i) { return Vec3{1e-140 * (1.0 + i * 0.37), 2e-140 * (64.0 - i), -1.0}; }, -1},
        {"nearly parallel to x, one sign", Vec3{-40.0, 0.3, -20.0}, 64,
         [&](int, int i) { return Vec3{1.0, -1e-13 * (1 + i % 8), 1e-13 * (1 + i / 8)}; }, -1},
    };
    for (bool avx2 : {true, false}) {
        const bool before = bvh_use_avx2(avx2);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (avx2 ? "" : ", without AVX2"));
          for (int n = 0; n < c.tiles; ++n) {
            SCOPED_TRACE("tile " + std::to_string(n));
            std::vector<Ray> rays(static_cast<std::size_t>(c.count));
            for (int i = 0; i < c.count; ++i) {
                rays[static_cast<std::size_t>(i)].origin = c.origin;
                rays[static_cast<std::size_t>(i)].direction = c.direction(n, i);
            }
            std::vector<Ray> answered = rays;
            const std::uint64_t mask = bvh_closest_hits(*t.fast, answered.data(), c.count);
            EXPECT_EQ(mask, c.count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << c.count) - 1);
            int hits = 0;
            for (int i = 0; i < c.count; ++i) {
                const Ray plain = plain_closest(t, rays[static_cast<std::size_t>(i)]);
                const Ray &got = answered[static_cast<std::size_t>(i)];
                hits += plain.hit != nullptr;
                EXPECT_TRUE(got.hit == plain.hit && same_bits(got.distance, plain.distance)) << "ray " << i;
            }
            if (c.hits >= 0) {
                EXPECT_EQ(hits, c.hits);
            }
          }
        }
        bvh_use_avx2(before);
    }
}

TEST(BoxHierarchyQueries, PacketsOfSeveralOriginsLeaveOnlyRaysOutsideTheLimits) {
    TestScene t;
    crowd(t, 1500, 17, 1.0, false, plain_glass);
    t.finish();
    std::vector<Ray> rays(20);
    for (std::size_t i = 0; i < rays.size(); ++i) {
        rays[i].origin = {0.0, 0.0, i == 7 ? 30.5 : 30.0};  // one ray from elsewhere
        rays[i].direction = {0.01 * static_cast<double>(i) + 0.003, -0.02, -1.0};
    }
    // Ray 0 is outside the limits (a zero direction) and ray 1, along the z axis, bounds nothing
    // across it: both are handed back, whether the others share an origin or not.
    rays[0].direction = {0.0, 0.0, 0.0};
    rays[1].direction = {0.0, 0.0, -1.0};
    const std::uint64_t all = (std::uint64_t{1} << 20) - 1;
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one origin" : "two origins");
        std::vector<Ray> packet = rays;
        packet[7].origin.z = shared ? 30.0 : 30.5;
        std::vector<Ray> answered = packet;
        EXPECT_EQ(bvh_closest_hits(*t.fast, answered.data(), 20), all & ~std::uint64_t{3});
        EXPECT_TRUE(answered[0].hit == nullptr && answered[0].distance == 0.0 && same_bits(answered[0].direction.x, 0.0));
        // Through the index, every ray gets its own answer either way.
        answered = packet;
        t.fast->closest_hits(answered.data(), 20);
        int hits = 0;
        for (std::size_t i = 0; i < packet.size(); ++i) {
            const Ray plain = plain_closest(t, packet[i]);
            EXPECT_EQ(answered[i].hit, plain.hit) << i;
            EXPECT_TRUE(same_bits(answered[i].distance, plain.distance)) << i;
            hits += plain.hit != nullptr;
        }
        EXPECT_GT(hits, 5);
    }
}

namespace {
// Rays from many origins, as a tile's hits cast their mirror and transmitted rays: from a patch
// of one sphere's surface in neighbouring directions (off a large mirror), or from points on
// spheres anywhere in all directions (off small ones), just off the surface or on it. Mixed in:
// rays from inside spheres, tangent to spheres, past rims, along axes, with a negligible
// component or a zero direction (the last three handed back), from far away (1e4 and 1e7 times
// the scale, towards a sphere: with specks, hits only a margin as wide as the ray's own keeps),
// copies of the ray before, and rays through the centre of a sphere that is in the scene twice
// (the same t for both: rank decides). Each ray the packet walk takes must get its one-ray
// answer, and every ray through the index's entry point too.
struct OriginsTally {
    int rays = 0;
    int packed = 0;  // answered by the packet walk itself
    int hits = 0;
    int ties = 0;    // hits on a sphere that is in the scene twice
};

::testing::AssertionResult origins_packets_answer_as_plain(const TestScene &scene, double scale,
                                                           unsigned seed, OriginsTally &tally) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const FastIndex &index = *scene.fast;
    const std::vector<Sphere> &spheres = scene.spheres;
    std::vector<std::size_t> twins;  // spheres whose copy follows them
    for (std::size_t i = 0; i + 1 < spheres.size(); ++i) {
        if (spheres[i].radius > 0.0 && same_bits(spheres[i].center, spheres[i + 1].center) &&
            same_bits(spheres[i].radius, spheres[i + 1].radius))
            twins.push_back(i);
    }
    if (twins.empty()) return ::testing::AssertionFailure() << "no sphere is in the scene twice";
    const auto any_sphere = [&]() -> const Sphere & { return spheres[random() % spheres.size()]; };
    const auto surface = [&](const Sphere &s, Vec3 u) { return s.center + u * (std::fabs(s.radius) / std::sqrt(dot(u, u))); };
    for (int count = 1; count <= bvh_packet_rays; count += count < 9 ? 1 : 9) {
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<Ray> rays(static_cast<std::size_t>(count));
            const Sphere &near = any_sphere();
            const Vec3 base{unit(random), unit(random), unit(random)};
            const Vec3 heading{unit(random), unit(random), unit(random)};
            for (int i = 0; i < count; ++i) {
                Ray &ray = rays[static_cast<std::size_t>(i)];
                if (kind == 0) {
                    // A patch of a sphere, in neighbouring directions.
                    const Vec3 u = base + Vec3{(i % 8) * 1e-2, (i / 8) * 1e-2, 0.0};
                    ray.direction = heading + Vec3{(i % 8) * 2e-3, (i / 8) * -2e-3, 0.0};
                    ray.origin = surface(near, u) + ray.direction * (i % 2 ? 1e-4 * scale : 0.0);
                } else {
                    const Sphere &s = any_sphere();
                    ray.direction = {unit(random), unit(random), unit(random)};
                    ray.origin = surface(s, Vec3{unit(random), unit(random), unit(random)}) +
                                 ray.direction * (i % 2 ? 1e-4 * scale : 0.0);
                }
                // A sphere with a NaN radius gives a NaN origin, which the walks hand back: now and then.
                if (!finite(ray.origin) && i % 4 != 0) ray.origin = Vec3{unit(random), unit(random), -20.0} * scale;
                if (kind == 2) {
                    switch (i % 10) {
                    case 0: ray.origin = any_sphere().center; break;  // inside a sphere (or at a speck)
                    case 1: {
                        // Tangent to a sphere, so its test and its bounds' are decided by rounding.
                        const Sphere &s = spheres[static_cast<std::size_t>(i * 31) % spheres.size()];
                        if (!(s.radius > 0.0)) break;
                        ray.direction = Vec3{0.0, 1.0, -1.0};
                        ray.origin = (s.center + Vec3{s.radius, 0.0, 0.0}) - ray.direction * (3.0 * scale);
                        break;
                    }
                    case 2: {
                        // Past a sphere's rim, within a few ulps of grazing it.
                        const Sphere &s = any_sphere();
                        const Vec3 w{unit(random), unit(random), unit(random)};
                        const double reach = std::fabs(s.radius) * (1.0 + unit(random) * 1e-9) / std::sqrt(dot(w, w));
                        ray.direction = (s.center + w * reach) - ray.origin;
                        break;
                    }
                    case 3: ray.direction = Vec3{0.0, i % 4 == 1 ? 1.0 : -1.0, 0.0}; break;  // handed back
                    case 4: ray.direction.z = 1e-160; break;                                // handed back
                    case 5: ray.direction = Vec3{0.0, 0.0, 0.0}; break;                     // handed back
                    case 6:
                    case 7: {
                        // From far away towards a sphere: within 2e-9 of the distance of its
                        // centre, which for specks passes outside their boxes.
                        const Sphere &s = any_sphere();
                        const double far = (i % 10 == 6 ? 1e4 : 1e7) * scale;
                        const Vec3 aim = s.center + Vec3{unit(random), unit(random), unit(random)} * (far * 2e-9);
                        ray.origin = aim - ray.direction * (far / std::sqrt(dot(ray.direction, ray.direction)));
                        break;
                    }
                    case 8:
                        if (i > 0) ray = rays[static_cast<std::size_t>(i - 1)];  // the same ray twice
                        break;
                    default: break;
                    }
                }
                if (kind == 3) {
                    // Through the centre of a sphere that is there twice, from anywhere.
                    const Sphere &s = spheres[twins[random() % twins.size()]];
                    ray.direction = s.center - ray.origin;
                    if (i % 3 == 0) ray.direction = ray.direction * 1e-3;  // parameters are not lengths
                }
            }
            std::vector<Ray> answered = rays;
            const std::uint64_t mask = bvh_closest_hits(index, answered.data(), count);
            std::vector<Ray> entry = rays;
            index.closest_hits(entry.data(), count);
            for (int i = 0; i < count; ++i) {
                const Ray &ray = rays[static_cast<std::size_t>(i)];
                const Ray plain = plain_closest(scene, ray);
                Ray alone = ray;
                const bool walked = bvh_closest_hit(index, alone);
                const bool in_packet = ((mask >> i) & 1u) != 0;
                if (in_packet && !walked)
                    return ::testing::AssertionFailure() << "the packet walk took ray " << i << " of " << count
                                                         << ", which is outside the walks' limits";
                const Ray &got = answered[static_cast<std::size_t>(i)];
                if (in_packet && (got.hit != plain.hit || !same_bits(got.distance, plain.distance)))
                    return ::testing::AssertionFailure() << "packet hit differs on ray " << i << " of " << count
                                                         << ", kind " << kind;
                if (!in_packet && !(same_bits(got.origin, ray.origin) && got.hit == nullptr && got.distance == 0.0))
                    return ::testing::AssertionFailure() << "ray " << i << " of " << count << " was handed back changed";
                const Ray &got_entry = entry[static_cast<std::size_t>(i)];
                if (got_entry.hit != plain.hit || !same_bits(got_entry.distance, plain.distance))
                    return ::testing::AssertionFailure() << "closest_hits differs on ray " << i << " of " << count
                                                         << ", kind " << kind;
                ++tally.rays;
                tally.packed += in_packet;
                tally.hits += plain.hit != nullptr;
                for (std::size_t twin : twins) tally.ties += plain.hit == &spheres[twin] || plain.hit == &spheres[twin + 1];
            }
        }
    }
    return ::testing::AssertionSuccess();
}
}  // namespace

TEST(BoxHierarchyQueries, PacketsOfManyOriginsAnswerAsThePlainWalks) {
    struct Case {
        const char *name;
        double scale;
        bool degenerate;
        bool specks;     // radii of 1e-7: hits that rounding puts outside the boxes
        int cylinders;   // 0: none; 1: capped and open ones; 2: also an unbounded one
    };
    const Case cases[] = {
        {"crowd", 1.0, false, false, 0},        {"degenerate radii", 1.0, true, false, 0},
        {"specks", 1.0, false, true, 0},        {"cylinders", 1.0, false, false, 1},
        {"unbounded cylinder", 1.0, false, false, 2}, {"tiny scale", 1e-20, false, false, 0},
        {"huge scale", 1e30, false, false, 0},  {"huge scale, specks", 1e30, false, true, 0},
    };
    for (bool avx2 : {true, false}) {
        const bool before = bvh_use_avx2(avx2);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (avx2 ? "" : ", without AVX2"));
            TestScene t;
            packet_crowd(t, 29, c.scale, c.degenerate, c.specks, plain_glass);
            for (int k = 0; k < (c.cylinders > 0 ? 12 : 0); ++k) {
                Cylinder cylinder;
                cylinder.base_center = Vec3{-9.0 + 1.5 * k, k % 2 ? -6.0 : 3.0, -22.0 + k} * c.scale;
                cylinder.axis = k % 3;
                cylinder.radius = (0.3 + 0.1 * (k % 4)) * c.scale;
                cylinder.length = (2.0 + k % 5) * c.scale;
                cylinder.caps = k % 2;
                t.cylinders.push_back(cylinder);
            }
            if (c.cylinders == 2) add_unbounded_cylinder(t, c.scale);
            t.finish();
            ASSERT_TRUE(t.fast->bvh);
            EXPECT_EQ(t.fast->by_octree, c.cylinders != 2);
            OriginsTally tally;
            for (unsigned seed = 1; seed <= 3; ++seed) {
                EXPECT_TRUE(origins_packets_answer_as_plain(t, c.scale, seed, tally));
            }
            EXPECT_GT(tally.packed, tally.rays * 3 / 4);
            EXPECT_GT(tally.hits, tally.rays / 4);
            EXPECT_GT(tally.ties, tally.rays / 20);
        }
        bvh_use_avx2(before);
    }
}

namespace {
// Shadow rays as a tile's primary hits cast them towards one light: from points on the spheres'
// surfaces (just off them, towards the light), each with its own origin, with the distance to
// the light; mixed in, rays past spheres' rims, rays from far away towards specks (whose hits
// rounding puts outside their boxes), rays from inside spheres, and rays outside the walk's
// limits. Then packets from far away whose rays all end just short of a sphere or inside it
// (zero, negative and NaN radii taken first where there are any), so that the packet's own box
// only just misses that sphere's box or ends within it, while rounding puts a hit or two in
// (0, distance) outside the sphere's box. Each ray the packet walk answers must get its one-ray
// answer (the plain walk's, but
// for the signs of a product of zeros), every ray through the index's entry point too, and the
// packet walk must take only rays the one-ray walk takes.
struct ShadowPacketTally {
    int rays = 0;
    int packed = 0;  // answered by the packet walk itself
    int dark = 0;    // products of zeros
    int shaded = 0;  // other answers than (1, 1, 1)
};

::testing::AssertionResult shadow_packets_answer_as_plain(const TestScene &scene, Vec3 light, double scale,
                                                          bool specks, unsigned seed, ShadowPacketTally &tally) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const FastIndex &index = *scene.fast;
    ShadowHint hint;  // handed on from packet to packet, as the renderer does
    for (int count = 1; count <= bvh_packet_rays; count += count < 9 ? 1 : 11) {
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<Ray> rays(static_cast<std::size_t>(count));
            std::vector<double> distances(static_cast<std::size_t>(count));
            // A patch of neighbouring points, as a tile's hits are, or points anywhere.
            const Sphere *near = &scene.spheres[random() % scene.spheres.size()];
            if (kind == 3 && random() % 2 == 0) {
                for (const Sphere &s : scene.spheres) {
                    if (!(s.radius > 0.0) && random() % 3 == 0) near = &s;
                }
            }
            if (kind == 3) {
                // All from about one side, from 1e4 or 1e7 away, towards a point 2 |r| + 1e-6
                // short of the sphere's centre or |r| / 2 past it.
                Vec3 towards{unit(random), unit(random), unit(random)};
                towards = towards * (1.0 / std::sqrt(dot(towards, towards)));
                const double r = std::fabs(near->radius);
                const Vec3 end = near->center + towards * (random() % 2 ? -(2.0 * r + 1e-6 * scale) : 0.5 * r);
                const double far = (random() % 2 ? 1e4 : 1e7) * scale;
                for (int i = 0; i < count; ++i) {
                    const Vec3 jitter{unit(random), unit(random), unit(random)};
                    const Vec3 from = end - towards * far + jitter * (far * 1e-12);
                    Vec3 l = end - from;
                    distances[static_cast<std::size_t>(i)] = std::sqrt(dot(l, l));
                    l = l * (1.0 / distances[static_cast<std::size_t>(i)]);
                    rays[static_cast<std::size_t>(i)].origin = from;
                    rays[static_cast<std::size_t>(i)].direction = l;
                }
            }
            for (int i = 0; i < count && kind < 3; ++i) {
                Ray &ray = rays[static_cast<std::size_t>(i)];
                double &distance = distances[static_cast<std::size_t>(i)];
                const Sphere &s = kind == 0 ? *near : scene.spheres[random() % scene.spheres.size()];
                const double r = std::fabs(s.radius);
                const Vec3 u{unit(random), unit(random), unit(random)};
                const Vec3 point = s.center + u * (r / std::sqrt(dot(u, u)));
                Vec3 l = light - point;
                distance = std::sqrt(dot(l, l));
                l = l * (1.0 / distance);
                ray.origin = point + l * (1e-3 * scale);
                ray.direction = l;
                if (specks && i % 2 == 1) {
                    // From far away towards a speck, within 2e-5 of its centre, or from farther
                    // still within 0.05 of it: hits that only a margin as wide as the ray's own
                    // (not the packet's other rays') keeps.
                    const double far = i % 4 == 1 ? 1e4 : 1e7;
                    const Vec3 aim = s.center + Vec3{unit(random), unit(random), unit(random)} * (far * 2e-9);
                    ray.origin = aim - ray.direction * far;
                    distance = 2.0 * far;
                }
                if (kind == 2) {
                    switch (i % 7) {
                    case 0: {
                        // Past a sphere's rim, where its test is decided by rounding.
                        const Sphere &t = scene.spheres[random() % scene.spheres.size()];
                        const Vec3 w{unit(random), unit(random), unit(random)};
                        const double reach = std::fabs(t.radius) * (1.0 + unit(random) * 1e-9) / std::sqrt(dot(w, w));
                        ray.direction = (t.center + w * reach) - ray.origin;
                        distance = i % 2 ? 3.0 : static_cast<double>(INFINITY);
                        break;
                    }
                    case 1: ray.origin = s.center; break;  // from inside a sphere
                    case 2: ray.direction = Vec3{0.0, 1.0, 0.0}; break;   // an axis: left to the one-ray walk
                    case 3: ray.direction.x = 1e-160; break;              // likewise
                    case 4: ray.direction = Vec3{0.0, 0.0, 0.0}; break;   // outside the limits
                    case 5: ray.origin = ray.origin * 1e3; break;         // a far origin: a wider margin for all
                    default: break;
                    }
                }
            }
            // Now and then an occluder hint the rays miss, or a position that is no occluder.
            if (random() % 4 == 0) hint.item = static_cast<std::uint32_t>(random() % index.item_primitive.size());
            std::vector<ShadowResult> packet(static_cast<std::size_t>(count));
            ShadowHint packet_hint = hint;
            const std::uint64_t mask = bvh_shadow_lights(index, rays.data(), distances.data(), count, packet_hint,
                                                         packet.data());
            std::vector<ShadowResult> entry(static_cast<std::size_t>(count));
            index.shadow_lights(rays.data(), distances.data(), count, hint, entry.data());
            for (int i = 0; i < count; ++i) {
                const Ray &ray = rays[static_cast<std::size_t>(i)];
                const double distance = distances[static_cast<std::size_t>(i)];
                const ShadowResult expected = plain_shadow(scene, ray, distance);
                const bool dark = all_zero(expected.transmission) && !expected.blocked;
                const auto same = [&](const ShadowResult &got) {
                    return dark ? all_zero(got.transmission) && !got.blocked
                                : same_bits(got.transmission, expected.transmission) && got.blocked == expected.blocked;
                };
                const bool in_packet = ((mask >> i) & 1u) != 0;
                ShadowHint spare;
                ShadowResult alone;
                if (in_packet && !bvh_shadow_light(index, ray, distance, spare, alone))
                    return ::testing::AssertionFailure() << "the packet walk took ray " << i << " of " << count
                                                         << ", which the one-ray walk leaves to the exact walk";
                if (in_packet && !same(packet[static_cast<std::size_t>(i)]))
                    return ::testing::AssertionFailure() << "packet shadow differs on ray " << i << " of " << count
                                                         << ", kind " << kind;
                if (!same(entry[static_cast<std::size_t>(i)]))
                    return ::testing::AssertionFailure() << "shadow_lights differs on ray " << i << " of " << count
                                                         << ", kind " << kind;
                ++tally.rays;
                tally.packed += in_packet;
                tally.dark += dark;
                tally.shaded += !(expected.transmission == Vec3{1.0, 1.0, 1.0});
            }
        }
    }
    return ::testing::AssertionSuccess();
}
}  // namespace

TEST(BoxHierarchyQueries, ShadowPacketsAnswerAsThePlainWalks) {
    struct Case {
        const char *name;
        double scale;
        bool degenerate;
        std::function<Glass(int)> glass;
        bool packets;       // the packet walk answers (factors in [-1, 1])
        bool zeros_final;   // an occluder of zeros met answers the rays that reach it
        bool specks = false;
    };
    constexpr double huge = std::numeric_limits<double>::infinity();
    const auto mostly_opaque = [](int i) {
        return i % 40 == 1 ? Glass{{0.9, i % 80 == 1 ? 0.0 : 0.5, 0.7}, 0.6} : Glass{{i % 4 == 0 ? -1.0 : 0.5, 0.5, 0.5}, 0.0};
    };
    const Case cases[] = {
        {"crowd", 1.0, false, plain_glass, true, false},
        {"crowd, degenerate radii", 1.0, true, plain_glass, true, false},
        {"mostly opaque", 1.0, false, mostly_opaque, true, true},
        {"mostly opaque, degenerate radii", 1.0, true, mostly_opaque, true, true},
        {"mostly opaque, dark glass", 1.0, false,
         [](int i) { return i % 40 == 1 ? Glass{{0x1p-12, 0x1p-12, 1.0}, 1.0} : Glass{{1.0, 1.0, 1.0}, 0.0}; }, true, true},
        {"mostly opaque, darker glass", 1.0, false,
         [](int i) { return i % 40 == 1 ? Glass{{0x1p-40, 0x1p-40, 1.0}, 1.0} : Glass{{1.0, 1.0, 1.0}, 0.0}; }, true, false},
        {"underflowing glass", 1.0, false, [](int i) { return Glass{{0x1p-300, i % 2 ? 0x1p-200 : 0.0, 0.5}, 1.0}; },
         true, false},
        {"bright glass", 1.0, false,
         [](int i) { return Glass{{i % 5 == 0 ? huge : 3.0, 1e300, -2.0}, i % 7 == 0 ? 1e10 : 0.8}; }, false, false},
        {"negative zero", 1.0, false, [](int) { return Glass{{-0.5, 0.25, -1.0}, 1.0}; }, true, false},
        // A third of the glass with factors too small to square: the plain walk returns at the
        // first of them, whatever follows.
        {"factors too small to square", 1.0, false,
         [](int i) { return i % 3 == 1 ? Glass{{0x1p-540, 0.0, 0x1p-560}, 1.0} : Glass{}; }, true, false},
        {"specks", 1.0, false, mostly_opaque, true, true, true},
        {"tiny scale", 1e-20, false, mostly_opaque, true, true},
        {"huge scale", 1e30, false, plain_glass, true, false},
    };
    for (bool avx2 : {true, false}) {
        const bool before = bvh_use_avx2(avx2);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (avx2 ? "" : ", without AVX2"));
            TestScene t;
            packet_crowd(t, 23, c.scale, c.degenerate, c.specks, c.glass);
            t.finish();
            ASSERT_TRUE(t.fast->bvh);
            EXPECT_EQ(t.fast->bvh->zeros_final, c.zeros_final);
            // A light above the crowd, one within it, and one inside a sphere.
            const Sphere &some = t.spheres[40];
            const Vec3 lights[] = {Vec3{3.0, 40.0, -10.0} * c.scale, Vec3{0.5, -1.0, -19.0} * c.scale, some.center};
            ShadowPacketTally tally;
            unsigned seed = 1;
            for (const Vec3 &light : lights) {
                EXPECT_TRUE(shadow_packets_answer_as_plain(t, light, c.scale, c.specks, seed++, tally));
            }
            EXPECT_GT(tally.shaded, tally.rays / 10);
            if (c.zeros_final) {
                EXPECT_GT(tally.dark, tally.rays / 20);
            }
            if (c.packets) {
                EXPECT_GT(tally.packed, tally.rays / 2);
            } else {
                EXPECT_EQ(tally.packed, 0);
            }
        }
        bvh_use_avx2(before);
    }
}

TEST(BoxHierarchyQueries, PacketsAnswerAsThePlainWalksAtTheFloatTestsLimits) {
    // The packet walks test boxes in floats where the scene lies within 2^60 of the origin and a
    // ray has |O| <= 2^60 and every |1 / D| in [2^-40, 2^64], in doubles otherwise. Rays at each
    // limit and just past it, towards spheres' rims or specks (hits that rounding puts outside
    // their boxes), in scenes on both sides of the scene's limit, walked in packets of one kind
    // and in mixed ones, against the plain walks.
    struct Case {
        const char *name;
        double scale;
        bool specks;
        bool float_boxes;  // the scene is within the float tests' range
    };
    const Case cases[] = {
        {"unit scale, specks", 1.0, true, true},
        {"near the range", 0x1p54, false, true},
        {"near the range, specks", 0x1p54, true, true},
        {"past the range", 0x1p57, false, false},
    };
    constexpr int kinds = 6;
    // Kind 0: |O| = 2^60, 1: just past; 2: a component of D of 2^-64 (|1 / D| = 2^64), 3: just
    // below; 4: the largest component of D 2^40 (|1 / D| = 2^-40), 5: just past.
    const auto make_ray = [](int kind, Vec3 from, Vec3 aim, double sign) {
        Ray ray;
        ray.origin = from;
        if (kind <= 1) ray.origin.x = sign * (kind == 0 ? 0x1p60 : std::nextafter(0x1p60, INFINITY));
        ray.direction = aim - ray.origin;
        if (kind == 2 || kind == 3) ray.direction.x = sign * (kind == 2 ? 0x1p-64 : 0x1.ffffffffffffep-65);
        if (kind >= 4) {
            const Vec3 d = ray.direction;
            const double largest = std::max(std::fabs(d.x), std::max(std::fabs(d.y), std::fabs(d.z)));
            ray.direction = d * (0x1p40 / largest);
            ray.direction.z = (d.z < 0.0 ? -1.0 : 1.0) * (kind == 4 ? 0x1p40 : std::nextafter(0x1p40, INFINITY));
            if (std::fabs(d.z) < largest) ray.direction.z *= std::fabs(d.z) / largest;
        }
        return ray;
    };
    for (bool avx2 : {true, false}) {
        const bool before = bvh_use_avx2(avx2);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (avx2 ? "" : ", without AVX2"));
            TestScene t;
            packet_crowd(t, 31, c.scale, false, c.specks, plain_glass);
            t.finish();
            const FastIndex &index = *t.fast;
            ASSERT_TRUE(index.bvh);
            EXPECT_EQ(index.bvh->float_boxes, c.float_boxes);
            std::mt19937_64 random(8);
            std::uniform_real_distribution<double> unit(-1.0, 1.0);
            int answered = 0, hits = 0, rays_walked = 0;
            for (int round = 0; round < 12; ++round) {
                std::vector<Ray> rays(bvh_packet_rays);
                std::vector<double> distances(bvh_packet_rays);
                for (int i = 0; i < bvh_packet_rays; ++i) {
                    // Rounds of one kind, then mixed ones.
                    const int kind = round < kinds ? round : i % kinds;
                    const Sphere &s = t.spheres[random() % t.spheres.size()];
                    const Sphere &other = t.spheres[random() % t.spheres.size()];
                    const Vec3 u{unit(random), unit(random), unit(random)};
                    const double r = std::fabs(s.radius);
                    // Specks: within their radius (from 2^60 away at unit scale, rounding puts
                    // the hits far outside their boxes); other spheres: at their rims.
                    const double reach = (c.specks ? 0.9 * r : r * (1.0 + unit(random) * 1e-9)) / std::sqrt(dot(u, u));
                    const Vec3 from = other.center + Vec3{unit(random), unit(random), unit(random)} * (3.0 * c.scale);
                    rays[static_cast<std::size_t>(i)] = make_ray(kind, from, s.center + u * reach, i % 2 ? 1.0 : -1.0);
                    distances[static_cast<std::size_t>(i)] = i % 3 == 0 ? static_cast<double>(INFINITY) : 1.0 + unit(random) * 1e-3;
                }
                std::vector<Ray> nearest = rays;
                const std::uint64_t near_mask = bvh_closest_hits(index, nearest.data(), bvh_packet_rays);
                ShadowHint hint;
                std::vector<ShadowResult> shadows(bvh_packet_rays);
                const std::uint64_t shadow_mask =
                    bvh_shadow_lights(index, rays.data(), distances.data(), bvh_packet_rays, hint, shadows.data());
                for (int i = 0; i < bvh_packet_rays; ++i) {
                    const std::size_t k = static_cast<std::size_t>(i);
                    SCOPED_TRACE("round " + std::to_string(round) + ", ray " + std::to_string(i));
                    if ((near_mask >> i) & 1u) {
                        const Ray plain = plain_closest(t, rays[k]);
                        EXPECT_EQ(nearest[k].hit, plain.hit);
                        EXPECT_TRUE(same_bits(nearest[k].distance, plain.distance));
                        ++answered;
                        hits += plain.hit != nullptr;
                    }
                    if ((shadow_mask >> i) & 1u) {
                        const ShadowResult plain = plain_shadow(t, rays[k], distances[k]);
                        if (all_zero(plain.transmission) && !plain.blocked) {
                            EXPECT_TRUE(all_zero(shadows[k].transmission) && !shadows[k].blocked);
                        } else {
                            EXPECT_TRUE(same_bits(shadows[k].transmission, plain.transmission));
                            EXPECT_EQ(shadows[k].blocked, plain.blocked);
                        }
                        ++answered;
                    }
                    rays_walked += 2;
                }
            }
            // The packet walks take these rays (only the limits of the float tests are at stake),
            // and many of them hit.
            EXPECT_GT(answered, rays_walked * 3 / 4);
            EXPECT_GT(hits, answered / 8);
        }
        bvh_use_avx2(before);
    }
}

TEST(BoxHierarchyQueries, ShadowPacketsTakeTheHintOnlyWhereThePlainWalkReachesIt) {
    // Opaque spheres in a row (and others aside), crossed by rays from beside each other towards
    // a light beyond them, with the hint on one of them: it answers the rays at once. With a
    // sphere first whose centre is NaN in x and z, the bound of the octree node that holds the row
    // is NaN, the plain walk reaches none of it and every ray is unshadowed, though the rays do
    // hit the hinted sphere.
    for (bool nan_first : {false, true}) {
        for (bool avx2 : {true, false}) {
            SCOPED_TRACE(std::string(nan_first ? "NaN bound" : "plain") + (avx2 ? "" : ", without AVX2"));
            const bool before = bvh_use_avx2(avx2);
            TestScene t;
            if (nan_first) t.add({std::nan(""), 0.0, std::nan("")}, 1.0, {{0.0, 0.0, 0.0}, 0.0});
            for (int i = 0; i < 12; ++i) t.add({0.0, 0.0, -3.0 * i}, 1.0, {{0.0, 0.0, 0.0}, 0.0});
            for (int i = 0; i < 80; ++i) t.add({30.0 + 3.0 * (i % 8), 3.0 * (i / 8), -10.0}, 1.0, {});  // off the rays' path
            t.finish();
            const FastIndex &index = *t.fast;
            ASSERT_TRUE(index.bvh);
            ASSERT_TRUE(index.bvh->zeros_final);
            std::uint32_t hinted = 0;
            const Primitive *target = t.primitives[t.primitives.size() - 86];
            while (index.primitives[index.item_primitive[hinted]] != target) ++hinted;
            std::vector<Ray> rays(16);
            std::vector<double> distances(16);
            for (int i = 0; i < 16; ++i) {
                Ray &ray = rays[static_cast<std::size_t>(i)];
                ray.origin = {0.02 * (i % 4), 0.03 * (i / 4), 4.0};
                Vec3 l = Vec3{0.1, 0.05, -60.0} - ray.origin;
                distances[static_cast<std::size_t>(i)] = std::sqrt(dot(l, l));
                ray.direction = l * (1.0 / distances[static_cast<std::size_t>(i)]);
                ASSERT_GT(target->intersect(ray), 0.0);
            }
            ShadowHint hint;
            hint.item = hinted;
            std::vector<ShadowResult> packet(16);
            const std::uint64_t mask = bvh_shadow_lights(index, rays.data(), distances.data(), 16, hint, packet.data());
            EXPECT_EQ(mask, std::uint64_t{0xFFFF});
            for (std::size_t i = 0; i < 16; ++i) {
                const Vec3 plain = octree_shadow_transmission(*t.octree, rays[i], distances[i]);
                EXPECT_EQ(all_zero(plain), !nan_first) << i;
                if (nan_first) {
                    EXPECT_TRUE(same_bits(packet[i].transmission, plain)) << i;
                } else {
                    EXPECT_TRUE(all_zero(packet[i].transmission)) << i;
                }
            }
            bvh_use_avx2(before);
        }
    }
}

TEST(BoxHierarchyQueries, ShadowPacketsHandOverWhatTheirListsCannotHold) {
    // Glass spheres strung along one line, crossed by rays down the line from points beside each
    // other: more hits than a ray's list keeps, so the packet hands those rays back, and the
    // index's entry point answers them exactly.
    TestScene t;
    t.spheres.reserve(80);
    for (int i = 0; i < 80; ++i) t.add({0.0, 0.0, -3.0 * i}, 1.0, {{0.99, 0.98, 0.97}, 1.0});
    t.finish();
    const FastIndex &index = *t.fast;
    ASSERT_TRUE(index.bvh);
    std::vector<Ray> rays(16);
    std::vector<double> distances(16);
    for (int i = 0; i < 16; ++i) {
        Ray &ray = rays[static_cast<std::size_t>(i)];
        // Down the whole string, or (odd rays) across a few spheres only.
        ray.origin = {0.01 * i, 0.02, i % 2 ? -30.0 : 10.0};
        ray.direction = {1e-4, 1e-3, -1.0};
        distances[static_cast<std::size_t>(i)] = i % 2 ? 12.0 : 1e6;
    }
    ShadowHint hint;
    std::vector<ShadowResult> packet(16), entry(16);
    const std::uint64_t mask = bvh_shadow_lights(index, rays.data(), distances.data(), 16, hint, packet.data());
    EXPECT_EQ(mask, std::uint64_t{0xAAAA});
    index.shadow_lights(rays.data(), distances.data(), 16, hint, entry.data());
    for (std::size_t i = 0; i < 16; ++i) {
        const Vec3 plain = octree_shadow_transmission(*t.octree, rays[i], distances[i]);
        EXPECT_TRUE(same_bits(entry[i].transmission, plain)) << i;
        if (i % 2) {
            EXPECT_TRUE(same_bits(packet[i].transmission, plain)) << i;
        }
        EXPECT_LT(plain.x, i % 2 ? 0.99 : 0.5) << i;  // the rays did pass through the glass
    }
}

namespace {
// Shadow rays towards one light answered through its light buffer, with `cells` per side of a
// face (0: the build's choice): every answer the buffer gives, and every answer of the index's
// light_shadows, against the plain walk's. Rays of every kind: as a renderer casts them from
// sphere surfaces and from inside spheres; grazing a sphere's rim on the way; along directions
// on cell edges, cube edges and corners and along axes; and rays that do not end at the light
// (from far away, in random directions, beyond or short of it), which the buffer must either
// hand back or answer exactly. `renderer_rays` and `renderer_answered` count the rays cast as a
// renderer casts them, and those of them the buffer answered.
struct LightBufferTally {
    int renderer_rays = 0;
    int renderer_answered = 0;
    int shaded = 0;  // answers other than (1, 1, 1)
};

::testing::AssertionResult light_buffer_answers_as_plain(TestScene &scene, Vec3 light, int cells, double scale,
                                                         unsigned seed, LightBufferTally &tally) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    FastIndex &index = *scene.fast;
    const std::unique_ptr<LightBuffer> buffer = build_light_buffer(index, light, cells);
    if (!buffer) return ::testing::AssertionFailure() << "no buffer was built";
    const int r = buffer->cells;
    // The shadow ray a renderer casts from `point` towards the light.
    const auto towards_light = [&](Vec3 point, Ray &ray, double &distance) {
        Vec3 l = light - point;
        distance = std::sqrt(dot(l, l));
        l = l * (1.0 / distance);
        ray.origin = point + l * 1e-3;  // as the renderer offsets it, at any scale
        ray.direction = l;
    };
    ShadowHint hint;
    for (int count = 1; count <= bvh_packet_rays; count += count < 5 ? 1 : 19) {
        for (int kind = 0; kind < 5; ++kind) {
            std::vector<Ray> rays(static_cast<std::size_t>(count));
            std::vector<double> distances(static_cast<std::size_t>(count));
            std::vector<bool> renderer(static_cast<std::size_t>(count), kind < 4);
            for (int i = 0; i < count; ++i) {
                Ray &ray = rays[static_cast<std::size_t>(i)];
                double &distance = distances[static_cast<std::size_t>(i)];
                const Sphere &s = scene.spheres[random() % scene.spheres.size()];
                const double radius = std::fabs(s.radius);
                switch (kind) {
                case 0: {  // from a surface point
                    const Vec3 u{unit(random), unit(random), unit(random)};
                    towards_light(s.center + u * (radius / std::sqrt(dot(u, u))), ray, distance);
                    break;
                }
                case 1: towards_light(s.center, ray, distance); break;  // from inside a sphere
                case 2: {
                    // Past the rim of sphere s as seen from the light, from up to twice as far.
                    const Vec3 axis = s.center - light;
                    Vec3 side = cross(axis, Vec3{unit(random), unit(random), unit(random)});
                    side = side * (radius * (1.0 + unit(random) * 1e-9) / std::sqrt(dot(side, side)));
                    towards_light(light + (s.center + side - light) * (1.0 + std::fabs(unit(random))), ray, distance);
                    break;
                }
                case 3: {
                    // Along a direction whose face coordinates lie on cell edges (k / r exactly),
                    // on a cube edge or corner, or along an axis.
                    const double a = -1.0 + 2.0 * static_cast<double>(random() % (r + 1)) / r;
                    const double b = -1.0 + 2.0 * static_cast<double>(random() % (r + 1)) / r;
                    const double sign = random() % 2 ? 1.0 : -1.0;
                    double w[3];
                    const int k = static_cast<int>(random() % 3);
                    w[k] = sign;
                    w[(k + 1) % 3] = i % 4 == 0 ? 0.0 : i % 4 == 1 ? sign : a;
                    w[(k + 2) % 3] = i % 4 == 0 ? 0.0 : i % 4 == 1 ? -sign : b;
                    const double along = (1.0 + 30.0 * std::fabs(unit(random))) * scale;
                    towards_light(light + Vec3{w[0], w[1], w[2]} * along, ray, distance);
                    break;
                }
                default:
                    // Rays that do not end at the light.
                    towards_light(s.center + Vec3{0.0, radius, 0.0}, ray, distance);
                    switch (i % 5) {
                    case 0: distance *= 1.5; break;   // past it
                    case 1: distance *= 0.5; break;   // short of it
                    case 2: ray.direction = Vec3{unit(random), unit(random), unit(random)}; break;
                    case 3: ray.origin = light - ray.direction * (1e7 * scale); distance = 1e7 * scale; break;
                    default: ray.direction = ray.direction * 3.0; break;  // not of unit length
                    }
                    break;
                }
            }
            if (random() % 4 == 0) hint.item = static_cast<std::uint32_t>(random() % index.item_primitive.size());
            std::vector<ShadowResult> through(static_cast<std::size_t>(count)), entry(static_cast<std::size_t>(count));
            ShadowHint buffer_hint = hint;
            const std::uint64_t mask = light_buffer_shadows(index, *buffer, rays.data(), distances.data(), count,
                                                            buffer_hint, through.data());
            index.light_buffers.clear();
            index.light_buffers.push_back(build_light_buffer(index, light, cells));
            index.light_shadows(0, rays.data(), distances.data(), count, hint, entry.data());
            index.light_buffers.clear();
            for (int i = 0; i < count; ++i) {
                const Ray &ray = rays[static_cast<std::size_t>(i)];
                const double distance = distances[static_cast<std::size_t>(i)];
                const ShadowResult expected = plain_shadow(scene, ray, distance);
                const bool dark = all_zero(expected.transmission) && !expected.blocked;
                const auto same = [&](const ShadowResult &got) {
                    return dark ? all_zero(got.transmission) && !got.blocked
                                : same_bits(got.transmission, expected.transmission) && got.blocked == expected.blocked;
                };
                const bool answered = ((mask >> i) & 1u) != 0;
                if (answered && !same(through[static_cast<std::size_t>(i)]))
                    return ::testing::AssertionFailure() << "the buffer's answer differs on ray " << i << " of " << count
                                                         << ", kind " << kind;
                if (!same(entry[static_cast<std::size_t>(i)]))
                    return ::testing::AssertionFailure() << "light_shadows differs on ray " << i << " of " << count
                                                         << ", kind " << kind;
                if (renderer[static_cast<std::size_t>(i)]) {
                    ++tally.renderer_rays;
                    tally.renderer_answered += answered;
                }
                tally.shaded += !(expected.transmission == Vec3{1.0, 1.0, 1.0});
            }
        }
    }
    return ::testing::AssertionSuccess();
}
}  // namespace

TEST(BoxHierarchyQueries, LightBuffersAnswerAsThePlainWalks) {
    struct Case {
        const char *name;
        double scale;
        bool degenerate;
        std::function<Glass(int)> glass;
        bool buffered;  // a buffer is built (regular items, coordinates within its limits)
        bool answers;   // it answers the renderer's rays (their rounding is far below its ball)
    };
    const auto mostly_opaque = [](int i) {
        return i % 40 == 1 ? Glass{{0.9, i % 80 == 1 ? 0.0 : 0.5, 0.7}, 0.6} : Glass{{i % 4 == 0 ? -1.0 : 0.5, 0.5, 0.5}, 0.0};
    };
    const Case cases[] = {
        {"crowd", 1.0, false, plain_glass, true, true},
        {"mostly opaque (zeros final)", 1.0, false, mostly_opaque, true, true},
        {"darker glass", 1.0, false,
         [](int i) { return i % 40 == 1 ? Glass{{0x1p-40, 0x1p-40, 1.0}, 1.0} : Glass{{1.0, 1.0, 1.0}, 0.0}; }, true, true},
        {"underflowing glass", 1.0, false, [](int i) { return Glass{{0x1p-300, i % 2 ? 0x1p-200 : 0.0, 0.5}, 1.0}; },
         true, true},
        {"negative zero", 1.0, false, [](int) { return Glass{{-0.5, 0.25, -1.0}, 1.0}; }, true, true},
        {"small scale", 1e-3, false, mostly_opaque, true, true},
        {"large scale", 1e3, false, plain_glass, true, true},
        {"larger scale", 1e7, false, mostly_opaque, true, false},
        {"degenerate radii", 1.0, true, plain_glass, false, false},
        {"huge scale", 1e30, false, plain_glass, false, false},
    };
    for (bool avx2 : {true, false}) {
        const bool before = bvh_use_avx2(avx2);
        for (const Case &c : cases) {
            TestScene t;
            packet_crowd(t, 29, c.scale, c.degenerate, false, c.glass);
            t.finish();
            ASSERT_TRUE(t.fast->bvh);
            // A light above the crowd, one within it, one inside a sphere, and one just off a
            // sphere's surface (well within the ball every ray's candidates include).
            const Sphere &some = t.spheres[40];
            const Sphere &other = t.spheres[41];
            const Vec3 lights[] = {Vec3{3.0, 40.0, -10.0} * c.scale, Vec3{0.5, -1.0, -19.0} * c.scale, some.center,
                                   other.center + Vec3{0.0, other.radius + 2e-4 * c.scale, 0.0}};
            for (int cells : {1, 7, 64, 0}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(cells) + " cells" + (avx2 ? "" : ", without AVX2"));
                if (!c.buffered) {
                    for (const Vec3 &light : lights) EXPECT_FALSE(build_light_buffer(*t.fast, light, cells));
                    continue;
                }
                LightBufferTally tally;
                unsigned seed = 1;
                for (const Vec3 &light : lights) {
                    EXPECT_TRUE(light_buffer_answers_as_plain(t, light, cells, c.scale, seed++, tally));
                }
                EXPECT_GT(tally.shaded, tally.renderer_rays / 10);
                // The renderer's rays are the buffer's to answer, bar the few that overflow.
                if (c.answers) {
                    EXPECT_GT(tally.renderer_answered, tally.renderer_rays * 9 / 10);
                } else {
                    EXPECT_EQ(tally.renderer_answered, 0);
                }
            }
        }
        bvh_use_avx2(before);
    }
}

TEST(BoxHierarchyQueries, LightBuffersHandOverWhatTheirListsCannotHold) {
    // A string of 80 glass spheres between the points and the light: rays down the whole string
    // meet more hits than the walks' list holds and are handed back; rays across a few are not.
    TestScene t;
    t.spheres.reserve(80);
    for (int i = 0; i < 80; ++i) t.add({0.0, 0.0, -3.0 * i}, 1.0, {{0.99, 0.98, 0.97}, 1.0});
    t.finish();
    FastIndex &index = *t.fast;
    const Vec3 light{0.0, 0.0, 10.0};
    const std::unique_ptr<LightBuffer> buffer = build_light_buffer(index, light, 16);
    ASSERT_TRUE(buffer);
    std::vector<Ray> rays(16);
    std::vector<double> distances(16);
    for (int i = 0; i < 16; ++i) {
        const Vec3 point{0.01 * i, 0.02, i % 2 ? -30.0 : -250.0};
        Vec3 l = light - point;
        distances[static_cast<std::size_t>(i)] = std::sqrt(dot(l, l));
        l = l * (1.0 / distances[static_cast<std::size_t>(i)]);
        rays[static_cast<std::size_t>(i)].origin = point + l * 1e-3;
        rays[static_cast<std::size_t>(i)].direction = l;
    }
    ShadowHint hint;
    std::vector<ShadowResult> through(16), entry(16);
    const std::uint64_t mask = light_buffer_shadows(index, *buffer, rays.data(), distances.data(), 16, hint, through.data());
    EXPECT_EQ(mask, std::uint64_t{0xAAAA});
    index.light_buffers.push_back(build_light_buffer(index, light, 16));
    index.light_shadows(0, rays.data(), distances.data(), 16, hint, entry.data());
    for (std::size_t i = 0; i < 16; ++i) {
        const Vec3 plain = octree_shadow_transmission(*t.octree, rays[i], distances[i]);
        EXPECT_TRUE(same_bits(entry[i].transmission, plain)) << i;
        if (i % 2) {
            EXPECT_TRUE(same_bits(through[i].transmission, plain)) << i;
        }
        EXPECT_LT(plain.x, i % 2 ? 0.99 : 0.5) << i;  // the rays did pass through the glass
    }
}

TEST(BoxHierarchyQueries, LightBuffersStaySmallWhereAFewItemsLookLargeFromTheLight) {
    // Many specks far from the light make the cells fine; a few spheres near it (one place, ten
    // times) each cover most of a quarter of a face. Listed cell by cell, those ten would take
    // millions of entries: the buffer keeps its entries near the items' count, or is not built
    // and the walks answer.
    TestScene t;
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 200; ++i) t.add({5.0 * unit(random), 5.0 * unit(random), -10.0 + 2.0 * unit(random)}, 0.001, {});
    for (int i = 0; i < 10; ++i) t.add({0.0, 0.0, -3.0}, 0.95, {{0.5, 0.5, 0.5}, 0.5});
    t.finish();
    FastIndex &index = *t.fast;
    const Vec3 light{0.0, 0.0, 0.0};
    index.light_buffers.push_back(build_light_buffer(index, light));
    if (const LightBuffer *buffer = index.light_buffers[0].get()) {
        std::size_t entries = 0;
        for (const LightFace &face : buffer->face) entries += face.entries.size();
        EXPECT_LE(entries, 256 * index.item_primitive.size()) << buffer->cells << " cells per side";
    }
    // Rays through the large spheres, towards the light, answered as the plain walk answers them.
    std::vector<Ray> rays(16);
    std::vector<double> distances(16);
    for (int i = 0; i < 16; ++i) {
        const Vec3 point{0.05 * unit(random), 0.05 * unit(random), -4.5};
        Vec3 l = light - point;
        distances[static_cast<std::size_t>(i)] = std::sqrt(dot(l, l));
        l = l * (1.0 / distances[static_cast<std::size_t>(i)]);
        rays[static_cast<std::size_t>(i)].origin = point + l * 1e-3;
        rays[static_cast<std::size_t>(i)].direction = l;
    }
    ShadowHint hint;
    std::vector<ShadowResult> entry(16);
    index.light_shadows(0, rays.data(), distances.data(), 16, hint, entry.data());
    for (std::size_t i = 0; i < 16; ++i) {
        const Vec3 plain = octree_shadow_transmission(*t.octree, rays[i], distances[i]);
        EXPECT_TRUE(same_bits(entry[i].transmission, plain)) << i;
        EXPECT_LT(plain.x, 0.5) << i;  // through the ten spheres
    }
}

TEST(BoxHierarchyQueries, LightBuffersOfManyLightsStayWithinTheirShare) {
    // Each light has a buffer of its own: a scene of many lights must not take memory in
    // proportion to their number (a thousand lights would take gigabytes). The lights past the
    // share get none, and their rays are answered as the plain walk answers them.
    TestScene t;
    crowd(t, 1500, 21, 1.0, false, plain_glass);
    t.finish();
    FastIndex &index = *t.fast;
    std::mt19937_64 random(12);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Vec3> lights(400);
    for (Vec3 &light : lights) light = {12.0 * unit(random), 12.0 * unit(random), -20.0 + 12.0 * unit(random)};
    index.prepare_lights(lights);
    ASSERT_EQ(index.light_buffers.size(), lights.size());
    std::uint64_t bytes = 0, largest = 0;
    for (const auto &buffer : index.light_buffers) {
        if (!buffer) continue;
        bytes += buffer->bytes();
        largest = std::max(largest, buffer->bytes());
    }
    EXPECT_TRUE(index.light_buffers.front());
    EXPECT_LE(bytes, light_buffers_bytes + largest);
    const std::size_t last = lights.size() - 1;
    for (int i = 0; i < 16; ++i) {
        const Sphere &s = t.spheres[static_cast<std::size_t>(i) * 37];
        const Vec3 point = s.center + Vec3{0.0, std::fabs(s.radius), 0.0};
        Vec3 l = lights[last] - point;
        const double distance = std::sqrt(dot(l, l));
        l = l * (1.0 / distance);
        Ray ray;
        ray.origin = point + l * 1e-3;
        ray.direction = l;
        ShadowHint hint;
        const ShadowResult got = index.light_shadow(last, ray, distance, hint);
        EXPECT_TRUE(same_bits(got.transmission, octree_shadow_transmission(*t.octree, ray, distance))) << i;
    }
}

namespace {
bool same_entries(const LightEntry *a, const LightEntry *b, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (a[k].position != b[k].position || std::memcmp(&a[k].near, &b[k].near, sizeof a[k].near) != 0) return false;
    }
    return true;
}

// Whether two builds of a light's buffer are the same, bit for bit: its cells, every face's
// table, and every list entry by entry.
::testing::AssertionResult same_buffers(const LightBuffer *a, const LightBuffer *b) {
    if (a == nullptr || b == nullptr) {
        if (a == b) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "only one of the builds has a buffer";
    }
    if (!same_bits(a->light, b->light) || !same_bits(a->reach_limit, b->reach_limit) || a->cells != b->cells ||
        !same_bits(a->half_cells, b->half_cells))
        return ::testing::AssertionFailure() << "the cells or limits differ";
    for (int f = 0; f < LightBuffer::faces; ++f) {
        const LightFace &x = a->face[f], &y = b->face[f];
        if (x.c0 != y.c0 || x.c1 != y.c1 || x.d0 != y.d0 || x.d1 != y.d1)
            return ::testing::AssertionFailure() << "face " << f << ": the tables differ";
        if (x.offsets != y.offsets) return ::testing::AssertionFailure() << "face " << f << ": the cells' ranges differ";
        if (x.entries.size() != y.entries.size() || !same_entries(x.entries.data(), y.entries.data(), x.entries.size()))
            return ::testing::AssertionFailure() << "face " << f << ": the cells' lists differ";
        if (x.every.size() != y.every.size() || !same_entries(x.every.data(), y.every.data(), x.every.size()))
            return ::testing::AssertionFailure() << "face " << f << ": the every-ray lists differ";
    }
    return ::testing::AssertionSuccess();
}

// Whether each of the buffer's lists runs nearest first, equal distances by position, with
// every entry's position that of an item.
::testing::AssertionResult nearest_first(const LightBuffer &buffer, std::size_t items) {
    const auto ordered = [&](const LightEntry *from, const LightEntry *to) {
        for (const LightEntry *e = from; e != to; ++e) {
            if (e->at() >= items) return false;
            if (e != from && !(e[-1].near < e->near || (e[-1].near == e->near && e[-1].at() < e->at()))) return false;
        }
        return true;
    };
    for (int f = 0; f < LightBuffer::faces; ++f) {
        const LightFace &face = buffer.face[f];
        if (!ordered(face.every.data(), face.every.data() + face.every.size()))
            return ::testing::AssertionFailure() << "face " << f << ": the every-ray list is out of order";
        for (std::size_t k = 0; k + 1 < face.offsets.size(); ++k) {
            if (!ordered(face.entries.data() + face.offsets[k], face.entries.data() + face.offsets[k + 1]))
                return ::testing::AssertionFailure() << "face " << f << ", cell " << k << ": out of order";
        }
    }
    return ::testing::AssertionSuccess();
}
}  // namespace

TEST(BoxHierarchyQueries, LightBuffersBuiltOnThreadsAreTheSerialBuilds) {
    // The lights' buffers built together, on any number of threads and in pieces of any size,
    // are those built one light at a time on the calling thread in one piece, list for list.
    // A crowd of three item pieces (their keys merged twice), with lights above it, within it,
    // at a sphere's centre and just off a sphere's surface (items near the light); and a few
    // spheres near the light among many specks, whose lists pass the caps (every-ray lists, or
    // no buffer at all with the build's own cells).
    TestScene crowded;
    crowd(crowded, 8000, 31, 1.0, false, plain_glass);
    crowded.finish();
    TestScene lopsided;
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 5000; ++i) lopsided.add({5.0 * unit(random), 5.0 * unit(random), -10.0 + 2.0 * unit(random)}, 0.001, {});
    for (int i = 0; i < 10; ++i) lopsided.add({0.0, 0.0, -3.0}, 0.95, {{0.5, 0.5, 0.5}, 0.5});
    lopsided.add({0.3, 0.2, -0.0005}, 0.001, {});
    lopsided.finish();
    const Sphere &some = crowded.spheres[40];
    const Sphere &other = crowded.spheres[41];
    struct Case {
        const char *name;
        TestScene &scene;
        std::vector<Vec3> lights;
        std::vector<int> cells;
        bool capped;
    };
    const Case cases[] = {
        {"crowd", crowded,
         {{3.0, 40.0, -10.0}, {0.5, -1.0, -19.0}, some.center, other.center + Vec3{0.0, other.radius + 2e-4, 0.0}},
         {0, 7, 64},
         false},
        {"near the light", lopsided, {{0.0, 0.0, 0.0}, {0.0, 0.0, -1.0}}, {0, 64, 1024}, true},
    };
    const struct {
        unsigned threads;
        std::size_t piece;
    } builds[] = {{2, 1}, {3, 7}, {4, 0}, {8, 333}, {16, 0}, {0, 0}};
    for (const Case &c : cases) {
        const FastIndex &index = *c.scene.fast;
        ASSERT_TRUE(index.bvh);
        for (int cells : c.cells) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(cells) + " cells");
            std::vector<std::unique_ptr<LightBuffer>> serial;
            int built = 0;  // lights with a buffer
            for (const Vec3 &light : c.lights) {
                LightBufferBuild alone;
                alone.cells = cells;
                alone.threads = 1;
                alone.piece = std::numeric_limits<std::size_t>::max();
                serial.push_back(std::move(build_light_buffers(index, {light}, alone).front()));
                if (serial.back()) {
                    ++built;
                    EXPECT_TRUE(nearest_first(*serial.back(), index.item_primitive.size()));
                }
                EXPECT_TRUE(same_buffers(serial.back().get(), build_light_buffer(index, light, cells).get()));
            }
            // Each light has its buffer, but for the first light near the large spheres at the
            // build's own cells, whose lists would pass the entries per item.
            EXPECT_EQ(built, int(c.lights.size()) - (c.capped && cells == 0 ? 1 : 0));
            if (c.capped && cells == 0) {
                EXPECT_FALSE(serial.front());
            }
            for (const auto &how : builds) {
                LightBufferBuild together;
                together.cells = cells;
                together.threads = how.threads;
                together.piece = how.piece;
                const std::vector<std::unique_ptr<LightBuffer>> got = build_light_buffers(index, c.lights, together);
                ASSERT_EQ(got.size(), c.lights.size());
                for (std::size_t l = 0; l < got.size(); ++l) {
                    EXPECT_TRUE(same_buffers(serial[l].get(), got[l].get()))
                        << "light " << l << ", " << how.threads << " threads, pieces of " << how.piece;
                }
            }
        }
    }
}

TEST(BoxHierarchyQueries, LightBuffersKeepHitsAcrossCellEdges) {
    // Rays whose line passes the light 6e-9 off (within what the buffer takes) just beside an
    // edge between two cells, through a speck 0.005 from the light: seen from the light, the speck
    // lies across the edge from the ray's own direction, in the neighbouring cell. Only the
    // margins around the items' bounds (the grown box, the widened face bounds) list it where
    // the ray looks. Spheres far behind make the index a box hierarchy.
    TestScene t;
    const Vec3 light{0.25, -0.5, 1.0};
    constexpr int cells = 64;
    const double h = 6e-9, along = 0.005, origin_at = 0.02;
    struct Probe {
        Ray ray;
        double distance;
    };
    std::vector<Probe> probes;
    t.spheres.reserve(400);
    for (int edge = 1; edge < cells; edge += 5) {
        for (int side = 0; side < 2; ++side) {
            // Face +z (side 0) or -x (side 1): the ray looks up cell edge - 1 along the face's
            // first coordinate, the speck lies in cell edge.
            const double a = -1.0 + 2.0 * edge / cells - 1e-8;
            const double b = 0.1 * side - 0.05;
            Vec3 u = side == 0 ? Vec3{a, b, 1.0} : Vec3{-1.0, a, b};
            u = u * (1.0 / std::sqrt(dot(u, u)));
            const Vec3 p = side == 0 ? Vec3{h, 0.0, 0.0} : Vec3{0.0, h, 0.0};  // across the edge
            Ray ray;
            ray.origin = light + p + u * origin_at;
            ray.direction = u * -1.0;
            probes.push_back({ray, origin_at + 1e-3});
            t.add(light + p + u * along, 1e-9, {{0.5, 0.5, 0.5}, side == 0 ? 0.0 : 0.5});
        }
    }
    for (int i = 0; i < 100; ++i) t.add({0.3 * (i % 10), 0.3 * (i / 10), -60.0}, 0.1, {});
    t.finish();
    FastIndex &index = *t.fast;
    ASSERT_TRUE(index.bvh);
    const std::unique_ptr<LightBuffer> buffer = build_light_buffer(index, light, cells);
    ASSERT_TRUE(buffer);
    int answered = 0, shaded = 0;
    for (const Probe &probe : probes) {
        ShadowHint hint;
        ShadowResult result;
        const Vec3 plain = octree_shadow_transmission(*t.octree, probe.ray, probe.distance);
        shaded += !(plain == Vec3{1.0, 1.0, 1.0});
        if (light_buffer_shadows(index, *buffer, &probe.ray, &probe.distance, 1, hint, &result) == 0) continue;
        ++answered;
        EXPECT_TRUE(all_zero(plain) ? all_zero(result.transmission) : same_bits(result.transmission, plain))
            << "ray " << (&probe - probes.data());
    }
    // The rays are the buffer's to answer, and they do meet the specks.
    EXPECT_EQ(answered, static_cast<int>(probes.size()));
    EXPECT_EQ(shaded, static_cast<int>(probes.size()));
}

TEST(BoxHierarchyQueries, LightBuffersKeepHitsThatRoundingPutsOutsideTheBoxes) {
    // Specks of radius 1e-7 about 0.5 from the light, crossed by shadow rays from 1e4 away: the
    // square of the distance swamps the square of the radius, so the computed tests report hits
    // for rays passing well outside a speck's box, seen from the light in other directions than
    // the box (in other cells, some of them). The grown boxes must list every such speck where
    // the ray looks. Large spheres 2e3 away let the buffer take rays from that far.
    TestScene t;
    const Vec3 light{1.0, 2.0, -3.0};
    std::mt19937_64 random(8);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    t.spheres.reserve(500);
    for (int i = 0; i < 60; ++i) {
        const Vec3 u{unit(random), unit(random), unit(random)};
        t.add(light + u * ((0.3 + 0.3 * std::fabs(unit(random))) / std::sqrt(dot(u, u))), 1e-7,
              {{0.5, 0.5, 0.5}, i % 2 ? 0.5 : 0.0});
    }
    for (int i = 0; i < 400; ++i) {
        const Vec3 u{unit(random), unit(random), unit(random)};
        t.add(light + u * (2e3 / std::sqrt(dot(u, u))), 20.0, {});
    }
    t.finish();
    FastIndex &index = *t.fast;
    ASSERT_TRUE(index.bvh);
    const std::unique_ptr<LightBuffer> buffer = build_light_buffer(index, light, 1024);
    ASSERT_TRUE(buffer);
    int answered = 0, outside = 0;
    for (int i = 0; i < 6000; ++i) {
        const Sphere &s = t.spheres[static_cast<std::size_t>(i % 60)];
        // From 1e4 away, through a point within 2e-5 of the speck's centre, towards the light.
        const Vec3 aim = s.center + Vec3{unit(random), unit(random), unit(random)} * 2e-5;
        Vec3 l = light - aim;
        l = l * (1.0 / std::sqrt(dot(l, l)));
        Ray ray;
        ray.origin = light - l * 1e4;
        ray.direction = l;
        const double distance = 1e4 + 1e-3;
        const Vec3 plain = octree_shadow_transmission(*t.octree, ray, distance);
        const double hit = s.intersect(ray);
        if (hit > 0.0 && hit < distance) {
            const Vec3 p = ray.at(hit);
            const Box box = s.bounding_box();
            outside += p.x < box.min.x || p.y < box.min.y || p.z < box.min.z || p.x > box.max.x || p.y > box.max.y ||
                       p.z > box.max.z;
        }
        ShadowHint hint;
        ShadowResult result;
        if (light_buffer_shadows(index, *buffer, &ray, &distance, 1, hint, &result) == 0) continue;
        ++answered;
        EXPECT_TRUE(all_zero(plain) ? all_zero(result.transmission) : same_bits(result.transmission, plain)) << i;
    }
    EXPECT_GT(outside, 50);
    EXPECT_EQ(answered, 6000);
}
