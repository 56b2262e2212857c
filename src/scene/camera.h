// Camera: where the image is seen from; the scene file has none, a view file one per view.
#pragma once
#include "geometry/vec3.h"

struct Camera {
    Vec3 eye;
    Vec3 forward;
    Vec3 up;
    Vec3 right;
};

// The camera of a run without a view file, already orthonormal: at the origin, looking down
// -z turned slightly to +x.
Camera default_camera();

// A camera at eye looking along forward with up as given, made orthonormal.
Camera make_camera(Vec3 eye, Vec3 forward, Vec3 up);

// Normalises forward, sets right = forward x up and normalises it, then up = right x forward
// normalised; each zero vector met prints the zero-vector warning and stays zero.
void orthonormalize_camera(Camera &camera);
