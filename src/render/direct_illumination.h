// direct_illumination: diffuse and specular light from every spot light, with coloured shadows.
#pragma once
#include "geometry/ray.h"
#include "geometry/vec3.h"
#include "render/trace.h"

// The light reaching the eye directly at the hit of ray (whose hit and distance are set), seen
// at `at`, its surface point.
Vec3 direct_illumination(TraceContext &context, const Ray &ray, const SurfacePoint &at);
