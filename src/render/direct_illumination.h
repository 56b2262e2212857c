// direct_illumination: diffuse and specular light from every spot light, with coloured shadows.
#pragma once
#include <cstddef>

#include "accel/ray_index.h"
#include "geometry/ray.h"
#include "geometry/vec3.h"
#include "render/trace.h"

struct Light;

// What a light gives a surface point before its shadow ray is answered: the shadow ray (from
// just off the surface, along the unit direction l towards the light), the distance d to the
// light and the spot factor s.
struct LightPath {
    Ray shadow_ray;
    double d = 0.0;
    double s = 0.0;
    bool cast = false;  // false: the light is behind the surface or outside its cone, no shadow ray
};
LightPath light_path(const Light &light, const SurfacePoint &at);

// A light's path at a point together with its shadow ray's answer (when it is cast).
struct LitPath {
    LightPath path;
    ShadowResult shadow;
};

// The thread's hint for shadow rays towards light number `light` from the hit of `ray`, or
// `spare` for lights past those the thread keeps hints for.
ShadowHint &shadow_hint(TraceContext &context, const Ray &ray, std::size_t light, ShadowHint &spare);

// The light reaching the eye directly at the hit of ray (whose hit and distance are set), seen
// at `at`, its surface point. With `lit`, lit[k] is light k's path at `at` and its shadow answer,
// found beforehand, in place of the shadow queries; the shadow rays are counted either way.
Vec3 direct_illumination(TraceContext &context, const Ray &ray, const SurfacePoint &at,
                         const LitPath *lit = nullptr);
