#include "geometry/vec3.h"

#include <cmath>

#include "geometry/diagnostics.h"

bool scale_to_unit(Vec3 &v) {
    const double length = std::sqrt(dot(v, v));
    if (length == 0.0) return false;
    v = v * (1.0 / length);
    return true;
}

void normalize(Vec3 &v) {
    if (!scale_to_unit(v)) warn(zero_vector_warning);
}
