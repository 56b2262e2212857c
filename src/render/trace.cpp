/*
 * Computes a ray's colour by recursion: the nearest hit is lit directly, then the mirror and
 * transmitted rays go back through trace and their colours are added, tinted and weighted by the
 * surface. A path ends at a miss, at the scene's max_bounces or on total internal reflection. Rays
 * are counted on the TraceContext as they are cast.
 */
#include "render/trace.h"

#include <cmath>

#include "accel/ray_index.h"
#include "render/deep_stack.h"
#include "render/direct_illumination.h"
#include "scene/scene.h"

namespace {
// The hit point and facing normal of a ray with a hit (surface_point), inlined into shade.
inline __attribute__((always_inline)) SurfacePoint point_of_hit(const Ray &ray) {
    SurfacePoint at;
    surface_point(ray, at);
    return at;
}

// The colour along a ray whose hit and distance are set.
Vec3 shade(TraceContext &context, Ray &ray) {
    const Scene &scene = context.scene;
    if (ray.hit == nullptr) return ray.depth == 0 ? scene.background : Vec3{0.0, 0.0, 0.0};
    const Primitive &surface = *ray.hit;
    const SurfacePoint at = point_of_hit(ray);
    Vec3 colour = direct_illumination(context, ray, at);
    // A ray at the limit is still lit directly but spawns nothing: with max_bounces 2, depths 0
    // and 1 go on and depth 2 ends.
    if (ray.depth < scene.max_bounces) {
        // Reflection is always added before refraction.
        if (surface.specular_coefficient > 0.0) {
            const Vec3 r = trace_reflection(context, ray, at);
            colour += (r * surface.specular_color) * surface.specular_coefficient;
        }
        if (surface.transmission_coefficient > 0.0) {
            const Vec3 t = trace_refraction(context, ray, at);
            colour += (t * surface.transmission_color) * surface.transmission_coefficient;
        }
    }
    return colour;
}

Vec3 trace_here(TraceContext &context, Ray &ray) {
    ++context.rays;
    context.index.closest_hit(ray);
    return shade(context, ray);
}

// Carries the arguments and the result through the single void pointer that the fresh stack's
// function receives.
struct DeepTrace {
    TraceContext &context;
    Ray &ray;
    Vec3 colour;
};
}  // namespace


SurfacePoint surface_point(const Ray &ray) { return point_of_hit(ray); }

Vec3 trace(TraceContext &context, Ray &ray) {
    DeepStacks *deep = context.deep;
    // With levels_per_stack 8, depths 8, 16 and 24 switch stacks. Depth 0 also divides evenly, so
    // it is excluded by its own test.
    if (deep != nullptr && ray.depth > 0 && ray.depth % deep->levels_per_stack == 0) {
        // The job refers to this frame's variables, and its colour is read as soon as
        // run_on_fresh_stack returns.
        DeepTrace job{context, ray, {}};
        run_on_fresh_stack(
            *deep, [](void *raw) {
                DeepTrace &deep_trace = *static_cast<DeepTrace *>(raw);
                deep_trace.colour = trace_here(deep_trace.context, deep_trace.ray);
            },
            &job);
        return job.colour;
    }
    return trace_here(context, ray);
}

Vec3 trace_found(TraceContext &context, Ray &ray) {
    ++context.rays;
    return shade(context, ray);
}

Vec3 trace_reflection(TraceContext &context, const Ray &ray, const SurfacePoint &at) {
    Ray mirror = mirror_ray(ray, at);
    ++context.reflected;
    return trace(context, mirror);
}

Vec3 trace_refraction(TraceContext &context, const Ray &ray, const SurfacePoint &at) {
    Ray transmitted;
    if (!transmitted_ray(ray, at, transmitted)) return {0.0, 0.0, 0.0};
    ++context.refracted;
    return trace(context, transmitted);
}
