/*
 * Tests a ray against an array of primitives one by one, for FullScan and for FastIndex's shadow
 * walk when it cannot prune or its hit list overflows.
 */
#include "accel/full_scan.h"

void scan_closest_hit(const Primitive *const *primitives, std::size_t count, Ray &ray) {
    ray.hit = nullptr;
    ray.distance = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const Primitive *primitive = primitives[i];
        const double t = primitive->intersect(ray);
        // The null test admits the first hit, as no positive t is below the initial distance 0.
        if (t > 0.0 && (ray.hit == nullptr || t < ray.distance)) {
            ray.hit = primitive;
            ray.distance = t;
        }
    }
}

ShadowResult scan_shadow_transmission(const Primitive *const *primitives, std::size_t count, const Ray &ray,
                                      double distance) {
    ShadowResult result;
    for (std::size_t i = 0; i < count; ++i) {
        const Primitive &primitive = *primitives[i];
        const double t = primitive.intersect(ray);
        // The range tests come first because pass_occluder updates the transmission.
        if (t > 0.0 && t < distance && pass_occluder(result.transmission, primitive)) {
            result.blocked = true;
            break;
        }
    }
    return result;
}
