// FullScan: every primitive tested on every ray, in array order; the index of scenes with an
// unbounded cylinder, which no tree can hold.
#pragma once
#include <cstddef>
#include <vector>

#include "accel/ray_index.h"

// Nearest hit over primitives[0, count) in array order: only a strictly smaller parameter
// replaces the hit, so the first wins ties. Sets ray.hit and ray.distance (none and 0 on a miss).
void scan_closest_hit(const Primitive *const *primitives, std::size_t count, Ray &ray);

// The occluders met in (0, distance) in array order, each multiplied in as it is met; the first
// opaque one ends the scan and blocks the light.
ShadowResult scan_shadow_transmission(const Primitive *const *primitives, std::size_t count, const Ray &ray,
                                      double distance);

struct FullScan final : RayIndex {
    std::vector<const Primitive *> primitives;

    explicit FullScan(std::vector<const Primitive *> list) : primitives(std::move(list)) {}
    void closest_hit(Ray &ray) const override { scan_closest_hit(primitives.data(), primitives.size(), ray); }
    ShadowResult shadow_transmission(const Ray &ray, double distance) const override {
        return scan_shadow_transmission(primitives.data(), primitives.size(), ray, distance);
    }
    int depth() const override { return 0; }
    IndexSize size() const override {
        IndexSize size;
        size.kind = "full scan";
        size.bytes = sizeof *this + primitives.capacity() * sizeof(const Primitive *);
        return size;
    }
};
