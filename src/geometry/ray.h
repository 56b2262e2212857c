// Ray: a ray and its hit record in one.
#pragma once
#include "geometry/vec3.h"

struct Primitive;

struct Ray {
    Vec3 origin;
    Vec3 direction;                  // need not be unit length: results are ray parameters
    const Primitive *hit = nullptr;  // the nearest primitive found, or none
    double distance = 0.0;           // ray parameter of that hit
    int depth = 0;                   // 0 for primary rays, one more per reflection or refraction

    Vec3 at(double t) const { return origin + direction * t; }
};
