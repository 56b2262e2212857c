/*
 * Tests building an octree over primitives and the two queries on it: the nearest hit along a ray,
 * and the light that passes toward a source. Build tests wrap real spheres in a scene that keeps
 * them alive beside the tree, then compare items by address. Most query tests assemble small trees
 * by hand from probes with chosen answers, so call counts reveal which nodes were searched. The
 * last test casts random rays through both the tree and a plain scan of the same shapes, and
 * expects them to agree.
 */
#include "accel/octree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/full_scan.h"
#include "geometry/cylinder.h"
#include "geometry/vec3_print.h"
#include "support/rays.h"

namespace {
using test_support::ray_from;
using test_support::sphere_at;

// The given spheres and the octree built over them.
struct SphereScene {
    // Declaration order matters: the pointer list is made from this copy and the tree from the
    // pointer list, and members are initialised in the order they are declared. The copy also lets
    // a test pass a temporary list.
    std::vector<Sphere> spheres;
    std::vector<const Primitive *> primitives;
    OctreeNode root;
    explicit SphereScene(const std::vector<Sphere> &list)
        : spheres(list), primitives(primitive_list(spheres, {})), root(build_octree(primitives)) {}
    const Primitive *primitive(std::size_t i) const { return primitives[i]; }
};

// A shape that answers intersect with a fixed parameter, whatever the ray, and counts the
// calls: a query that skips a node, or stops early, never asks it.
struct Probe final : Primitive {
    double parameter = 0.0;
    Box box;
    // Mutable because intersect is const, yet the count has to grow through the const pointers the
    // tree holds.
    mutable int calls = 0;
    Vec3 normal_at(Vec3) const override { return {0, 1, 0}; }
    double intersect(const Ray &) const override {
        ++calls;
        return parameter;
    }
    Box bounding_box() const override { return box; }
};

// With the default coefficient of 1, the share of light a probe lets through is just its colour,
// which is what the expected products in the shadow tests rely on.
Probe probe(double parameter, Vec3 transmission_color = {1, 1, 1}, double coefficient = 1.0) {
    Probe p;
    p.parameter = parameter;
    p.transmission_color = transmission_color;
    p.transmission_coefficient = coefficient;
    return p;
}

// A child node whose bound a ray along -z from (0, 0, 10) meets ahead of its origin.
OctreeNode node_ahead(std::vector<const Primitive *> items) {
    OctreeNode node;
    // The ray meets this unit sphere at parameters 9 and 11. The items inside may answer with any
    // parameter, such as 1 or 5, because a probe ignores geometry; the bound only decides whether
    // they are asked.
    node.bound = sphere_at({0, 0, 0}, 1.0);
    node.items = std::move(items);
    return node;
}
// The direction has length 1, so parameter t is the point (0, 0, 10 - t) and parameters read as
// distances.
const Ray ray_down_z = ray_from({0, 0, 10}, {0, 0, -1});
}  // namespace

