// Box: an axis-aligned box, and growing one by another.
#pragma once
#include "geometry/vec3.h"

struct Box {
    Vec3 min;
    Vec3 max;
};

// Per component: the other's minimum replaces ours only when strictly smaller, its maximum
// ours only when strictly larger (so a NaN never replaces a number).
inline void grow(Box &box, const Box &other) {
    if (other.min.x < box.min.x) box.min.x = other.min.x;
    if (other.min.y < box.min.y) box.min.y = other.min.y;
    if (other.min.z < box.min.z) box.min.z = other.min.z;
    if (other.max.x > box.max.x) box.max.x = other.max.x;
    if (other.max.y > box.max.y) box.max.y = other.max.y;
    if (other.max.z > box.max.z) box.max.z = other.max.z;
}
