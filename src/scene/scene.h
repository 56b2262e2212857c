// Scene and Light: what a scene file says, as read.
#pragma once
#include <vector>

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
    Vec3 background;
    int max_bounces = 0;
    int light_count = 0;  // as written in the file, so possibly negative
    std::vector<Light> lights;
    int sphere_count = 0;
    std::vector<Sphere> spheres;  // reserved once at the count: pointers into it stay valid
    int cylinder_count = 0;
    std::vector<Cylinder> cylinders;
    bool has_unbounded = false;  // some cylinder is unbounded
};
