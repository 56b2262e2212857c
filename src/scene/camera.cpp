/*
 * Builds a camera's perpendicular unit axes, keeping the direction of forward and adjusting up to
 * it.
 */
#include "scene/camera.h"

Camera default_camera() { return make_camera({0.0, 0.0, 0.0}, {0.1, 0.0, -1.0}, {0.0, 1.0, 0.0}); }

Camera make_camera(Vec3 eye, Vec3 forward, Vec3 up) {
    Camera camera;
    camera.eye = eye;
    camera.forward = forward;
    camera.up = up;
    orthonormalize_camera(camera);
    return camera;
}

void orthonormalize_camera(Camera &camera) {
    normalize(camera.forward);
    camera.right = cross(camera.forward, camera.up);
    normalize(camera.right);
    // A slanted up is straightened here: forward (0,0,-1) with up (0,1,1) gives right (1,0,0),
    // then up (0,1,0).
    camera.up = cross(camera.right, camera.forward);
    normalize(camera.up);
}
