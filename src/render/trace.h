// trace, trace_reflection and trace_refraction: the recursive core of the renderer.
#pragma once
#include <cmath>
#include <cstdint>

#include "accel/ray_index.h"
#include "geometry/ray.h"
#include "geometry/vec3.h"

struct Scene;
struct DeepStacks;
struct RayIndex;

// What one rendering thread carries through its rays. The scene and its index are only read.
struct TraceContext {
    const Scene &scene;
    const RayIndex &index;       // answers every nearest-hit and shadow query
    std::uint64_t rays = 0;      // rays cast on this thread: primary, secondary and shadow
    DeepStacks *deep = nullptr;  // continues deep recursion on fresh stacks; none: this stack
    // Of those rays, the mirror, transmitted and shadow ones (the rest are primary). Plain
    // increments on the thread's own record, summed by the pixel loop after each band.
    std::uint64_t reflected = 0;
    std::uint64_t refracted = 0;  // total internal reflection traces none
    std::uint64_t shadow = 0;
    // Per light (the first few) and per depth of the ray that was shaded (the first few): the
    // occluder that last kept the light from such a point. Points shaded one after the other at
    // the same depth tend to lie close together, behind the same occluders.
    static constexpr int hinted_lights = 8;
    static constexpr int hinted_depths = 4;
    ShadowHint shadow_hints[hinted_depths][hinted_lights] = {};
};

// The hit point of a ray with a hit, and the hit primitive's normal there, turned to face the
// side the ray came from.
struct SurfacePoint {
    Vec3 point;
    Vec3 normal;
    Vec3 towards_origin;  // direction * -1
    bool turned = false;  // the primitive's own normal faced away: the ray is inside it
};
SurfacePoint surface_point(const Ray &ray);

// The same, written into `at` field by field (a tile's points are made in place so).
inline __attribute__((always_inline)) void surface_point(const Ray &ray, SurfacePoint &at) {
    at.point = ray.origin + ray.direction * ray.distance;
    at.normal = ray.hit->normal_at(at.point);
    at.towards_origin = ray.direction * -1.0;
    at.turned = dot(at.normal, at.towards_origin) < 0.0;
    if (at.turned) at.normal = -at.normal;
}

// The colour seen along the ray. Sets the ray's hit and distance to the nearest hit (none, 0 on
// a miss). A miss is the background for a primary ray and black for any deeper one.
Vec3 trace(TraceContext &context, Ray &ray);

// The colour seen along a primary ray whose nearest hit the index has already set (its hit and
// distance as closest_hit leaves them): trace without the query, for rays traced in tiles.
Vec3 trace_found(TraceContext &context, Ray &ray);

// The colour along the mirror ray of a ray that has just been given a hit at `at`.
Vec3 trace_reflection(TraceContext &context, const Ray &ray, const SurfacePoint &at);

// The colour along the transmitted ray, or black on total internal reflection.
Vec3 trace_refraction(TraceContext &context, const Ray &ray, const SurfacePoint &at);

constexpr double secondary_ray_offset = 0.0001;  // along the new direction, off the surface

// The mirror ray of a ray that has just been given a hit at `at`, one level deeper (uncounted),
// written into `mirror` field by field.
inline void mirror_ray(const Ray &ray, const SurfacePoint &at, Ray &mirror) {
    const Vec3 n = at.normal;
    const Vec3 v = at.towards_origin;
    const Vec3 r = (n * 2.0) * dot(n, v) - v;  // not normalised: keeps the incoming length
    mirror.direction = r;
    mirror.origin = at.point + r * secondary_ray_offset;
    mirror.hit = nullptr;
    mirror.distance = 0.0;
    mirror.depth = ray.depth + 1;
}

inline Ray mirror_ray(const Ray &ray, const SurfacePoint &at) {
    Ray mirror;
    mirror_ray(ray, at, mirror);
    return mirror;
}

// The transmitted ray of a ray that has just been given a hit at `at`, one level deeper
// (uncounted); false on total internal reflection, where there is none.
inline bool transmitted_ray(const Ray &ray, const SurfacePoint &at, Ray &transmitted) {
    const Vec3 p = at.point;
    const Vec3 n = at.normal;
    const Vec3 v = at.towards_origin;
    // Inside or outside is decided by the normal alone: from inside, the ratio is inverted.
    double eta = 1.0 / ray.hit->refraction_index;
    if (at.turned) eta = 1.0 / eta;
    const double c = dot(n, v);
    const double k = 1.0 - (eta * eta) * (1.0 - c * c);
    if (k < 0.0) return false;  // total internal reflection: black, no mirror ray instead
    const Vec3 t = n * (eta * c - std::sqrt(k)) - v * eta;
    transmitted.direction = t;
    transmitted.origin = p + t * secondary_ray_offset;
    transmitted.depth = ray.depth + 1;
    transmitted.hit = nullptr;
    transmitted.distance = 0.0;
    return true;
}
