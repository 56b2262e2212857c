// Vec3: three doubles used as a point, a direction or an RGB colour.
#pragma once
#include <cmath>

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator-(Vec3 v) { return {-v.x, -v.y, -v.z}; }
// Channel by channel, for colours.
inline Vec3 operator*(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline Vec3 operator*(Vec3 v, double s) { return {v.x * s, v.y * s, v.z * s}; }
inline Vec3 &operator+=(Vec3 &a, Vec3 b) { return a = a + b; }
inline bool operator==(Vec3 a, Vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Grouped as written on purpose: images are compared byte for byte.
inline double dot(Vec3 a, Vec3 b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Scales v to unit length (each component times 1.0 / length) and returns true; a vector of
// length exactly 0 is left alone and false returned. Prints nothing, so the pixel loop can
// order its warnings itself. Inline, so that the pixel loop's square roots and divisions of
// neighbouring pixels overlap.
inline bool scale_to_unit(Vec3 &v) {
    const double length = std::sqrt(dot(v, v));
    if (length == 0.0) return false;
    v = v * (1.0 / length);
    return true;
}

// As scale_to_unit, printing the zero-vector warning for a zero vector.
void normalize(Vec3 &v);
