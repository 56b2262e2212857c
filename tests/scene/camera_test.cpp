// The default camera frame and orthonormalize_camera.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "scene/scene.h"

namespace {
constexpr const char *warning = "Warning: Cannot normalize 0 vector!\n";

// Runs orthonormalize_camera on forward and up (right set to garbage, which must not matter)
// and returns what it printed.
std::string orthonormalize(Scene &scene, Vec3 forward, Vec3 up) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    scene.forward = forward;
    scene.up = up;
    scene.right = {nan, nan, nan};
    testing::internal::CaptureStderr();
    orthonormalize_camera(scene);
    return testing::internal::GetCapturedStderr();
}

double length(Vec3 v) { return std::sqrt(dot(v, v)); }
}  // namespace

TEST(Camera, DefaultFrameNeedsNoWarning) {
    Scene scene;
    set_default_camera(scene);
    testing::internal::CaptureStderr();
    orthonormalize_camera(scene);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Looking down -z, turned towards +x by the angle whose tangent is 0.1.
    const double norm = std::sqrt(1.01);
    EXPECT_NEAR(scene.forward.x, 0.1 / norm, 1e-16);
    EXPECT_NEAR(scene.forward.z, -1.0 / norm, 1e-16);
    EXPECT_NEAR(scene.right.x, 1.0 / norm, 1e-16);
    EXPECT_NEAR(scene.right.z, 0.1 / norm, 1e-16);
    EXPECT_EQ(scene.forward.y, 0.0);
    EXPECT_EQ(scene.right.y, 0.0);
    EXPECT_EQ(scene.up.x, 0.0);
    EXPECT_NEAR(scene.up.y, 1.0, 1e-16);
    EXPECT_EQ(scene.up.z, 0.0);
    EXPECT_EQ(scene.eye, Vec3{});
    EXPECT_EQ(scene.background, Vec3{});
}

TEST(Camera, DegenerateFramesWarnAndStayZero) {
    Scene scene;
    {
        SCOPED_TRACE("forward parallel to up");
        EXPECT_EQ(orthonormalize(scene, {0, -3, 0}, {0, 1, 0}), std::string(warning) + warning);
        EXPECT_EQ(scene.forward, (Vec3{0, -1, 0}));
        EXPECT_EQ(scene.right, Vec3{});
        EXPECT_EQ(scene.up, Vec3{});
    }
    {
        SCOPED_TRACE("zero forward");
        EXPECT_EQ(orthonormalize(scene, {0, 0, 0}, {0, 1, 0}), std::string(warning) + warning + warning);
        EXPECT_EQ(scene.forward, Vec3{});
        EXPECT_EQ(scene.right, Vec3{});
        EXPECT_EQ(scene.up, Vec3{});
    }
}

// Seeded random forward and up vectors of any length and angle: the frame is orthonormal and
// right-handed as right = forward x up, forward keeps its direction, and up is the unit vector
// perpendicular to forward in the plane of forward and the given up, on its side.
TEST(Camera, AnyFrameBecomesOrthonormal) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> component(-10.0, 10.0);
    Scene scene;
    for (int i = 0; i < 1000; ++i) {
        const Vec3 f{component(random), component(random), component(random)};
        const Vec3 u{component(random), component(random), component(random)};
        const Vec3 c = cross(f, u);
        if (length(c) < 1e-3 * length(f) * length(u)) continue;  // too close to parallel
        SCOPED_TRACE(i);
        ASSERT_EQ(orthonormalize(scene, f, u), "");
        const double tolerance = 1e-12;
        EXPECT_NEAR(length(scene.forward), 1.0, tolerance);
        EXPECT_NEAR(length(scene.right), 1.0, tolerance);
        EXPECT_NEAR(length(scene.up), 1.0, tolerance);
        EXPECT_NEAR(dot(scene.forward, scene.right), 0.0, tolerance);
        EXPECT_NEAR(dot(scene.forward, scene.up), 0.0, tolerance);
        EXPECT_NEAR(dot(scene.right, scene.up), 0.0, tolerance);
        EXPECT_NEAR(dot(scene.forward, f), length(f), tolerance * length(f));
        EXPECT_NEAR(dot(scene.up, c), 0.0, tolerance * length(c));  // in the plane of f and u
        EXPECT_GT(dot(scene.up, u), 0.0);
        const Vec3 r = cross(scene.forward, scene.up);
        EXPECT_NEAR(dot(r, scene.right), 1.0, tolerance);
    }
}
