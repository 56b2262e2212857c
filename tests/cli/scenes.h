// Scene files that the command-line tests write: small, quick, and with every pixel lit.
#pragma once
#include <string>

namespace test_support {

// One light and one sphere in front of the camera, at the given resolution: a few pixels of
// background, sphere and highlight each, so that a misplaced or missing byte shows.
inline std::string lit_sphere_scene(int width, int height) {
    return "RESOLUTION: " + std::to_string(width) + " " + std::to_string(height) + "\n" + R"(FIELD_OF_VIEW: 60
BACKGROUND: 0.1 0.2 0.3
NUM_LIGHTS: 1
LIGHT
POSITION: 2 3 0
DIRECTION: -1 -1 -2
INTENSITY: 1.5 1 0.8
EXPONENT: 0
CUTOFF: 180
ENDLIGHT
NUM_SPHERES: 1
SPHERE
CENTER: 0 0 -4
RADIUS: 1.2
DIFFUSE_COLOR: 1 0.4 0.2
DIFFUSE_COEFFICIENT: 0.9
SPECULAR_COLOR: 1 1 1
SPECULAR_COEFFICIENT: 0.3
SPECULAR_EXPONENT: 10
ENDSPHERE
)";
}

}  // namespace test_support
