// Small scenes for the tracer and lighting tests: written as scene files, read by the reader.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "accel/fast_octree.h"
#include "geometry/vec3_print.h"
#include "render/image.h"
#include "render/render.h"
#include "render/trace.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace trace_fixture {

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
    return std::string("CYLINDER\nAXIS: ") + axis + "\nCAPS: " + caps + "\nBASE_CENTER: " + vec(base) +
           "\nRADIUS: " + num(radius) + "\nLENGTH: " + num(length) + "\n" + material_lines(m) +
           "ENDCYLINDER\n";
}

struct SceneText {
    int width = 1;
    int height = 1;
    double field_of_view = 60.0;
    Vec3 background{0, 0, 0};
    long long max_bounces = 0;
    int light_count = 0;
    std::string lights;
    int sphere_count = 0;
    std::string spheres;
    int cylinder_count = 0;
    std::string cylinders;

    SceneText &add_light(const std::string &block) { return ++light_count, lights += block, *this; }
    SceneText &add_sphere(const std::string &block) { return ++sphere_count, spheres += block, *this; }
    SceneText &add_cylinder(const std::string &block) { return ++cylinder_count, cylinders += block, *this; }

    std::string text() const {
        return "RESOLUTION: " + std::to_string(width) + " " + std::to_string(height) +
               "\nFIELD_OF_VIEW: " + num(field_of_view) + "\nBACKGROUND: " + vec(background) +
               "\nMAX_BOUNCES: " + std::to_string(max_bounces) + "\nNUM_LIGHTS: " + std::to_string(light_count) +
               "\n" + lights + "NUM_SPHERES: " + std::to_string(sphere_count) + "\n" + spheres +
               "NUM_CYLINDERS: " + std::to_string(cylinder_count) + "\n" + cylinders;
    }
};

// Reads the scene as the program does, with the default camera.
inline std::unique_ptr<Scene> read(const std::string &text) {
    auto scene = std::make_unique<Scene>();
    set_default_camera(*scene);
    orthonormalize_camera(*scene);
    std::string buffer = text;
    std::FILE *file = fmemopen(buffer.data(), buffer.size(), "r");
    if (file == nullptr) {
        ADD_FAILURE() << "fmemopen failed";
        return scene;
    }
    read_scene(*scene, file);
    std::fclose(file);
    return scene;
}

struct Traced {
    Vec3 colour;
    std::uint64_t rays = 0;
    const Primitive *hit = nullptr;
    double distance = 0.0;
};
// One ray traced on this thread's stack through the plain walks or full scan, the paths the
// fast index is proven against.
inline Traced trace_ray_by(const Scene &scene, bool literal, Vec3 origin, Vec3 direction, int depth = 0) {
    TraceContext context{scene};
    if (!literal) context.fast = usable_fast_index(scene);
    Ray ray;
    ray.origin = origin;
    ray.direction = direction;
    ray.depth = depth;
    Traced traced;
    traced.colour = trace(context, ray);
    traced.rays = context.rays;
    traced.hit = ray.hit;
    traced.distance = ray.distance;
    return traced;
}

// The plain paths' answer; where the scene's fast index serves it, that gives the same.
inline Traced trace_ray(const Scene &scene, Vec3 origin, Vec3 direction, int depth = 0) {
    const Traced literal = trace_ray_by(scene, true, origin, direction, depth);
    if (usable_fast_index(scene) != nullptr) {
        const Traced fast = trace_ray_by(scene, false, origin, direction, depth);
        EXPECT_EQ(fast.colour, literal.colour) << "fast index";
        EXPECT_EQ(fast.rays, literal.rays) << "fast index";
        EXPECT_EQ(fast.hit, literal.hit) << "fast index";
        EXPECT_EQ(fast.distance, literal.distance) << "fast index";
    }
    return literal;
}

inline std::string pixel_bytes_by(const Scene &scene, bool literal, int threads = 1) {
    RenderOptions options;
    options.threads = threads;
    options.literal = literal;
    const Image image = render(scene, options);
    return std::string(reinterpret_cast<const char *>(image.pixels.get()), image.byte_count());
}

// The plain paths' picture; where the fast index serves the scene, it gives the same bytes.
inline std::string pixel_bytes(const Scene &scene) {
    const std::string literal = pixel_bytes_by(scene, true);
    if (usable_fast_index(scene) != nullptr) {
        EXPECT_EQ(pixel_bytes_by(scene, false, 3), literal) << "fast index";
    }
    return literal;
}

}  // namespace trace_fixture
