// The default camera frame and orthonormalize_camera.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "scene/camera.h"

namespace {
constexpr const char *warning = "Warning: Cannot normalize 0 vector!\n";

// Runs orthonormalize_camera on forward and up (right set to garbage, which must not matter)
// and returns what it printed.
std::string orthonormalize(Camera &camera, Vec3 forward, Vec3 up) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    camera.forward = forward;
    camera.up = up;
    camera.right = {nan, nan, nan};
    testing::internal::CaptureStderr();
    orthonormalize_camera(camera);
    return testing::internal::GetCapturedStderr();
}

double length(Vec3 v) { return std::sqrt(dot(v, v)); }
}  // namespace

TEST(Camera, DefaultFrameNeedsNoWarning) {
    testing::internal::CaptureStderr();
    const Camera camera = default_camera();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Looking down -z, turned towards +x by the angle whose tangent is 0.1.
    const double norm = std::sqrt(1.01);
    EXPECT_NEAR(camera.forward.x, 0.1 / norm, 1e-16);
    EXPECT_NEAR(camera.forward.z, -1.0 / norm, 1e-16);
    EXPECT_NEAR(camera.right.x, 1.0 / norm, 1e-16);
    EXPECT_NEAR(camera.right.z, 0.1 / norm, 1e-16);
    EXPECT_EQ(camera.forward.y, 0.0);
    EXPECT_EQ(camera.right.y, 0.0);
    EXPECT_EQ(camera.up.x, 0.0);
    EXPECT_NEAR(camera.up.y, 1.0, 1e-16);
    EXPECT_EQ(camera.up.z, 0.0);
    EXPECT_EQ(camera.eye, Vec3{});
}

TEST(Camera, DegenerateFramesWarnAndStayZero) {
    Camera camera;
    {
        SCOPED_TRACE("forward parallel to up");
        EXPECT_EQ(orthonormalize(camera, {0, -3, 0}, {0, 1, 0}), std::string(warning) + warning);
        EXPECT_EQ(camera.forward, (Vec3{0, -1, 0}));
        EXPECT_EQ(camera.right, Vec3{});
        EXPECT_EQ(camera.up, Vec3{});
    }
    {
        SCOPED_TRACE("zero forward");
        EXPECT_EQ(orthonormalize(camera, {0, 0, 0}, {0, 1, 0}), std::string(warning) + warning + warning);
        EXPECT_EQ(camera.forward, Vec3{});
        EXPECT_EQ(camera.right, Vec3{});
        EXPECT_EQ(camera.up, Vec3{});
    }
}

// Seeded random forward and up vectors of any length and angle: the frame is orthonormal and
// right-handed as right = forward x up, forward keeps its direction, and up is the unit vector
// perpendicular to forward in the plane of forward and the given up, on its side.
TEST(Camera, AnyFrameBecomesOrthonormal) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> component(-10.0, 10.0);
    Camera camera;
    for (int i = 0; i < 1000; ++i) {
        const Vec3 f{component(random), component(random), component(random)};
        const Vec3 u{component(random), component(random), component(random)};
        const Vec3 c = cross(f, u);
        if (length(c) < 1e-3 * length(f) * length(u)) continue;  // too close to parallel
        SCOPED_TRACE(i);
        ASSERT_EQ(orthonormalize(camera, f, u), "");
        const double tolerance = 1e-12;
        EXPECT_NEAR(length(camera.forward), 1.0, tolerance);
        EXPECT_NEAR(length(camera.right), 1.0, tolerance);
        EXPECT_NEAR(length(camera.up), 1.0, tolerance);
        EXPECT_NEAR(dot(camera.forward, camera.right), 0.0, tolerance);
        EXPECT_NEAR(dot(camera.forward, camera.up), 0.0, tolerance);
        EXPECT_NEAR(dot(camera.right, camera.up), 0.0, tolerance);
        EXPECT_NEAR(dot(camera.forward, f), length(f), tolerance * length(f));
        EXPECT_NEAR(dot(camera.up, c), 0.0, tolerance * length(c));  // in the plane of f and u
        EXPECT_GT(dot(camera.up, u), 0.0);
        const Vec3 r = cross(camera.forward, camera.up);
        EXPECT_NEAR(dot(r, camera.right), 1.0, tolerance);
    }
}