TEST(OctreeBuild, SmallScenesStayLeaves) {
    const std::vector<Sphere> spheres = {
        sphere_at({-3, 0, 0}, 1), sphere_at({3, 1, 0}, 0.5), sphere_at({0, -4, 2}, 1),
        sphere_at({0, 0, -6}, 2)};
    // Runs from no primitive up to all four, the largest number a root keeps without splitting;
    // the tests with five show the other side of that limit.
    for (std::size_t n = 0; n <= spheres.size(); ++n) {
        SCOPED_TRACE(std::to_string(n) + " primitives");
        const SphereScene s({spheres.begin(), spheres.begin() + static_cast<std::ptrdiff_t>(n)});
        const OctreeNode &root = s.root;
        EXPECT_TRUE(root.children.empty());
        ASSERT_EQ(root.items.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(root.items[i], s.primitive(i));
    }
    const SphereScene empty({});
    // With nothing to enclose, the bound is a point at the origin, not an inverted or infinite
    // box.
    EXPECT_EQ(empty.root.bound.center, (Vec3{0, 0, 0}));
    EXPECT_EQ(empty.root.bound.radius, 0.0);
    const SphereScene four({spheres.begin(), spheres.end()});
    // The box runs from (-4, -5, -8) to (3.5, 2, 3): its centre, and half its diagonal.
    EXPECT_EQ(four.root.bound.center, (Vec3{-0.25, -1.5, -2.5}));
    // The sides are 7.5, 7 and 11, so the squares are 56.25, 49 and 121 and the radius is about
    // 7.52. The comparison is exact, so the order of the additions is spelled out.
    EXPECT_EQ(four.root.bound.radius, std::sqrt((56.25 + 49.0) + 121.0) * 0.5);
}

TEST(OctreeBuild, FiveIdenticalSpheresShareOneChildThatStaysALeaf) {
    // All five centres coincide with the centre of the box, so they fall into the same octant and
    // no split can part them.
    const SphereScene s(std::vector<Sphere>(5, sphere_at({1, 2, 3}, 1)));
    const OctreeNode &root = s.root;
    EXPECT_TRUE(root.items.empty());
    ASSERT_EQ(root.children.size(), 1u);
    const OctreeNode &child = root.children[0];
    // An equal radius shows that the split gained nothing. Splitting the child again would give
    // the same child without end, so it has to stay a leaf although it holds more than four items.
    EXPECT_EQ(child.bound.radius, root.bound.radius);
    EXPECT_TRUE(child.children.empty());
    ASSERT_EQ(child.items.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(child.items[i], s.primitive(i));
}

TEST(OctreeBuild, AllOctantsInOrderAndCrowdedOctantsSplitAgain) {
    std::vector<Sphere> spheres;
    // One sphere per octant, listed from octant 7 down to 0, so the children's order comes
    // from the octants and not from the list.
    for (int octant = 7; octant >= 0; --octant) {
        // Bit 4 of the octant number selects the upper x side, bit 2 upper y and bit 1 upper z.
        // Octant 6 is 4 + 2, hence the centre (4, 4, -4).
        spheres.push_back(sphere_at({octant & 4 ? 4.0 : -4.0, octant & 2 ? 4.0 : -4.0,
                                     octant & 1 ? 4.0 : -4.0},
                                    1));
    }
    // Four more near the corner of octant 6: that child holds five and is split again.
    for (double offset : {0.5, 1.0, 1.5, 2.0}) spheres.push_back(sphere_at({4 - offset, 4 - offset, -4}, 0.25));
    // The four extra spheres lie inside the box of the eight corners, which runs from -5 to 5 on
    // each axis, so the root still splits at 0.
    const SphereScene s(spheres);
    const OctreeNode &root = s.root;
    EXPECT_TRUE(root.items.empty());
    ASSERT_EQ(root.children.size(), 8u);
    for (int octant = 0; octant < 8; ++octant) {
        SCOPED_TRACE("octant " + std::to_string(octant));
        const OctreeNode &child = root.children[static_cast<std::size_t>(octant)];
        // The corners were listed backwards, so octant 7 is primitive 0 and octant 0 is primitive
        // 7.
        const Primitive *corner = s.primitive(static_cast<std::size_t>(7 - octant));
        if (octant == 6) {
            // This child's box is 3.25 by 3.25 by 2, a radius of about 2.51 against the root's
            // 8.66. Unlike the five identical spheres, its items gain from another split.
            EXPECT_LT(child.bound.radius, root.bound.radius);
            EXPECT_TRUE(child.items.empty());
            EXPECT_FALSE(child.children.empty());
        } else {
            EXPECT_TRUE(child.children.empty());
            ASSERT_EQ(child.items.size(), 1u);
            EXPECT_EQ(child.items[0], corner);
        }
    }
}

TEST(OctreeBuild, ItemOnASplittingPlaneGoesToTheUpperSide) {
    // The box is (-3, -3, -3) to (3, 3, 3), so the planes are x = 0, y = 0 and z = 0.
    const SphereScene s({sphere_at({-2, -2, -2}, 1), sphere_at({2, 2, 2}, 1), sphere_at({0, -2, -2}, 0.5),
                         sphere_at({-2, 0, -2}, 0.5), sphere_at({0, 0, 0}, 0.5)});
    const OctreeNode &root = s.root;
    // The expectations below hold only if the planes pass exactly through 0, so the test ends here
    // if the centre is off.
    ASSERT_EQ(root.bound.center, (Vec3{0, 0, 0}));
    // Octants 0, 2 (on y = 0), 4 (on x = 0) and 7 (the centre itself, after (2, 2, 2)).
    const std::vector<std::vector<std::size_t>> expected = {{0}, {3}, {2}, {1, 4}};
    // Octants 1, 3, 5 and 6 receive no item and get no child, so a child's position in the list is
    // not its octant number.
    ASSERT_EQ(root.children.size(), expected.size());
    for (std::size_t c = 0; c < expected.size(); ++c) {
        SCOPED_TRACE("child " + std::to_string(c));
        ASSERT_EQ(root.children[c].items.size(), expected[c].size());
        // Items keep their list order within a child, which is why primitive 1 comes before 4.
        for (std::size_t i = 0; i < expected[c].size(); ++i)
            EXPECT_EQ(root.children[c].items[i], s.primitive(expected[c][i]));
    }
}

namespace {
// Every primitive held once, items only in leaves, every bound around the boxes below it.
void check_invariants(const OctreeNode &node, std::vector<int> &held, const std::vector<const Primitive *> &primitives,
                      std::vector<const OctreeNode *> &ancestors) {
    // An empty root passes too, since it has neither items nor children.
    EXPECT_TRUE(node.items.empty() || node.children.empty());
    // The path includes the node itself, so a leaf's items are checked against the leaf's own
    // bound as well as those above it.
    ancestors.push_back(&node);
    for (const Primitive *item : node.items) {
        // Counts by address, so held needs one entry per primitive, and equal spheres are still
        // told apart.
        for (std::size_t i = 0; i < primitives.size(); ++i) held[i] += primitives[i] == item;
        const Box box = item->bounding_box();
        for (const OctreeNode *above : ancestors) {
            // The point of a box farthest from any centre is one of its corners, so a sphere that
            // holds all eight corners holds the whole box.
            for (int corner = 0; corner < 8; ++corner) {
                const Vec3 p{corner & 4 ? box.max.x : box.min.x, corner & 2 ? box.max.y : box.min.y,
                             corner & 1 ? box.max.z : box.min.z};
                const Vec3 d = p - above->bound.center;
                // The slack is relative and covers rounding: the corner distance and the radius
                // come from different sums.
                EXPECT_LE(std::sqrt(dot(d, d)), above->bound.radius * (1 + 1e-12));
            }
        }
    }
    for (const OctreeNode &child : node.children) {
        // Only the root may be empty; a child exists because something fell into its octant.
        EXPECT_FALSE(child.items.empty() && child.children.empty());
        check_invariants(child, held, primitives, ancestors);
    }
    // Undoes the push above, so a sibling is not checked against the bounds of this branch.
    ancestors.pop_back();
}
}  // namespace

TEST(OctreeBuild, RandomScenesKeepTheInvariants) {
    std::mt19937 random(20261222);
    std::uniform_real_distribution<double> coordinate(-20.0, 20.0);
    std::uniform_real_distribution<double> size(0.05, 3.0);
    for (int round = 0; round < 20; ++round) {
        // From 5 spheres, the smallest count that splits, to 290 in the last round.
        std::vector<Sphere> spheres(static_cast<std::size_t>(5 + round * 15));
        for (Sphere &sphere : spheres) sphere = sphere_at({coordinate(random), coordinate(random), coordinate(random)}, size(random));
        const SphereScene s(spheres);
        std::vector<int> held(spheres.size(), 0);
        std::vector<const OctreeNode *> ancestors;
        check_invariants(s.root, held, s.primitives, ancestors);
        // A 0 here means the build lost a primitive, and a 2 that it put one into two leaves.
        for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], 1) << "primitive " << i;
    }
}

