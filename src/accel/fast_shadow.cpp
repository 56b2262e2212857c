// The shadow walks of the fast index: the plain walk's products grouped as it groups them, or
// the full scan's hits gathered by the tree and multiplied in array order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "accel/fast_bounds.h"
#include "accel/fast_index.h"
#include "accel/full_scan.h"

using namespace fast_bounds;

namespace {
// The plain shadow walk's products, grouped as it groups them: a node's own factors in item
// order, then each entered child's product in child order, stopping once the product is zero.
struct OctreeShadowWalk {
    const FastIndex &index;
    const RayFrame &f;
    double distance;
    double below_distance;  // the largest double below distance: lower > it means lower >= distance

    Vec3 visit(FastNode node) const {
        const std::uint32_t count = node.count();
        Vec3 transmission{1.0, 1.0, 1.0};
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                const std::uint32_t p = index.item_primitive[position];
                const double t = item_hit(index, position, f);
                if (t > 0.0 && t < distance) {
                    transmission = transmission * shadow_factor(*index.primitives[p]);
                    if (dot(transmission, transmission) == 0.0) return transmission;
                }
            }
            return transmission;
        }
        const ChildBlock &block = index.blocks[node.first];
        // Children not entered have the product (1, 1, 1). The lanes' bits come out lowest
        // first, in child order.
        double lowers[ChildBlock::lanes];
        for (unsigned entered = entered_lanes(block, count, f, below_distance, false, lowers); entered != 0;
             entered &= entered - 1) {
            const int k = __builtin_ctz(entered);
            transmission = transmission * visit(block.node(k));
            if (dot(transmission, transmission) == 0.0) return transmission;
        }
        return transmission;
    }
};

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

struct ScanShadowWalk {
    const FastIndex &index;
    const RayFrame &f;
    double distance;
    ShadowHits &hits;

    // A node whose bound reach() lets through.
    void visit(FastNode node) const {
        if (hits.overflow) return;
        const std::uint32_t count = node.count();
        if (node.leaf()) {
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t position = node.first + k;
                const std::uint32_t p = index.item_primitive[position];
                if (p > hits.first_opaque) continue;
                const double t = item_hit(index, position, f);
                if (t > 0.0 && t < distance) hits.add(p);
            }
            return;
        }
        const ChildBlock &block = index.blocks[node.first];
        for (std::uint32_t k = 0; k < count; ++k) {
            double lower;
            if (reach(block.center(k), block.r[k], f, lower) && lower < distance) visit(block.node(k));
        }
    }
};
}  // namespace

ShadowResult FastIndex::shadow_light(const Ray &ray, double distance, ShadowHint &hint) const {
    ShadowResult result;
    if (bvh && bvh_shadow_light(*this, ray, distance, hint, result)) return result;
    return shadow_transmission(ray, distance);
}

void FastIndex::shadow_lights(const Ray *rays, const double *distances, int count, ShadowHint &hint,
                              ShadowResult *results) const {
    for (int from = 0; from < count; from += bvh_packet_rays) {
        const int n = std::min(bvh_packet_rays, count - from);
        const std::uint64_t done = bvh ? bvh_shadow_lights(*this, rays + from, distances + from, n, hint, results + from) : 0;
        for (int i = 0; i < n; ++i) {
            if (((done >> i) & 1u) == 0) results[from + i] = shadow_light(rays[from + i], distances[from + i], hint);
        }
    }
}

void FastIndex::prepare_lights(const std::vector<Vec3> &positions) {
    light_buffers.clear();
    // Past this many items a buffer costs more to build than it saves a full-HD image's shadow
    // rays (bench/README.md): the box walks answer there.
    if (item_primitive.size() > light_buffer_items) return;
    // The lights a few at a time, each few built together; a light gets its buffer while those
    // before it take less than light_buffers_bytes, as if they were built one by one.
    constexpr std::size_t together = 4;
    std::uint64_t bytes = 0;
    for (std::size_t from = 0; from < positions.size(); from += together) {
        if (bytes >= light_buffers_bytes) {
            light_buffers.resize(positions.size());  // the walks answer the rest's rays
            return;
        }
        const std::vector<Vec3> lights(positions.begin() + std::ptrdiff_t(from),
                                       positions.begin() + std::ptrdiff_t(std::min(positions.size(), from + together)));
        for (std::unique_ptr<LightBuffer> &buffer : build_light_buffers(*this, lights)) {
            if (bytes >= light_buffers_bytes) buffer.reset();
            if (buffer) bytes += buffer->bytes();
            light_buffers.push_back(std::move(buffer));
        }
    }
}

ShadowResult FastIndex::light_shadow(std::size_t light, const Ray &ray, double distance, ShadowHint &hint) const {
    if (light < light_buffers.size() && light_buffers[light]) {
        ShadowResult result;
        if (light_buffer_shadows(*this, *light_buffers[light], &ray, &distance, 1, hint, &result) != 0) return result;
    }
    return shadow_light(ray, distance, hint);
}

void FastIndex::light_shadows(std::size_t light, const Ray *rays, const double *distances, int count,
                              ShadowHint &hint, ShadowResult *results) const {
    if (light >= light_buffers.size() || !light_buffers[light]) {
        shadow_lights(rays, distances, count, hint, results);
        return;
    }
    const LightBuffer &buffer = *light_buffers[light];
    for (int from = 0; from < count; from += bvh_packet_rays) {
        const int n = std::min(bvh_packet_rays, count - from);
        const std::uint64_t done = light_buffer_shadows(*this, buffer, rays + from, distances + from, n, hint, results + from);
        for (int i = 0; i < n; ++i) {
            if (((done >> i) & 1u) == 0) results[from + i] = shadow_light(rays[from + i], distances[from + i], hint);
        }
    }
}

bool FastIndex::shadow_lights_together() const {
    return bvh && by_octree && bvh->replay_shadows && bvh->unit_factors;
}

ShadowResult FastIndex::shadow_transmission(const Ray &ray, double distance) const {
    const FastIndex &index = *this;
    ShadowResult result;
    if (bvh && bvh_shadow_transmission(index, ray, distance, result)) return result;
    const RayFrame f(ray, index.prune || !index.by_octree);
    if (index.by_octree) {
        const double below = std::nextafter(distance, -infinity);
        result.transmission = OctreeShadowWalk{index, f, distance, below}.visit(index.root());
        return result;
    }
    if (!f.prune) return scan_shadow_transmission(primitives.data(), primitives.size(), ray, distance);
    ShadowHits hits(index);
    for (std::uint32_t p : index.always) {
        if (p > hits.first_opaque) break;
        const double t = index.primitives[p]->intersect(ray);
        if (t > 0.0 && t < distance) hits.add(p);
    }
    double lower;
    if (reach(index.blocks[0].center(0), index.blocks[0].r[0], f, lower) && lower < distance)
        ScanShadowWalk{index, f, distance, hits}.visit(index.root());
    if (hits.overflow) return scan_shadow_transmission(primitives.data(), primitives.size(), ray, distance);
    std::sort(hits.hits, hits.hits + hits.count);
    for (int i = 0; i < hits.count; ++i) {
        if (pass_occluder(result.transmission, *index.primitives[hits.hits[i]])) {
            result.blocked = true;
            break;
        }
    }
    return result;
}
