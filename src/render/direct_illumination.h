// direct_illumination: diffuse and specular light from every spot light, with coloured shadows.
#pragma once
#include "geometry/ray.h"
#include "geometry/vec3.h"
#include "render/trace.h"

// The light reaching the eye directly at the hit of ray (whose hit and distance are set).
Vec3 direct_illumination(TraceContext &context, const Ray &ray);

// The transmission between a point and a light at the given distance along the shadow ray, and
// whether an opaque occluder blocked it outright (only the full scan decides that).
struct ShadowResult {
    Vec3 transmission{1.0, 1.0, 1.0};
    bool blocked = false;
};
ShadowResult shadow_transmission(TraceContext &context, const Ray &shadow_ray, double distance);
