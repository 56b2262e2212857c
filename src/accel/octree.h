// OctreeNode, build_octree, the two octree queries and OctreeIndex, the plain tree as an index.
#pragma once
#include <vector>

#include "accel/ray_index.h"
#include "geometry/primitive.h"
#include "geometry/sphere.h"

struct OctreeNode {
    int leaf_limit = 5;                   // a node with at least this many items is split
    std::vector<OctreeNode> children;     // in increasing octant order, none empty
    Sphere bound;                         // only center and radius are set
    std::vector<const Primitive *> items; // empty once the node has been split

    // A scene can nest its primitives so that the tree is as deep as it has primitives; the
    // tree is therefore taken apart level by level here instead of by recursion.
    OctreeNode() = default;
    OctreeNode(OctreeNode &&) noexcept = default;
    OctreeNode &operator=(OctreeNode &&) = delete;
    OctreeNode(const OctreeNode &) = delete;
    OctreeNode &operator=(const OctreeNode &) = delete;
    ~OctreeNode();
};

// Builds the tree over the primitives (none of them an unbounded cylinder) and returns its root.
OctreeNode build_octree(const std::vector<const Primitive *> &primitives);
void compute_node_bound(OctreeNode &node);
// Splits the node into octant children and those, depth first, into theirs. Works through
// the levels with a list of its own, so any depth fits on the caller's stack.
void subdivide_node(OctreeNode &node);

// The number of nodes on the longest path down from node, node included: the deepest the two
// queries recurse, which the rendering threads' stacks are sized for.
int octree_height(const OctreeNode &node);

// Nearest hit: items in order, then every child whose bound the ray crosses ahead of its origin,
// depth first. Replaces the ray's hit only on a strictly smaller parameter, so the visiting
// order decides exact ties. The caller initialises hit and distance.
void octree_closest_hit(const OctreeNode &node, Ray &ray);

// Product of transmission_color * transmission_coefficient of every primitive met at a
// parameter in (0, distance): this node's items first, then each searched child's own product,
// returning as soon as the product is exactly zero.
Vec3 octree_shadow_transmission(const OctreeNode &node, const Ray &ray, double distance);

// The plain tree behind the index interface: what --literal renders with.
struct OctreeIndex final : RayIndex {
    OctreeNode root;

    explicit OctreeIndex(const std::vector<const Primitive *> &primitives) : root(build_octree(primitives)) {}
    void closest_hit(Ray &ray) const override {
        ray.hit = nullptr;
        ray.distance = 0.0;
        octree_closest_hit(root, ray);
    }
    ShadowResult shadow_transmission(const Ray &ray, double distance) const override {
        ShadowResult result;
        result.transmission = octree_shadow_transmission(root, ray, distance);
        return result;
    }
    int depth() const override { return octree_height(root); }
    IndexSize size() const override;
};
