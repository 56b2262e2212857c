// direct_illumination: diffuse and specular light from every spot light, with coloured shadows.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "accel/ray_index.h"
#include "geometry/ray.h"
#include "geometry/vec3.h"
#include "render/trace.h"
#include "scene/scene.h"

// pow(s, exponent) for a light's spot factor, without the call for the exponents most lights
// have: pow(x, 1) is x for every x (the exact result is representable, and pow is accurate to
// less than an ulp, so no other double can come back; a NaN stays a NaN) and pow(x, +-0) is 1
// for every x, NaN included.
inline double spot_power(double s, double exponent) {
    if (exponent == 1.0) return s;
    if (exponent == 0.0) return 1.0;
    return std::pow(s, exponent);
}

// The shadow rays of a tile's primary hits, per light, answered together before the tile is
// shaded: one thread's record, reused from tile to tile.
struct LitTile {
    static constexpr int max_points = 64;
    static constexpr int max_lights = 16;
    struct Light {
        // The rays cast towards the light, in the order of the points they start from: each from
        // just off the surface along the unit direction towards the light, with the distance to
        // the light, the spot factor and the index's answer.
        Ray shadow_rays[max_points];
        double distances[max_points];
        double spots[max_points];
        ShadowResult shadows[max_points];
        int count = 0;  // rays cast towards the light
    };
    std::vector<Light> lights;                 // one per light of the scene, at most max_lights
    std::int8_t slot[max_points][max_lights];  // per point and light: its ray's place there; -1: none
    // The points' coordinates and normals by component, so that four points' paths towards a
    // light are found together, and per point all ones where its ray has a hit (zeros past the
    // last point, up to the next multiple of four).
    double point_x[max_points], point_y[max_points], point_z[max_points];
    double normal_x[max_points], normal_y[max_points], normal_z[max_points];
    std::int64_t live[max_points];
};

// Finds, for each of `count` primary rays of a tile whose hits are set (points[j]: the surface
// point of a ray with a hit), the shadow ray towards each light that direct_illumination would
// cast, and asks the index for each light's rays together. False, with nothing done, unless the
// record holds one entry of `lights` per light of the scene (at most max_lights) and room for
// the points.
bool light_tile(TraceContext &context, const Ray *tile, const SurfacePoint *points, int count, LitTile &lit);

// For the count rays and points light_tile has just lit: colours[j] set to what
// direct_illumination gives ray j with `lit` and point j (for each ray with a hit), and the
// shadow rays counted, all of them at once.
void light_tile_points(TraceContext &context, const Ray *tile, const SurfacePoint *points, int count,
                       const LitTile &lit, Vec3 *colours);

// Whether light_tile finds four points' shadow rays at a time with AVX2 (where the processor
// has it) rather than with plain code: the same rays either way. Returns the previous choice;
// for tests.
bool lighting_use_avx2(bool wanted);

// The light reaching the eye directly at the hit of ray (whose hit and distance are set), seen
// at `at`, its surface point; the shadow rays are counted.
Vec3 direct_illumination(TraceContext &context, const Ray &ray, const SurfacePoint &at);

// The lights' positions in the scene's order, for RayIndex::prepare_lights.
inline std::vector<Vec3> light_positions(const Scene &scene) {
    std::vector<Vec3> positions;
    for (const Light &light : scene.lights) positions.push_back(light.position);
    return positions;
}
