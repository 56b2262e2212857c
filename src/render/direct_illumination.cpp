#include "render/direct_illumination.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <immintrin.h>

// The four-lane vectors below are passed between inline functions only, never across a library
// boundary, so the note that their calling convention differs without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "accel/ray_index.h"
#include "scene/scene.h"

#define RAYTRACE_LIGHT_INLINE inline __attribute__((always_inline))

constexpr double shadow_ray_offset = 0.001;  // towards the light, so the surface does not shadow itself

namespace {
constexpr double largest = std::numeric_limits<double>::max();
// Fewer shadow rays towards one light than this are asked one by one: a packet walk of so few
// costs more than their walks alone (about 2,300 cycles a ray against 1,600 for fewer than 8
// rays, on all threads of the flythrough scene; level from 8 to 15; cheaper from 16 on).
constexpr int min_packet_rays = 12;

bool finite(double v) { return std::fabs(v) <= largest; }  // false for NaN
bool finite(Vec3 v) { return finite(v.x) && finite(v.y) && finite(v.z); }
bool zero(Vec3 v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }  // either sign

// Why some terms are left out without changing a bit
// --------------------------------------------------
// The colour starts at +0 and only has terms added to it. A sum in round-to-nearest is -0 only
// when both operands are -0, so the colour is never -0, and adding a zero of either sign leaves
// it exactly as it was (a NaN stays a NaN; every NaN is stored alike). A term that comes out as
// a zero in every channel may therefore be skipped, with the powers that would have gone into
// it. Such a term is the product of finite factors one of which is zero; a NaN or an infinity
// anywhere in it must still be computed, so each skip below first makes sure that every factor
// is finite:
// - pow(x, e) with x in [0, 1] and e >= 0 lies in [0, 1] (x = -0 gives a zero or 1), and a
//   finite value times a number in [-1, 1] stays finite;
// - a light whose shadow product is zero in every channel gives an intensity of zeros when the
//   light's own intensity and its spot factor are finite, and then both terms are zeros when
//   the surface's colours and the weights they are multiplied by are finite;
// - a specular coefficient of zero makes the highlight a zero when the power it multiplies and
//   the specular colour times the intensity are finite.
// For the same reasons the signs of the zeros of a shadow product that is zero in every channel
// change nothing: each term it enters is then a zero of some sign or a NaN either way. So the
// shadow query may answer such a product with any signs (shadow_light).
bool unit_power(double x, double e) { return x <= 1.0 && e >= 0.0; }  // false for NaN

RAYTRACE_LIGHT_INLINE bool adds_nothing_when_dark(const Light &light, double s, const Primitive &surface, double nl,
                                                  double rv) {
    if (!unit_power(s, light.exponent) || !finite(light.intensity)) return false;
    if (!finite(surface.diffuse_color) || !finite(surface.diffuse_coefficient * nl)) return false;
    if (rv < 0.0) return true;  // no highlight is added at all
    return finite(surface.specular_color) && finite(surface.specular_coefficient) &&
           unit_power(rv, surface.specular_exponent);
}
}  // namespace

namespace {
// The shadow ray towards the light from the surface point (off the surface, along the unit
// direction l towards it), the distance d to the light and the spot factor s; false when the
// light is behind the surface or outside its cone, and no shadow ray is cast.
RAYTRACE_LIGHT_INLINE bool light_path(const Light &light, const SurfacePoint &at, Ray &shadow_ray, double &d,
                                      double &s) {
    Vec3 l = light.position - at.point;
    if (dot(at.normal, l) < 0.0) return false;  // behind the surface: no square root, no shadow ray
    d = std::sqrt(dot(l, l));
    l = l * (1.0 / d);
    s = -dot(l, light.direction);
    if (s < light.cos_half_cutoff) return false;
    if (s < 0.0) s = 0.0;
    shadow_ray.origin = at.point + l * shadow_ray_offset;
    shadow_ray.direction = l;
    return true;
}

}  // namespace

