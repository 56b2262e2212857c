// OctreeNode, build_octree and the two octree queries.
#pragma once
#include <vector>

#include "geometry/primitive.h"
#include "geometry/sphere.h"

struct Scene;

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

// Builds the tree over scene.primitives and stores its root in scene.octree.
void build_octree(Scene &scene);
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
