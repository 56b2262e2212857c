// Primitive: the surface material and the three operations every shape answers.
#pragma once
#include "geometry/box.h"
#include "geometry/ray.h"
#include "geometry/vec3.h"

struct Primitive {
    Vec3 diffuse_color;
    double diffuse_coefficient = 0.0;
    Vec3 specular_color;
    double specular_coefficient = 0.0;  // > 0 spawns a mirror ray
    double specular_exponent = 0.0;
    Vec3 transmission_color;
    double transmission_coefficient = 0.0;  // > 0 spawns a transmitted ray; 0 blocks shadows
    double refraction_index = 0.0;

    // Outward normal at a surface point; not normalised again.
    virtual Vec3 normal_at(Vec3 point) const = 0;
    // Ray parameter of the nearest accepted hit; anything not greater than 0 is a miss.
    virtual double intersect(const Ray &ray) const = 0;
    virtual Box bounding_box() const = 0;

protected:
    Primitive() = default;
    Primitive(const Primitive &) = default;
    Primitive &operator=(const Primitive &) = default;
    ~Primitive() = default;  // never destroyed through a Primitive pointer
};

// What an occluder lets through of a shadow ray: its colour first scaled by its coefficient.
inline Vec3 shadow_factor(const Primitive &occluder) {
    return occluder.transmission_color * occluder.transmission_coefficient;
}

// One occluder met by a full scan in array order: multiplies its factor into transmission and
// tells whether it blocks the light outright, which ends the scan (coefficient exactly 0).
inline bool pass_occluder(Vec3 &transmission, const Primitive &occluder) {
    transmission = transmission * shadow_factor(occluder);
    return occluder.transmission_coefficient == 0.0;
}
