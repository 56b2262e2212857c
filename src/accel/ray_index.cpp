/*
 * Picks a scene's ray index (fast index, octree or full scan) from the caller's choice, the item
 * count and whether any cylinder is unbounded.
 */
#include "accel/ray_index.h"

#include <algorithm>

#include "accel/fast_index.h"
#include "accel/full_scan.h"
#include "accel/octree.h"

// The pointers lead into the caller's vectors, which must outlive the list and not reallocate.
std::vector<const Primitive *> primitive_list(const std::vector<Sphere> &spheres,
                                              const std::vector<Cylinder> &cylinders) {
    std::vector<const Primitive *> primitives;
    primitives.reserve(spheres.size() + cylinders.size());
    for (const Sphere &sphere : spheres) primitives.push_back(&sphere);
    for (const Cylinder &cylinder : cylinders) primitives.push_back(&cylinder);
    return primitives;
}

std::unique_ptr<RayIndex> build_index(const std::vector<Sphere> &spheres,
                                      const std::vector<Cylinder> &cylinders, IndexChoice choice) {
    const bool bounded = std::none_of(cylinders.begin(), cylinders.end(), is_unbounded);
    const bool tiny = spheres.size() + cylinders.size() < fast_index_from;
    // A tiny bounded scene falls through to the octree even when fast is chosen.
    if (choice == IndexChoice::fast && !(bounded && tiny)) return build_fast_index(spheres, cylinders);
    // The octree splits at box centers, so an unbounded cylinder rules it out.
    if (!bounded) return std::make_unique<FullScan>(primitive_list(spheres, cylinders));
    return std::make_unique<OctreeIndex>(primitive_list(spheres, cylinders));
}
