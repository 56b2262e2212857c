/*
 * Defined here, so vec3.h does not depend on the diagnostics header.
 */
#include "geometry/vec3.h"

#include "geometry/diagnostics.h"

void normalize(Vec3 &v) {
    if (!scale_to_unit(v)) warn(zero_vector_warning);
}
