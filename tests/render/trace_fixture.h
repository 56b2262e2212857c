// Small scenes for the tracer and lighting tests: written as scene files, read by the reader.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "accel/ray_index.h"
#include "geometry/vec3_print.h"
#include "render/image.h"
#include "render/render.h"
#include "render/trace.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace trace_fixture {

// Seventeen significant digits bring a double back bit for bit when the scene text is read with
// correct rounding. One number takes at most 24 characters, so three with two spaces and the
// terminator need 75 of the 96 bytes.
inline std::string vec(Vec3 v) {
    char text[96];
    std::snprintf(text, sizeof text, "%.17g %.17g %.17g", v.x, v.y, v.z);
    return text;
}
inline std::string num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The defaults make a plain white diffuse surface. With both the specular and transmission
// coefficients at 0 it casts no secondary rays, so a test sets only the fields it is about.
struct Material {
    Vec3 diffuse{1, 1, 1};
    double diffuse_coefficient = 1.0;
    Vec3 specular{0, 0, 0};
    double specular_coefficient = 0.0;
    double specular_exponent = 1.0;
    Vec3 transmission{0, 0, 0};
    double transmission_coefficient = 0.0;
    double refraction_index = 1.0;
};
// Shared by spheres and cylinders, and ends in a newline so that the closing keyword of the block
// starts its own line.
inline std::string material_lines(const Material &m) {
    return "DIFFUSE_COLOR: " + vec(m.diffuse) + "\nDIFFUSE_COEFFICIENT: " + num(m.diffuse_coefficient) +
           "\nSPECULAR_COLOR: " + vec(m.specular) + "\nSPECULAR_COEFFICIENT: " + num(m.specular_coefficient) +
           "\nSPECULAR_EXPONENT: " + num(m.specular_exponent) + "\nTRANSMISSION_COLOR: " + vec(m.transmission) +
           "\nTRANSMISSION_COEFFICIENT: " + num(m.transmission_coefficient) +
           "\nREFRACTION_INDEX: " + num(m.refraction_index) + "\n";
}

inline std::string light(Vec3 position, Vec3 direction, Vec3 intensity, double exponent = 0.0,
                         double cutoff = 360.0) {
    return "LIGHT\nPOSITION: " + vec(position) + "\nDIRECTION: " + vec(direction) + "\nINTENSITY: " +
           vec(intensity) + "\nEXPONENT: " + num(exponent) + "\nCUTOFF: " + num(cutoff) + "\nENDLIGHT\n";
}
inline std::string sphere(Vec3 center, double radius, const Material &m = {}) {
    return "SPHERE\nCENTER: " + vec(center) + "\nRADIUS: " + num(radius) + "\n" + material_lines(m) +
           "ENDSPHERE\n";
}
// caps: "Y" or "N"; a negative length makes it unbounded.
inline std::string cylinder(char axis, const char *caps, Vec3 base, double radius, double length,
                            const Material &m = {}) {
    // The first literal is made a std::string because adding a char to a bare literal would move
    // the pointer instead of appending the axis letter.
    return std::string("CYLINDER\nAXIS: ") + axis + "\nCAPS: " + caps + "\nBASE_CENTER: " + vec(base) +
           "\nRADIUS: " + num(radius) + "\nLENGTH: " + num(length) + "\n" + material_lines(m) +
           "ENDCYLINDER\n";
}

// A plain value: tests copy one and vary the copy. Each count must match the number of blocks in
// its string. A test may replace a string directly, as long as the number of blocks stays the
// same.
struct SceneText {
    int width = 1;
    int height = 1;
    double field_of_view = 60.0;
    Vec3 background{0, 0, 0};
    // Wider than int, so a test can write -2147483648 or 2147483647 without overflow on the way
    // into the text.
    long long max_bounces = 0;
    int light_count = 0;
    std::string lights;
    int sphere_count = 0;
    std::string spheres;
    int cylinder_count = 0;
    std::string cylinders;

    // The comma expression counts the block, appends it, then yields the object itself, so calls
    // can be chained.
    SceneText &add_light(const std::string &block) { return ++light_count, lights += block, *this; }
    SceneText &add_sphere(const std::string &block) { return ++sphere_count, spheres += block, *this; }
    SceneText &add_cylinder(const std::string &block) { return ++cylinder_count, cylinders += block, *this; }