TEST(OctreeBuild, NestedSpheresMakeATreeAsDeepAsTheSceneOnASmallStack) {
    // Each sphere is a little larger and a hair further along x than the one before, so every
    // split peels off only the largest: the tree is as deep as there are spheres. Building and
    // tearing it down must not recurse that deep.
    constexpr int count = 8000;
    // Carries the result out of the thread. It lives in the test's frame, which outlasts the
    // thread because of the join below.
    struct Job {
        int height = 0;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 64 KiB over some 8000 levels leaves about 8 bytes a level, less than a call frame needs, so
    // recursion to the tree's full depth would overflow the stack.
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes,
                             [](void *raw) -> void * {
                                 std::vector<Sphere> spheres;
                                 // The largest sphere n encloses the others, so the box is centred
                                 // on it at x = n * 1e-9. Its centre lies on the plane and goes to
                                 // the upper side, while every smaller sphere has a smaller x and
                                 // goes to the lower.
                                 for (int i = 1; i <= count; ++i) spheres.push_back(sphere_at({i * 1e-9, 0, 0}, i));
                                 // The scene is local to the thread function, so its destruction
                                 // also runs on the small stack.
                                 const SphereScene s(spheres);
                                 static_cast<Job *>(raw)->height = octree_height(s.root);
                                 return nullptr;
                             },
                             &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // The nodes on the deepest path hold 8000, 7999 and so on down to a leaf of 4, which makes
    // 8000 - 4 + 1 = 7997 nodes, the height counting both root and leaf.
    EXPECT_EQ(job.height, count - 3);
}

TEST(OctreeClosestHit, EmptyRootFindsNothing) {
    const SphereScene s({});
    Ray ray = ray_down_z;
    octree_closest_hit(s.root, ray);
    EXPECT_EQ(ray.hit, nullptr);
    // With nothing in the way the product has no factors and stays at full light.
    EXPECT_EQ(octree_shadow_transmission(s.root, ray, 1e9), (Vec3{1, 1, 1}));
}

TEST(OctreeClosestHit, ChildBoundsDecideWhatIsSearched) {
    // The root's own bound is never tested; a child's is, and only a positive parameter counts.
    const Probe skipped_behind = probe(2.0);
    const Probe inside_bound = probe(3.0);
    OctreeNode root;
    root.bound = sphere_at({0, 0, 100}, 0.1);  // far from the ray: must not matter
    OctreeNode behind;
    // The ray's line meets this sphere at parameters -11 and -9, both behind the origin.
    behind.bound = sphere_at({0, 0, 20}, 1.0);  // wholly behind the origin
    behind.items = {&skipped_behind};
    OctreeNode around;
    around.bound = sphere_at({0, 0, 10}, 1.0);  // the origin lies inside: exit parameter 1
    around.items = {&inside_bound};
    root.children.push_back(std::move(behind));
    root.children.push_back(std::move(around));
    Ray ray = ray_down_z;
    octree_closest_hit(root, ray);
    // This probe would answer 2 and beat the other's 3, so a search that failed to skip it would
    // also report the wrong hit.
    EXPECT_EQ(skipped_behind.calls, 0);
    EXPECT_EQ(inside_bound.calls, 1);
    EXPECT_EQ(ray.hit, &inside_bound);
    // The winning parameter lies beyond the bound's exit at 1 and is still taken as the probe gave
    // it.
    EXPECT_EQ(ray.distance, 3.0);
}

TEST(OctreeClosestHit, ItemsFirstThenChildrenInOrderAndOnlyStrictlyNearer) {
    struct Row {
        const char *name;
        double item, first_child, second_child;
        int winner;  // 0 the item, 1 the first child's, 2 the second child's, -1 none
    };
    const Row rows[] = {
        {"tie: the node's own item wins", 5, 5, 5, 0},
        {"nearer in the first child", 5, 4, 4, 1},
        {"nearer in the second child, searched though its bound is beyond", 5, 6, 1, 2},
        {"0 and negative are no hits", 0, -1, 7, 2},
        {"no hit at all", 0, -2, 0, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Probe item = probe(row.item), first = probe(row.first_child), second = probe(row.second_child);
        // The root holds items and children at once, which the build does not produce but which
        // lets the test fix the order of the search.
        OctreeNode root;
        root.items = {&item};
        root.children.push_back(node_ahead({&first}));
        root.children.push_back(node_ahead({&second}));
        Ray ray = ray_down_z;
        // A null hit means nothing has been found yet. The distance of 0 beside it must not count
        // as a nearest hit, or no positive parameter could be nearer.
        ray.hit = nullptr;
        ray.distance = 0.0;
        octree_closest_hit(root, ray);
        const Primitive *expected[] = {&item, &first, &second};
        EXPECT_EQ(ray.hit, row.winner < 0 ? nullptr : expected[row.winner]);
        // Each child is asked once even when a nearer hit is known. In the third row the hit at 5
        // comes first, yet the second child, whose bound starts at 9, still supplies the winner at
        // 1.
        EXPECT_EQ(first.calls + second.calls, 2);  // no pruning by distance
    }
}

TEST(OctreeShadowTransmission, ProductOfWhatLiesBeforeTheLight) {
    const Vec3 grey{0.5, 0.5, 0.5};
    const Vec3 magenta{1, 0, 1};
    struct Row {
        const char *name;
        int layout;  // 0 both items of the root, 1 one there and one in a child, 2 both in children
        double first_parameter, second_parameter;
        Vec3 expected;
    };
    const Row rows[] = {
        {"two items", 0, 2, 3, {0.5, 0, 0.5}},
        {"item and child", 1, 2, 3, {0.5, 0, 0.5}},
        {"two children", 2, 2, 3, {0.5, 0, 0.5}},
        {"second at the light: no shadow", 1, 2, 4, grey},
        {"second beyond the light", 2, 2, 9, grey},
        {"behind the origin", 0, -1, 3, magenta},
        {"parameter 0", 2, 0, 3, magenta},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Probe first = probe(row.first_parameter, grey);
        const Probe second = probe(row.second_parameter, magenta);
        OctreeNode root;
        if (row.layout == 0) root.items = {&first, &second};
        if (row.layout == 1) root.items = {&first};
        if (row.layout == 2) root.children.push_back(node_ahead({&first}));
        // Layouts 1 and 2 both put the second probe in a child; they differ only in where the
        // first one sits.
        if (row.layout >= 1) root.children.push_back(node_ahead({&second}));
        // The light is at parameter 4, and only parameters strictly between 0 and 4 count. Grey
        // times magenta is (0.5, 0, 0.5), and these values multiply without rounding, so exact
        // equality is fair.
        EXPECT_EQ(octree_shadow_transmission(root, ray_down_z, 4.0), row.expected);
    }
}

TEST(OctreeShadowTransmission, StopsAtOnceWhenNothingGetsThrough) {
    struct Row {
        const char *name;
        Vec3 colour;
        double coefficient;
    };
    // The second row has a coefficient of 1, so the stop has to follow from the light being used
    // up and not from a zero coefficient alone.
    const Row rows[] = {{"opaque", {1, 1, 1}, 0.0}, {"black transmission colour", {0, 0, 0}, 1.0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Probe blocker = probe(1.0, row.colour, row.coefficient);
        const Probe rest_of_node = probe(2.0, {0.5, 0.5, 0.5});
        const Probe later_child = probe(2.0, {0.5, 0.5, 0.5});
        OctreeNode root;
        root.children.push_back(node_ahead({&blocker, &rest_of_node}));
        root.children.push_back(node_ahead({&later_child}));
        EXPECT_EQ(octree_shadow_transmission(root, ray_down_z, 4.0), (Vec3{0, 0, 0}));
        // The walk has to stop within the leaf, and then in the parent as well, before the next
        // sibling is entered.
        EXPECT_EQ(rest_of_node.calls, 0);
        EXPECT_EQ(later_child.calls, 0);
    }
}

namespace {
// Maps a double to an integer so that neighbouring doubles differ by 1. Negative values are
// mirrored: the bits of -0.0 are INT64_MIN and map to 0, the same as +0.0, and the next double
// below maps to -1.
std::int64_t ordered(double value) {
    std::int64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits < 0 ? INT64_MIN - bits : bits;
}
std::int64_t ulps_apart(double a, double b) {
    // The difference fits for operands of moderate size such as the transmissions compared here;
    // huge values of opposite sign would overflow it.
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}
}  // namespace

TEST(OctreeQueries, AgreeWithTheFullScanOnRandomScenes) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coordinate(-10.0, 10.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> axis(0, 2);
    int hits = 0, shadowed = 0;
    for (int round = 0; round < 12; ++round) {
        std::vector<Sphere> spheres;
        std::vector<Cylinder> cylinders;
        const int sphere_count = 10 + round * 25;
        for (int i = 0; i < sphere_count; ++i) {
            Sphere sphere = sphere_at({coordinate(random), coordinate(random), coordinate(random)}, 0.1 + 1.5 * unit(random));
            sphere.transmission_color = {unit(random), unit(random), unit(random)};
            // About one sphere in five blocks light completely, so that many shadow rays end
            // early.
            sphere.transmission_coefficient = unit(random) < 0.2 ? 0.0 : unit(random);
            spheres.push_back(sphere);
        }
        for (int i = 0; i < sphere_count / 5; ++i) {
            Cylinder cylinder;
            cylinder.base_center = {coordinate(random), coordinate(random), coordinate(random)};
            cylinder.axis = axis(random);
            cylinder.caps = unit(random) < 0.5;
            // The length is not negative, which keeps the cylinder bounded; a tree node needs a
            // finite box around its items.
            cylinder.length = 3.0 * unit(random);
            cylinder.radius = 0.1 + unit(random);
            cylinder.transmission_color = {unit(random), unit(random), unit(random)};
            cylinder.transmission_coefficient = unit(random);
            cylinders.push_back(cylinder);
        }
        // Both indexes are built over the same two vectors, which must not change from here on,
        // since the primitives are held by pointer.
        const OctreeIndex tree(primitive_list(spheres, cylinders));
        const FullScan scan(primitive_list(spheres, cylinders));
        for (int r = 0; r < 300; ++r) {
            const Ray ray = ray_from({coordinate(random), coordinate(random), coordinate(random)},
                                     {coordinate(random), coordinate(random), coordinate(random)});
            // Each search writes its hit into the ray it is given, so both work on copies and the
            // original stays unchanged for the shadow query.
            Ray by_tree = ray;
            Ray by_scan = ray;
            tree.closest_hit(by_tree);
            scan.closest_hit(by_scan);
            // The hit primitive itself may differ only on an exact tie, which the equal
            // distances then show.
            EXPECT_EQ(by_tree.distance, by_scan.distance);
            EXPECT_EQ(by_tree.hit == nullptr, by_scan.hit == nullptr);
            hits += by_scan.hit != nullptr;

            const double distance = 20.0 * unit(random);
            const ShadowResult scanned_result = scan.shadow_transmission(ray, distance);
            const Vec3 scanned = scanned_result.transmission;
            const Vec3 walked = tree.shadow_transmission(ray, distance).transmission;
            // A blocked path must give exact zeros in the tree as well, with no allowance for
            // rounding.
            if (scanned_result.blocked) {
                EXPECT_EQ(walked, (Vec3{0, 0, 0}));
                ++shadowed;
            } else {
                // The tree multiplies the same factors in a different order from the scan, and
                // each product rounds, so the results may differ in the last few bits.
                EXPECT_LE(ulps_apart(walked.x, scanned.x), 8);
                EXPECT_LE(ulps_apart(walked.y, scanned.y), 8);
                EXPECT_LE(ulps_apart(walked.z, scanned.z), 8);
            }
        }
    }
    // The rays must exercise both outcomes, or the comparison proves little.
    EXPECT_GT(hits, 1000);
    // Out of 12 * 300 = 3600 rays.
    EXPECT_GT(shadowed, 200);
}
