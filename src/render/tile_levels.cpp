#include "render/tile_levels.h"

#include <algorithm>

#include "accel/ray_index.h"
#include "render/direct_illumination.h"
#include "scene/scene.h"

namespace {
// A deeper level's hits are lit together only where a chunk of them holds at least this many:
// the shadow rays of fewer scattered points gain nothing from being walked together (the
// flythrough scene on all threads, whose tiles are 8 x 4 pixels, renders 3 % faster so, and
// the crowds of spheres 2 to 5 %).
constexpr int min_deeper_hits = 32;

// Answers rays [start, start + count) of the level (count at most LitTile::max_points): their
// nearest hits (asked together with `batch`, else one by one), surface points and direct
// light, each light's shadow rays asked together unless the level is a `deeper` one with few
// hits.
void light_chunk(TraceContext &context, TileLevels::Level &level, int start, int count, LitTile &lit, bool batch,
                 bool deeper) {
    Ray *const rays = level.rays.data() + start;
    SurfacePoint *const points = level.points.data() + start;
    Vec3 *const colours = level.colours.data() + start;
    if (batch) {
        context.index.closest_hits(rays, count);
    } else {
        for (int j = 0; j < count; ++j) context.index.closest_hit(rays[j]);
    }
    context.rays += static_cast<std::uint64_t>(count);
    // The hit primitives lie anywhere in the scene's array: their loads are started together
    // before the surface points need them one after another.
    for (int j = 0; j < count; ++j) {
        const char *hit = reinterpret_cast<const char *>(rays[j].hit);
        if (hit == nullptr) continue;
        __builtin_prefetch(hit);
        __builtin_prefetch(hit + 64);
        __builtin_prefetch(hit + 128);
    }
    for (int j = 0; j < count; ++j) {
        if (rays[j].hit != nullptr) surface_point(rays[j], points[j]);
    }
    int hits = 0;
    for (int j = 0; j < count; ++j) hits += rays[j].hit != nullptr;
    const bool together = (!deeper || hits >= min_deeper_hits) && light_tile(context, rays, points, count, lit);
    if (together) {
        light_tile_points(context, rays, points, count, lit, colours);
        return;
    }
    for (int j = 0; j < count; ++j) {
        if (rays[j].hit == nullptr) continue;
        colours[j] = direct_illumination(context, rays[j], points[j]);
    }
}

// The mirror rays (`mirrors`) or the transmitted rays of the level's rays with a hit below the
// depth limit, added to the next level while it has room (and counted); the others are left to
// be traced recursively, or marked black on total internal reflection.
void gather_next(TraceContext &context, TileLevels::Level &level, TileLevels::Level *next, bool mirrors) {
    const int max_bounces = context.scene.max_bounces;
    for (int i = 0; i < level.count; ++i) {
        const Ray &ray = level.rays[static_cast<std::size_t>(i)];
        if (ray.hit == nullptr || ray.depth >= max_bounces) continue;
        const Primitive &surface = *ray.hit;
        const SurfacePoint &at = level.points[static_cast<std::size_t>(i)];
        if (mirrors && surface.specular_coefficient > 0.0) {
            std::int32_t &where = level.mirror[static_cast<std::size_t>(i)];
            where = TileLevels::recursive;
            if (next != nullptr && next->count < next->capacity) {
                where = next->count;
                mirror_ray(ray, at, next->rays[static_cast<std::size_t>(next->count++)]);
                ++context.reflected;
            }
        }
        if (!mirrors && surface.transmission_coefficient > 0.0) {
            std::int32_t &where = level.transmitted[static_cast<std::size_t>(i)];
            where = TileLevels::recursive;
            if (next != nullptr && next->count < next->capacity) {
                if (transmitted_ray(ray, at, next->rays[static_cast<std::size_t>(next->count)])) {
                    where = next->count++;
                    ++context.refracted;
                } else {
                    where = TileLevels::internal;
                }
            }
        }
    }
}

// Each ray's whole colour, as shade adds it up: its direct light, then the mirror ray's colour,
// then the transmitted ray's; a miss is the background at depth 0 and black below.
void combine(TraceContext &context, TileLevels::Level &level, const TileLevels::Level *next) {
    const Scene &scene = context.scene;
    for (int i = 0; i < level.count; ++i) {
        const auto at_i = static_cast<std::size_t>(i);
        const Ray &ray = level.rays[at_i];
        Vec3 &colour = level.colours[at_i];
        if (ray.hit == nullptr) {
            colour = ray.depth == 0 ? scene.background : Vec3{0.0, 0.0, 0.0};
            continue;
        }
        if (ray.depth >= scene.max_bounces) continue;
        const Primitive &surface = *ray.hit;
        const SurfacePoint &at = level.points[at_i];
        // Reflection is always added before refraction.
        if (surface.specular_coefficient > 0.0) {
            const std::int32_t where = level.mirror[at_i];
            const Vec3 r = where >= 0 ? next->colours[static_cast<std::size_t>(where)] : trace_reflection(context, ray, at);
            colour += (r * surface.specular_color) * surface.specular_coefficient;
        }
        if (surface.transmission_coefficient > 0.0) {
            const std::int32_t where = level.transmitted[at_i];
            const Vec3 t = where >= 0                       ? next->colours[static_cast<std::size_t>(where)]
                           : where == TileLevels::internal ? Vec3{0.0, 0.0, 0.0}
                                                           : trace_refraction(context, ray, at);
            colour += (t * surface.transmission_color) * surface.transmission_coefficient;
        }
    }
}
}  // namespace

void make_tile_levels(TileLevels &levels, int capacity, int max_bounces) {
    int size = LitTile::max_points;
    for (int k = 0; k <= TileLevels::deepest; ++k) {
        TileLevels::Level &level = levels.levels[k];
        level.capacity = k == 0 ? size : k > max_bounces ? 0 : std::max(1, std::min(size, capacity));
        const auto n = static_cast<std::size_t>(level.capacity);
        level.rays.assign(n, Ray{});
        level.points.assign(n, SurfacePoint{});
        level.colours.assign(n, Vec3{});
        level.mirror.assign(n, TileLevels::recursive);
        level.transmitted.assign(n, TileLevels::recursive);
        level.count = 0;
        size *= 2;
    }
}

void trace_tile(TraceContext &context, TileLevels &levels, LitTile &lit) {
    // The deeper levels' rays start from points of their own: where the index answers such rays
    // no faster together, asking them together would only cost the batch's own work.
    const bool deeper_together = context.index.closest_hits_together();
    int last = 0;  // the deepest level with rays
    for (int k = 0; k <= TileLevels::deepest; ++k) {
        TileLevels::Level &level = levels.levels[k];
        TileLevels::Level *const next = k < TileLevels::deepest ? &levels.levels[k + 1] : nullptr;
        if (next != nullptr) next->count = 0;
        const bool batch = k == 0 || deeper_together;
        for (int start = 0; start < level.count; start += LitTile::max_points) {
            const int count = std::min(LitTile::max_points, level.count - start);
            light_chunk(context, level, start, count, lit, batch, k > 0);
        }
        // Mirror rays first, then transmitted ones: each kind's rays of neighbouring pixels
        // lie close together, so the next level's shadow packets stay narrower than with the
        // two kinds taken in turn.
        gather_next(context, level, next, true);
        gather_next(context, level, next, false);
        last = k;
        if (next == nullptr || next->count == 0) break;
    }
    for (int k = last; k >= 0; --k) combine(context, levels.levels[k], k < last ? &levels.levels[k + 1] : nullptr);
}
