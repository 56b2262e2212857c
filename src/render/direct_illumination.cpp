#include "render/direct_illumination.h"

#include <cmath>

#include "accel/ray_index.h"
#include "scene/scene.h"

namespace {
constexpr double shadow_ray_offset = 0.001;  // towards the light, so the surface does not shadow itself
}

Vec3 direct_illumination(TraceContext &context, const Ray &ray, const SurfacePoint &at) {
    const Scene &scene = context.scene;
    const Primitive &surface = *ray.hit;
    const Vec3 n = at.normal;
    const Vec3 v = at.towards_origin;
    Vec3 colour{0.0, 0.0, 0.0};
    for (const Light &light : scene.lights) {
        Vec3 l = light.position - at.point;
        if (dot(n, l) < 0.0) continue;  // behind the surface: no square root, no shadow ray
        const double d = std::sqrt(dot(l, l));
        l = l * (1.0 / d);
        double s = -dot(l, light.direction);
        if (s < light.cos_half_cutoff) continue;
        if (s < 0.0) s = 0.0;
        Vec3 intensity = light.intensity * std::pow(s, light.exponent);

        Ray shadow_ray;
        shadow_ray.origin = at.point + l * shadow_ray_offset;
        shadow_ray.direction = l;
        ++context.rays;
        ++context.shadow;
        const ShadowResult shadow = context.index.shadow_transmission(shadow_ray, d);
        if (shadow.blocked) continue;
        intensity = intensity * shadow.transmission;

        const double nl = dot(n, l);
        if (nl < 0.0) continue;
        colour += (surface.diffuse_color * intensity) * (surface.diffuse_coefficient * nl);
        const Vec3 r = l - (l - n * nl) * 2.0;
        const double rv = dot(r, v);
        if (rv < 0.0) continue;
        colour += (surface.specular_color * intensity) *
                  (surface.specular_coefficient * std::pow(rv, surface.specular_exponent));
    }
    return colour;
}
