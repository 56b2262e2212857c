// RayIndex: the questions the renderer asks of the primitives, and build_index, which makes one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/cylinder.h"
#include "geometry/primitive.h"
#include "geometry/ray.h"
#include "geometry/sphere.h"
#include "geometry/vec3.h"

// What reaches a light along a shadow ray.
struct ShadowResult {
    Vec3 transmission{1.0, 1.0, 1.0};
    bool blocked = false;  // an opaque occluder stopped the scan outright: no light at all
};

// How large a built index is, for reports.
struct IndexSize {
    const char *kind = "";        // "octree", "fast index" or "full scan"
    std::uint64_t nodes = 0;      // nodes of the tree the queries are defined by (none: 0)
    std::uint64_t box_nodes = 0;  // nodes of a box hierarchy beside it, four boxes each
    std::uint64_t bytes = 0;      // memory the index holds, the primitives themselves not counted
};

// An opaque occluder that a shadow ray met, for the next ray towards the same light to try
// first. Only the index that set it reads it; each thread keeps its own.
struct ShadowHint {
    static constexpr std::uint32_t none = 0xFFFFFFFFu;
    std::uint32_t item = none;
};

// An index over a fixed list of primitives. Every build answers exactly what the plain octree
// walks answer (the full scan in array order when a cylinder is unbounded), bit for bit; they
// differ only in speed. Queries only read the index, so threads share one.
struct RayIndex {
    // Sets ray.hit and ray.distance to the nearest hit at a parameter > 0, none and 0 on a miss.
    // Equal parameters go to the primitive the plain walk (or the scan) meets first.
    virtual void closest_hit(Ray &ray) const = 0;

    // closest_hit for each of `count` rays, answered together: the same hit and distance for
    // every ray as it alone gets. Builds that gain from neighbouring rays (a tile of primary
    // rays from one eye, or its mirror and transmitted rays, each from its own point) override it.
    virtual void closest_hits(Ray *rays, int count) const {
        for (int i = 0; i < count; ++i) closest_hit(rays[i]);
    }

    // Whether closest_hits answers rays that start from points of their own (a tile's mirror and
    // transmitted rays) faster together than one by one, for callers that must do work of their
    // own to gather them.
    virtual bool closest_hits_together() const { return false; }

    // The product of transmission_color * transmission_coefficient of the primitives met at a
    // parameter in (0, distance), grouped as the plain walk groups it (the scan: in array
    // order, up to the first opaque occluder, which sets blocked).
    virtual ShadowResult shadow_transmission(const Ray &ray, double distance) const = 0;

    // The same answer, except that a product that is zero in every channel may come with other
    // signs on its zeros: for a renderer, whose colours do not depend on them. `hint` is read and
    // may be updated.
    virtual ShadowResult shadow_light(const Ray &ray, double distance, ShadowHint &hint) const {
        (void)hint;
        return shadow_transmission(ray, distance);
    }

    // shadow_light for each of `count` rays towards one light, ray i up to distances[i], sharing
    // one hint: for every ray the answer it gets alone. Builds that gain from walking such rays
    // together (the shadow rays of a tile's primary hits) override it.
    virtual void shadow_lights(const Ray *rays, const double *distances, int count, ShadowHint &hint,
                               ShadowResult *results) const {
        for (int i = 0; i < count; ++i) results[i] = shadow_light(rays[i], distances[i], hint);
    }

    // Whether shadow_lights answers rays together faster than one by one, for callers that must
    // do work of their own to gather the rays.
    virtual bool shadow_lights_together() const { return false; }

    // Readies the index for shadow rays towards point lights, light i at positions[i], before
    // any query (not while queries run); light_shadow and light_shadows name a light by its i.
    // Builds that gain nothing from knowing the lights ignore it.
    virtual void prepare_lights(const std::vector<Vec3> &positions) { (void)positions; }

    // shadow_light and shadow_lights for rays towards light `light` of prepare_lights (rays
    // that end just past it, as a renderer's shadow rays do): the same answers. Builds that
    // prepared nothing for the light answer as those do.
    virtual ShadowResult light_shadow(std::size_t light, const Ray &ray, double distance, ShadowHint &hint) const {
        (void)light;
        return shadow_light(ray, distance, hint);
    }
    virtual void light_shadows(std::size_t light, const Ray *rays, const double *distances, int count,
                               ShadowHint &hint, ShadowResult *results) const {
        (void)light;
        shadow_lights(rays, distances, count, hint, results);
    }

    // Levels of recursion a query may take at the most (the longest path from the root to a
    // leaf, counted in nodes; 0 when the queries do not recurse): rendering threads' stacks
    // are sized for it.
    virtual int depth() const = 0;

    // Its nodes and bytes, counted by walking it (not for the hot path).
    virtual IndexSize size() const = 0;

    virtual ~RayIndex() = default;
};

// Which build answers: the plain octree walks or full scan, straightforward and slow (the oracle
// the fast ones are proven against), or the fastest build that gives their answers.
enum class IndexChoice { literal, fast };

// The primitives in the order that decides ties: every sphere, then every cylinder.
std::vector<const Primitive *> primitive_list(const std::vector<Sphere> &spheres,
                                              const std::vector<Cylinder> &cylinders);

// Builds the index the choice asks for over every sphere, then every cylinder; hits point
// into the two arrays, which must outlive the index and stay unchanged. With an unbounded
// cylinder the literal build is the full scan, otherwise the plain octree; the fast build is
// the fast index, or the plain octree for a tree too small to gain from it.
std::unique_ptr<RayIndex> build_index(const std::vector<Sphere> &spheres,
                                      const std::vector<Cylinder> &cylinders, IndexChoice choice);
