#include "accel/octree.h"

#include <array>
#include <cmath>

namespace {
int octant_of(const Primitive &item, Vec3 middle) {
    const Box box = item.bounding_box();
    const Vec3 c = (box.min + box.max) * 0.5;
    // On a splitting plane an item goes to the upper side.
    return 4 * (c.x >= middle.x) + 2 * (c.y >= middle.y) + (c.z >= middle.z);
}
}  // namespace

OctreeNode build_octree(const std::vector<const Primitive *> &primitives) {
    OctreeNode root;
    root.items = primitives;
    compute_node_bound(root);
    subdivide_node(root);
    return root;
}

void compute_node_bound(OctreeNode &node) {
    Box box;  // (0, 0, 0) to (0, 0, 0) when there are no items
    if (!node.items.empty()) {
        box = node.items[0]->bounding_box();
        for (std::size_t i = 1; i < node.items.size(); ++i) grow(box, node.items[i]->bounding_box());
    }
    const Vec3 d = box.max - box.min;
    node.bound.center = (box.min + box.max) * 0.5;
    node.bound.radius = std::sqrt(dot(d, d)) * 0.5;
}

namespace {
// Splits one node, unless it holds too few items to be split: hands the items to one child per
// non-empty octant, the children in octant order and the items in their order, and empties
// the node. False when the node stays a leaf.
bool split_into_octants(OctreeNode &node) {
    if (node.items.size() < static_cast<std::size_t>(node.leaf_limit)) return false;
    const Vec3 middle = node.bound.center;
    std::array<std::size_t, 8> counts{};
    for (const Primitive *item : node.items) ++counts[octant_of(*item, middle)];
    std::array<std::vector<const Primitive *>, 8> octants;
    for (int o = 0; o < 8; ++o) octants[o].reserve(counts[o]);
    // Each item is asked for its box again, as in the counting pass.
    for (const Primitive *item : node.items) octants[octant_of(*item, middle)].push_back(item);

    int child_count = 0;
    for (std::size_t count : counts) child_count += count > 0;
    node.children.resize(static_cast<std::size_t>(child_count));
    std::size_t next = 0;
    for (auto &octant : octants) {
        if (!octant.empty()) node.children[next++].items = std::move(octant);
    }
    std::vector<const Primitive *>().swap(node.items);
    return true;
}
}  // namespace

void subdivide_node(OctreeNode &node) {
    if (!split_into_octants(node)) return;
    // The nodes being split, from node down, each with its next child to look at. Children
    // arrays do not change size once made, so the pointers stay valid.
    struct Pending {
        OctreeNode *node;
        std::size_t next_child;
    };
    std::vector<Pending> path{{&node, 0}};
    while (!path.empty()) {
        Pending &top = path.back();
        if (top.next_child == top.node->children.size()) {
            path.pop_back();
            continue;
        }
        const OctreeNode &parent = *top.node;
        OctreeNode &child = top.node->children[top.next_child++];
        // Depth first: the child's subtree is finished before its next sibling's bound is
        // made. A child whose bound is not strictly smaller stays a leaf, which ends the
        // descent when every item lands in one octant.
        compute_node_bound(child);
        if (child.bound.radius < parent.bound.radius && split_into_octants(child))
            path.push_back({&child, 0});
    }
}

OctreeNode::~OctreeNode() {
    std::vector<OctreeNode> pending = std::move(children);
    while (!pending.empty()) {
        OctreeNode last = std::move(pending.back());
        pending.pop_back();
        for (OctreeNode &child : last.children) pending.push_back(std::move(child));
        last.children.clear();  // only emptied nodes are destroyed here
    }
}

int octree_height(const OctreeNode &node) {
    struct Level {
        const OctreeNode *node;
        int height;
    };
    std::vector<Level> pending{{&node, 1}};
    int height = 0;
    while (!pending.empty()) {
        const Level level = pending.back();
        pending.pop_back();
        if (level.height > height) height = level.height;
        for (const OctreeNode &child : level.node->children) pending.push_back({&child, level.height + 1});
    }
    return height;
}

IndexSize OctreeIndex::size() const {
    IndexSize size;
    size.kind = "octree";
    size.bytes = sizeof *this;
    std::vector<const OctreeNode *> pending{&root};  // a list, not recursion: trees can be deep
    while (!pending.empty()) {
        const OctreeNode *node = pending.back();
        pending.pop_back();
        ++size.nodes;
        size.bytes += node->children.capacity() * sizeof(OctreeNode) +
                      node->items.capacity() * sizeof(const Primitive *);
        for (const OctreeNode &child : node->children) pending.push_back(&child);
    }
    return size;
}

void octree_closest_hit(const OctreeNode &node, Ray &ray) {
    for (const Primitive *item : node.items) {
        const double t = item->intersect(ray);
        if (t > 0.0 && (ray.hit == nullptr || t < ray.distance)) {
            ray.hit = item;
            ray.distance = t;
        }
    }
    for (const OctreeNode &child : node.children) {
        if (child.bound.intersect(ray) > 0.0) octree_closest_hit(child, ray);
    }
}

Vec3 octree_shadow_transmission(const OctreeNode &node, const Ray &ray, double distance) {
    Vec3 transmission{1.0, 1.0, 1.0};
    for (const Primitive *item : node.items) {
        const double t = item->intersect(ray);
        if (t > 0.0 && t < distance) {
            transmission = transmission * shadow_factor(*item);
            if (dot(transmission, transmission) == 0.0) return transmission;
        }
    }
    for (const OctreeNode &child : node.children) {
        if (child.bound.intersect(ray) > 0.0) {
            transmission = transmission * octree_shadow_transmission(child, ray, distance);
            if (dot(transmission, transmission) == 0.0) return transmission;
        }
    }
    return transmission;
}
