/*
 * Gives a scene its starting camera and makes the camera's axes perpendicular.
 */
#include "scene/scene.h"

void set_default_camera(Scene &scene) {
    scene.eye = {0.0, 0.0, 0.0};
    scene.forward = {0.1, 0.0, -1.0};
    scene.up = {0.0, 1.0, 0.0};
    scene.right = {1.0, 0.0, 0.0};
    scene.background = {0.0, 0.0, 0.0};
}

void orthonormalize_camera(Scene &scene) {
    normalize(scene.forward);
    scene.right = cross(scene.forward, scene.up);
    normalize(scene.right);
    // The up given may lean along forward; this one cannot.
    scene.up = cross(scene.right, scene.forward);
    normalize(scene.up);
}
