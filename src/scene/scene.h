// Scene and Light: everything one run renders.
#pragma once
#include <memory>
#include <vector>

#include "accel/fast_octree.h"
#include "accel/octree.h"
#include "geometry/cylinder.h"
#include "geometry/sphere.h"
#include "geometry/vec3.h"

struct Light {
    Vec3 position;
    Vec3 direction;  // unit length along the cone's axis, or zero when the file gave zero
    Vec3 intensity;
    double cutoff = 0.0;  // full opening angle in degrees
    double cos_half_cutoff = 0.0;
    double exponent = 0.0;
};

struct Scene {
    int width = 0;
    int height = 0;
    double field_of_view = 0.0;  // horizontal, in degrees
    Vec3 eye;
    Vec3 forward;
    Vec3 up;
    Vec3 right;
    Vec3 background;
    int max_bounces = 0;
    int light_count = 0;  // as written in the file, so possibly negative
    std::vector<Light> lights;
    int sphere_count = 0;
    std::vector<Sphere> spheres;  // reserved once at the count: pointers into it stay valid
    int cylinder_count = 0;
    std::vector<Cylinder> cylinders;
    std::vector<const Primitive *> primitives;  // every sphere, then every cylinder
    std::unique_ptr<OctreeNode> octree;          // absent when has_unbounded
    bool has_unbounded = false;
    // Which indexes read_scene builds: the plain octree (the oracle that --literal renders
    // with) and the fast index. The program asks for the one it renders with; both by default.
    bool want_plain_octree = true;
    bool want_fast_index = true;
    bool fast_scanning = true;  // numbers read by scan_doubles rather than sscanf (the same values)
    std::unique_ptr<FastIndex> fast_index;  // absent unless want_fast_index
};

// The camera frame before the scene file is read.
void set_default_camera(Scene &scene);

// Normalises forward, sets right = forward x up and normalises it, then up = right x forward
// normalised; each zero vector met prints the zero-vector warning and stays zero.
void orthonormalize_camera(Scene &scene);