    // Each count is written just before its blocks. Every block ends in a newline, so the next key
    // starts on a fresh line even when a list is empty.
    std::string text() const {
        return "RESOLUTION: " + std::to_string(width) + " " + std::to_string(height) +
               "\nFIELD_OF_VIEW: " + num(field_of_view) + "\nBACKGROUND: " + vec(background) +
               "\nMAX_BOUNCES: " + std::to_string(max_bounces) + "\nNUM_LIGHTS: " + std::to_string(light_count) +
               "\n" + lights + "NUM_SPHERES: " + std::to_string(sphere_count) + "\n" + spheres +
               "NUM_CYLINDERS: " + std::to_string(cylinder_count) + "\n" + cylinders;
    }
};

// Reads the scene as the program does.
inline std::unique_ptr<Scene> read(const std::string &text) {
    auto scene = std::make_unique<Scene>();
    // fmemopen takes a non-const buffer and does not copy it, so this copy must live until the
    // file is closed.
    std::string buffer = text;
    std::FILE *file = fmemopen(buffer.data(), buffer.size(), "r");
    if (file == nullptr) {
        // Records a failure without stopping the test; the caller gets an empty scene, not null.
        ADD_FAILURE() << "fmemopen failed";
        return scene;
    }
    read_scene(*scene, file);
    std::fclose(file);
    return scene;
}

// The hit points at a primitive inside the scene, so it is valid only while that scene lives.
// Tests compare it by address.
struct Traced {
    Vec3 colour;
    std::uint64_t rays = 0;
    const Primitive *hit = nullptr;
    double distance = 0.0;
};
// The index the program builds for the scene.
inline std::unique_ptr<RayIndex> index_for(const Scene &scene, IndexChoice choice) {
    return build_index(scene.spheres, scene.cylinders, choice);
}

// One ray traced on this thread's stack, asking the given index.
inline Traced trace_ray_with(const Scene &scene, const RayIndex &index, Vec3 origin, Vec3 direction,
                             int depth = 0) {
    // A fresh context for each call, so the ray count covers this ray and those it spawns: inside
    // a mirror sphere with max_bounces 2 and no lights, it is 3.
    TraceContext context{scene, index};
    Ray ray;
    ray.origin = origin;
    ray.direction = direction;
    ray.depth = depth;
    Traced traced;
    // trace also writes the nearest hit and its distance into the ray, so both are read after this
    // call. A miss leaves null and 0.
    traced.colour = trace(context, ray);
    traced.rays = context.rays;
    traced.hit = ray.hit;
    traced.distance = ray.distance;
    return traced;
}

// The plain walks' (or full scan's) answer, the oracle; the fast build gives the same.
inline Traced trace_ray(const Scene &scene, Vec3 origin, Vec3 direction, int depth = 0) {
    // The temporary index lives until the end of the full statement, long enough for the trace.
    // The hit outlasts it because it points into the scene.
    const Traced literal = trace_ray_with(scene, *index_for(scene, IndexChoice::literal), origin, direction, depth);
    const Traced fast = trace_ray_with(scene, *index_for(scene, IndexChoice::fast), origin, direction, depth);
    // Compared exactly, with no tolerance. A mismatch is reported but does not stop the test.
    EXPECT_EQ(fast.colour, literal.colour) << "fast index";
    EXPECT_EQ(fast.rays, literal.rays) << "fast index";
    EXPECT_EQ(fast.hit, literal.hit) << "fast index";
    EXPECT_EQ(fast.distance, literal.distance) << "fast index";
    return literal;
}

inline std::string pixel_bytes_with(const Scene &scene, const RayIndex &index, int threads = 1) {
    RenderOptions options;
    options.threads = threads;
    const Image image = render(scene, default_camera(), index, options);
    // Built with an explicit length because pixel bytes may be zero: a black pixel is three of
    // them.
    return std::string(reinterpret_cast<const char *>(image.pixels.get()), image.byte_count());
}

// The plain walks' picture from the default camera; the fast build gives the same bytes.
inline std::string pixel_bytes(const Scene &scene) {
    const std::string literal = pixel_bytes_with(scene, *index_for(scene, IndexChoice::literal));
    // Three threads here against one above, so a picture that changed with the thread count would
    // fail too, under the same message.
    EXPECT_EQ(pixel_bytes_with(scene, *index_for(scene, IndexChoice::fast), 3), literal) << "fast index";
    return literal;
}

}  // namespace trace_fixture
