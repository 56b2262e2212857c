// Lets GoogleTest print a Vec3 in failure messages, with every bit of each component.
#pragma once
#include <ostream>

#include "geometry/vec3.h"

inline void PrintTo(const Vec3 &v, std::ostream *out) {
    const auto precision = out->precision(17);
    *out << "(" << v.x << ", " << v.y << ", " << v.z << ")";
    out->precision(precision);
}