// The paths are found four points at a time by plain code, and by the same code compiled with
// AVX2 for processors that have it (the same answers: each lane computes what the scalar
// operations compute).
namespace generic_lighting {
#include "render/light_paths.inc"
}  // namespace generic_lighting
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2_lighting {
#include "render/light_paths.inc"
}  // namespace avx2_lighting
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {
void light_paths_plain(const std::vector<Light> &lights, int count, LitTile &lit) {
    generic_lighting::light_paths<false>(lights, count, lit);
}

__attribute__((target("avx2"))) void light_paths_avx2(const std::vector<Light> &lights, int count, LitTile &lit) {
    avx2_lighting::light_paths<true>(lights, count, lit);
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
std::atomic<bool> use_avx2{has_avx2};

ShadowHint &shadow_hint(TraceContext &context, const Ray &ray, std::size_t light, ShadowHint &spare) {
    const int depth = ray.depth < TraceContext::hinted_depths ? ray.depth : TraceContext::hinted_depths - 1;
    return light < TraceContext::hinted_lights ? context.shadow_hints[depth][light] : spare;
}

// What one light adds at the surface point, from its shadow ray's direction l, the spot factor
// and the shadow answer.
RAYTRACE_LIGHT_INLINE void add_light(Vec3 &colour, const Light &light, Vec3 l, double s, const ShadowResult &shadow,
               const Primitive &surface, const SurfacePoint &at) {
    if (shadow.blocked) return;
    const Vec3 n = at.normal;
    const Vec3 v = at.towards_origin;
    const double nl = dot(n, l);
    if (nl < 0.0) return;
    const Vec3 r = l - (l - n * nl) * 2.0;
    const double rv = dot(r, v);
    if (zero(shadow.transmission) && adds_nothing_when_dark(light, s, surface, nl, rv)) return;
    const Vec3 intensity = (light.intensity * spot_power(s, light.exponent)) * shadow.transmission;
    colour += (surface.diffuse_color * intensity) * (surface.diffuse_coefficient * nl);
    if (rv < 0.0) return;
    const Vec3 lit = surface.specular_color * intensity;
    if (surface.specular_coefficient == 0.0 && unit_power(rv, surface.specular_exponent) && finite(lit)) return;
    colour += lit * (surface.specular_coefficient * std::pow(rv, surface.specular_exponent));
}
}  // namespace

bool lighting_use_avx2(bool wanted) { return use_avx2.exchange(wanted && has_avx2); }

bool light_tile(TraceContext &context, const Ray *tile, const SurfacePoint *points, int count, LitTile &lit) {
    const Scene &scene = context.scene;
    if (lit.lights.size() != scene.lights.size() || count > LitTile::max_points) return false;
    const int padded = (count + 3) / 4 * 4;
    // A point whose ray has no hit keeps what its place held (a point of an earlier tile, or
    // zeros): its lanes' answers are dropped.
    for (int j = 0; j < count; ++j) {
        const SurfacePoint &at = points[j];
        lit.point_x[j] = at.point.x;
        lit.point_y[j] = at.point.y;
        lit.point_z[j] = at.point.z;
        lit.normal_x[j] = at.normal.x;
        lit.normal_y[j] = at.normal.y;
        lit.normal_z[j] = at.normal.z;
        lit.live[j] = -static_cast<std::int64_t>(tile[j].hit != nullptr);
    }
    for (int j = count; j < padded; ++j) {
        lit.point_x[j] = lit.point_y[j] = lit.point_z[j] = 0.0;
        lit.normal_x[j] = lit.normal_y[j] = lit.normal_z[j] = 0.0;
        lit.live[j] = 0;
    }
    if (use_avx2.load(std::memory_order_relaxed)) {
        light_paths_avx2(scene.lights, count, lit);
    } else {
        light_paths_plain(scene.lights, count, lit);
    }
    for (std::size_t which = 0; which < scene.lights.size(); ++which) {
        LitTile::Light &towards = lit.lights[which];
        const int m = towards.count;
        if (m == 0) continue;
        ShadowHint spare;
        ShadowHint &hint = shadow_hint(context, tile[0], which, spare);
        if (m < min_packet_rays) {
            for (int k = 0; k < m; ++k) {
                towards.shadows[k] = context.index.light_shadow(which, towards.shadow_rays[k], towards.distances[k], hint);
            }
        } else {
            context.index.light_shadows(which, towards.shadow_rays, towards.distances, m, hint, towards.shadows);
        }
    }
    return true;
}

void light_tile_points(TraceContext &context, const Ray *tile, const SurfacePoint *points, int count,
                       const LitTile &lit, Vec3 *colours) {
    const Scene &scene = context.scene;
    std::uint64_t shadow_rays = 0;
    for (std::size_t which = 0; which < scene.lights.size(); ++which) {
        shadow_rays += static_cast<std::uint64_t>(lit.lights[which].count);
    }
    context.rays += shadow_rays;
    context.shadow += shadow_rays;
    const std::size_t lights = scene.lights.size();
    for (int j = 0; j < count; ++j) {
        if (tile[j].hit == nullptr) continue;
        const Primitive &surface = *tile[j].hit;
        const SurfacePoint &at = points[j];
        Vec3 colour{0.0, 0.0, 0.0};
        for (std::size_t which = 0; which < lights; ++which) {
            const int m = lit.slot[j][which];
            if (m < 0) continue;
            const LitTile::Light &towards = lit.lights[which];
            add_light(colour, scene.lights[which], towards.shadow_rays[m].direction, towards.spots[m],
                      towards.shadows[m], surface, at);
        }
        colours[j] = colour;
    }
}

Vec3 direct_illumination(TraceContext &context, const Ray &ray, const SurfacePoint &at) {
    const Scene &scene = context.scene;
    const Primitive &surface = *ray.hit;
    Vec3 colour{0.0, 0.0, 0.0};
    const std::size_t lights = scene.lights.size();
    for (std::size_t which = 0; which < lights; ++which) {
        const Light &light = scene.lights[which];
        Ray shadow_ray;
        double d, s;
        if (!light_path(light, at, shadow_ray, d, s)) continue;
        ++context.rays;
        ++context.shadow;
        ShadowHint spare;
        ShadowHint &hint = shadow_hint(context, ray, which, spare);
        const ShadowResult shadow = context.index.light_shadow(which, shadow_ray, d, hint);
        add_light(colour, light, shadow_ray.direction, s, shadow, surface, at);
    }
    return colour;
}
