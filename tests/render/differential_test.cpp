// The fast walks against the plain ones: random scenes rendered both ways, byte for byte, on
// several thread counts; and no allocation per pixel or per ray.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accel/fast_index.h"
#include "accel/light_buffer.h"
#include "accel/ray_index.h"
#include "geometry/diagnostics.h"
#include "render/direct_illumination.h"
#include "render/image.h"
#include "render/render.h"
#include "render/thread_pool.h"
#include "render/trace.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Counts every allocation of the test program; the render tests read the counter around calls.
void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    if (void *p = std::malloc(size)) return p;
    throw std::bad_alloc();
}
// The non-throwing form too (temporary buffers of std::stable_sort), so that whatever the
// delete below frees came from malloc.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {
// Writes scene files: a header, lights, spheres and cylinders given as plain numbers.
struct SceneText {
    std::string text;

    void line(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char buffer[512];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(buffer, sizeof buffer, format, arguments);
        va_end(arguments);
        text += buffer;
    }
};

struct Material {
    double diffuse[3] = {0.7, 0.5, 0.3};
    double specular_coefficient = 0.0;
    double transmission[3] = {0.0, 0.0, 0.0};
    double transmission_coefficient = 0.0;
    double refraction_index = 1.0;
};

struct Maker {
    std::mt19937_64 random;
    explicit Maker(unsigned seed) : random(seed) {}

    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }

    Material material(double glass, double mirror) {
        Material m;
        for (double &c : m.diffuse) c = uniform(0.0, 1.0);
        const double kind = uniform(0.0, 1.0);
        if (kind < glass) {
            for (double &c : m.transmission) c = uniform(0.2, 1.0);
            m.transmission_coefficient = uniform(0.3, 0.9);
            m.refraction_index = chance(0.5) ? 1.5 : 1.0;
            m.specular_coefficient = 0.1;
        } else if (kind < glass + mirror) {
            m.specular_coefficient = uniform(0.4, 0.9);
        }
        return m;
    }
};

// transmission_scale multiplies the transmission colour: tiny, so that shadow products underflow,
// or infinite, so that they overflow and turn NaN against opaque occluders.
void write_material(SceneText &s, const Material &m, bool transmission_lines, double transmission_scale = 1.0) {
    s.line("DIFFUSE_COLOR: %.17g %.17g %.17g\n", m.diffuse[0], m.diffuse[1], m.diffuse[2]);
    s.line("DIFFUSE_COEFFICIENT: 0.8\nSPECULAR_COLOR: 1 1 1\n");
    s.line("SPECULAR_COEFFICIENT: %.17g\nSPECULAR_EXPONENT: 16\n", m.specular_coefficient);
    if (transmission_lines) {
        s.line("TRANSMISSION_COLOR: %.17g %.17g %.17g\n", m.transmission[0] * transmission_scale,
               m.transmission[1] * transmission_scale, m.transmission[2] * transmission_scale);
        s.line("TRANSMISSION_COEFFICIENT: %.17g\nREFRACTION_INDEX: %.17g\n", m.transmission_coefficient,
               m.refraction_index);
    }
}

void write_header(SceneText &s, int width, int height, int bounces, int lights, Maker &maker, bool inside,
                  double scale, double intensity) {
    s.line("RESOLUTION: %d %d\nFIELD_OF_VIEW: 60\nBACKGROUND: 0.2 0.3 0.4\nMAX_BOUNCES: %d\n", width, height,
           bounces);
    s.line("NUM_LIGHTS: %d\n", lights);
    for (int i = 0; i < lights; ++i) {
        if (inside) {
            s.line("LIGHT\nPOSITION: %.17g %.17g %.17g\n", 0.5 * scale, 4 * scale, -9 * scale);  // within the mirror hall
        } else {
            const double x = maker.uniform(-15, 15), y = maker.uniform(5, 20), z = maker.uniform(-20, 5);
            s.line("LIGHT\nPOSITION: %.17g %.17g %.17g\n", x * scale, y * scale, z * scale);
        }
        s.line("DIRECTION: %.17g %.17g -1\nINTENSITY: %.17g %.17g %.17g\nEXPONENT: 1\nCUTOFF: 150\nENDLIGHT\n",
               maker.uniform(-0.5, 0.5), maker.uniform(-1, -0.2), intensity, intensity, intensity * 0.875);
    }
}

// The kinds of scene the fast walks must get right; every flag mixes more into a crowd.
struct Family {
    const char *name;
    int spheres;
    int cylinders;
    bool unbounded;
    double glass;
    bool coincident;  // duplicated spheres and cylinders: exact ties
    bool degenerate;  // radii 0, negative, NaN; NaN coordinates; lengths NaN and -0
    bool hall;        // the camera inside a mirror sphere: long bounce chains
    int bounces;
    double transmission_scale = 1.0;  // see write_material
    double intensity = 0.8;           // of every light
    int lights = 0;                   // 0: two, or one in the mirror hall
};

// Every length is multiplied by scale (the camera stays at the origin).
std::string make_scene(const Family &family, unsigned seed, double scale = 1.0) {
    Maker maker(seed);
    SceneText s;
    const int lights = family.lights > 0 ? family.lights : family.hall ? 1 : 2;
    write_header(s, 40, 30, family.bounces, lights, maker, family.hall, scale, family.intensity);
    struct SphereSpec {
        double c[3];
        double r;
        Material m;
        bool transmission_lines;
    };
    std::vector<SphereSpec> spheres;
    if (family.hall) {
        Material mirror;
        mirror.specular_coefficient = 0.9;
        spheres.push_back({{0, 0, -10}, 14, mirror, false});
    }
    for (int i = 0; i < family.spheres; ++i) {
        SphereSpec sp{{maker.uniform(-8, 8), maker.uniform(-6, 6), maker.uniform(-22, -6)},
                      maker.uniform(0.2, 1.5),
                      maker.material(family.glass, 0.25),
                      maker.chance(0.7)};
        if (!sp.transmission_lines) sp.m.transmission_coefficient = 0.0;
        spheres.push_back(sp);
        if (family.coincident && maker.chance(0.3)) {
            SphereSpec twin = sp;
            twin.m = maker.material(family.glass, 0.25);
            twin.transmission_lines = true;
            spheres.push_back(twin);  // the same sphere in another colour: a tie on every hit
        }
        if (family.coincident && maker.chance(0.2)) {
            SphereSpec touching = sp;  // touching the last one from outside along x
            touching.r = maker.uniform(0.2, 1.0);
            touching.c[0] = sp.c[0] + sp.r + touching.r;
            spheres.push_back(touching);
        }
    }
    if (family.degenerate) {
        const double radii[] = {0.0, -0.7, -2.0, std::nan("")};
        for (double r : radii) {
            spheres.push_back({{maker.uniform(-4, 4), maker.uniform(-3, 3), maker.uniform(-14, -8)}, r,
                               maker.material(0.2, 0.2), true});
        }
        SphereSpec nan_center{{std::nan(""), 0, -10}, 1.0, maker.material(0, 0), true};
        spheres.push_back(nan_center);
        SphereSpec far_away{{1e200, 0, -10}, 1e199, maker.material(0, 0), true};
        spheres.push_back(far_away);
    }
    s.line("NUM_SPHERES: %zu\n", spheres.size());
    for (const SphereSpec &sp : spheres) {
        s.line("SPHERE\nCENTER: %.17g %.17g %.17g\nRADIUS: %.17g\n", sp.c[0] * scale, sp.c[1] * scale, sp.c[2] * scale,
               sp.r * scale);
        write_material(s, sp.m, sp.transmission_lines, family.transmission_scale);
        s.line("ENDSPHERE\n");
    }
    std::vector<std::string> cylinders;
    for (int i = 0; i < family.cylinders; ++i) {
        SceneText c;
        const char axis = "XYZ"[maker.random() % 3];
        double length = maker.uniform(0.3, 3.0);
        if (family.degenerate && i % 5 == 1) length = i % 2 ? std::nan("") : -0.0;
        const double radius = family.degenerate && i % 5 == 2 ? -0.5 : maker.uniform(0.2, 0.8);
        const char caps = maker.chance(0.5) ? 'Y' : 'N';
        const double x = maker.uniform(-7, 7), y = maker.uniform(-5, 5), z = maker.uniform(-20, -7);
        c.line("CYLINDER\nAXIS: %c\nCAPS: %c\nBASE_CENTER: %.17g %.17g %.17g\nRADIUS: %.17g\nLENGTH: %.17g\n", axis, caps,
               x * scale, y * scale, z * scale, radius * scale, length * scale);
        write_material(c, maker.material(family.glass, 0.2), true, family.transmission_scale);
        c.line("ENDCYLINDER\n");
        cylinders.push_back(c.text);
        if (family.coincident && maker.chance(0.3)) cylinders.push_back(c.text);
    }
    if (family.unbounded) {
        SceneText c;
        c.line("CYLINDER\nAXIS: Y\nCAPS: Y\nBASE_CENTER: %.17g 0 %.17g\nRADIUS: %.17g\nLENGTH: -1\n", 1.5 * scale,
               -14 * scale, 0.9 * scale);
        write_material(c, maker.material(family.glass, 0.3), true);
        c.line("ENDCYLINDER\n");
        cylinders.insert(cylinders.begin() + static_cast<long>(cylinders.size() / 2), c.text);
    }
    if (!cylinders.empty()) {
        s.line("NUM_CYLINDERS: %zu\n", cylinders.size());
        for (const std::string &c : cylinders) s.text += c;
    }
    return s.text;
}

std::unique_ptr<Scene> read_text(const std::string &text) {
    auto scene = std::make_unique<Scene>();
    std::FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    EXPECT_NE(file, nullptr);
    read_scene(*scene, file);
    std::fclose(file);
    return scene;
}

std::string render_bytes(const Scene &scene, const RayIndex &index, int threads,
                         const Camera &camera = default_camera()) {
    RenderOptions options;
    options.threads = threads;
    const Image image = render(scene, camera, index, options);
    return std::string(reinterpret_cast<const char *>(image.pixels.get()), image.byte_count());
}

// The oracle: the plain octree walks, or the full scan.
std::unique_ptr<RayIndex> literal_index(const Scene &scene) {
    return build_index(scene.spheres, scene.cylinders, IndexChoice::literal);
}
std::unique_ptr<FastIndex> fast_index(const Scene &scene) { return build_fast_index(scene.spheres, scene.cylinders); }

const Family families[] = {
    {"sphere crowd", 300, 0, false, 0.1, false, false, false, 2},
    {"coincident and touching", 150, 40, false, 0.2, true, false, false, 2},
    {"spheres and cylinders", 150, 80, false, 0.15, false, false, false, 2},
    {"transmissive crowd", 200, 30, false, 0.9, true, false, false, 3},
    {"unbounded cylinder", 200, 60, true, 0.2, true, false, false, 2},
    {"unbounded, transmissive", 120, 20, true, 0.9, false, false, false, 2},
    {"degenerate radii", 120, 30, false, 0.3, true, true, false, 2},
    {"degenerate, unbounded", 120, 30, true, 0.3, true, true, false, 2},
    {"mirror hall", 40, 10, false, 0.3, true, false, true, 12},
    // A single factor's square is zero: the shadow walk returns after it with a tiny product,
    // which the lights' huge intensity makes visible.
    {"underflowing glass", 400, 20, false, 0.6, true, false, false, 2, 1e-163, 1e300},
    {"underflowing, unbounded", 300, 20, true, 0.6, true, false, false, 2, 1e-163, 1e300},
    // Infinite factors: products overflow, and an opaque occluder after one gives NaN.
    {"infinite glass", 400, 20, false, 0.6, true, false, false, 2, std::numeric_limits<double>::infinity()},
    {"dense crowd", 3000, 0, false, 0.3, true, false, false, 2},
};

TEST(FastWalks, RenderTheLiteralBytesOnEveryThreadCount) {
    int zeros_final = 0;  // scenes whose shadow walks end at the first occluder of zeros they meet
    for (const Family &family : families) {
        for (unsigned seed = 1; seed <= 2; ++seed) {
            SCOPED_TRACE(std::string(family.name) + ", seed " + std::to_string(seed));
            const auto scene = read_text(make_scene(family, seed));
            ASSERT_EQ(scene->has_unbounded, family.unbounded);
            const std::string expected = render_bytes(*scene, *literal_index(*scene), 1);
            const auto fast = fast_index(*scene);
            ASSERT_EQ(fast->by_octree, !family.unbounded);
            zeros_final += fast->bvh && fast->bvh->zeros_final;
            for (int threads : {1, 2, 0}) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                EXPECT_TRUE(render_bytes(*scene, *fast, threads) == expected);
            }
        }
    }
    EXPECT_GE(zeros_final, 4);
}

// A view from inside the crowd and one from far away exercise rays that start inside bounds
// and rays whose parameters are large.
TEST(FastWalks, RenderTheLiteralBytesFromOtherCameras) {
    const Vec3 eyes[] = {{0.5, 0.2, -12.0}, {300.0, 200.0, 400.0}, {-3.0, 25.0, -14.0}};
    for (const Family &family : {families[1], families[4], families[6]}) {
        const auto scene = read_text(make_scene(family, 7));
        const auto literal = literal_index(*scene);
        const auto fast = fast_index(*scene);
        for (const Vec3 &eye : eyes) {
            SCOPED_TRACE(std::string(family.name) + ", eye " + std::to_string(eye.x));
            const Camera camera = make_camera(eye, Vec3{0.0, 0.0, -13.0} - eye, {0.0, 1.0, 0.0});
            EXPECT_TRUE(render_bytes(*scene, *fast, 0, camera) == render_bytes(*scene, *literal, 1, camera));
        }
    }
}

// The same scenes at tiny and vast scales. The pruning's proof holds for coordinates up to
// 2^250 (about 1.8e75) and sets its margins relative to the scene's sizes; past that limit the
// walks must prune nothing, and at every scale they must render what the plain walks render.
TEST(FastWalks, RenderTheLiteralBytesAtEveryScale) {
    for (double scale : {1e-150, 1e-40, 1e40, 1e74, 1e80, 1e150}) {
        for (const Family &family : {families[0], families[2], families[4], families[8]}) {
            SCOPED_TRACE(std::string(family.name) + ", scale " + std::to_string(std::log10(scale)));
            const auto scene = read_text(make_scene(family, 5, scale));
            EXPECT_TRUE(render_bytes(*scene, *fast_index(*scene), 0) == render_bytes(*scene, *literal_index(*scene), 1));
        }
    }
}

// Images tall enough for whole bands, so that the index answers tiles of 8 x 8 primary rays
// together, and then the shadow rays of their hits towards each light, with partial tiles at
// the right and bottom edges; from the default camera, from inside the crowd and from inside a
// sphere (the mirror hall), at tiny and vast scales, and with several lights (as many as a
// tile's record of shadow rays holds, and more).
TEST(FastWalks, RenderTheLiteralBytesTileByTile) {
    struct Case {
        const Family &family;
        double scale;
        int width, height;
        int threads;
    };
    Family five_lights = families[3];  // transmissive: shadows through glass
    five_lights.lights = 5;
    Family many_lights = families[1];
    many_lights.lights = 17;
    Family dense_lights = families[12];
    dense_lights.lights = 3;
    Family full_record = families[3];  // as many lights as the record holds
    full_record.lights = LitTile::max_lights;
    const Case cases[] = {
        {five_lights, 1.0, 64, 64, 1}, {five_lights, 1.0, 59, 70, 0}, {many_lights, 1.0, 40, 66, 2},
        {full_record, 1.0, 45, 67, 2},
        {dense_lights, 1.0, 66, 64, 0},
        {families[0], 1.0, 67, 75, 1},   {families[1], 1.0, 64, 64, 2},  {families[4], 1.0, 61, 70, 2},
        {families[6], 1.0, 45, 66, 1},   {families[8], 1.0, 50, 66, 2},  {families[12], 1.0, 71, 69, 1},
        {families[0], 1e-40, 43, 65, 2}, {families[2], 1e40, 43, 65, 1}, {families[1], 1.0, 21, 487, 0},
    };
    const Camera inside = make_camera({0.5, 0.2, -12.0}, {-0.5, -0.2, -1.0}, {0.0, 1.0, 0.0});
    for (const Case &c : cases) {
        auto scene = read_text(make_scene(c.family, 4, c.scale));
        scene->width = c.width;
        scene->height = c.height;
        const auto literal = literal_index(*scene);
        const auto fast = fast_index(*scene);
        for (const Camera &camera : {default_camera(), inside}) {
            SCOPED_TRACE(std::string(c.family.name) + ", scale " + std::to_string(std::log10(c.scale)) + ", " +
                         std::to_string(c.width) + "x" + std::to_string(c.height) + ", camera " +
                         std::to_string(camera.eye.z));
            EXPECT_TRUE(render_bytes(*scene, *fast, c.threads, camera) == render_bytes(*scene, *literal, 1, camera));
        }
    }
}

// Shadow rays answered through light buffers, with several lights and cells of several sizes
// (1 per face, 7 and 64 per side, and the build's own through prepare_lights), on images
// tall enough for tiles: the literal bytes, on one thread and on all of them. Scenes the buffer's
// argument does not cover (items that are not regular) get no buffer and keep the walks.
TEST(FastWalks, RenderTheLiteralBytesThroughLightBuffers) {
    struct Case {
        Family family;
        int lights;
        double scale;
        bool buffered;
    };
    const Case cases[] = {
        {families[0], 2, 1.0, true},   {families[1], 3, 1.0, true},  {families[2], 2, 1.0, true},
        {families[3], 5, 1.0, true},   {families[8], 1, 1.0, true},  {families[9], 2, 1.0, true},
        {families[11], 2, 1.0, false}, {families[12], 3, 1.0, true}, {families[0], 2, 1e-2, true},
        {families[3], 2, 1e3, true},   {families[6], 2, 1.0, false},
    };
    const Camera inside = make_camera({0.5, 0.2, -12.0}, {-0.5, -0.2, -1.0}, {0.0, 1.0, 0.0});
    for (const Case &c : cases) {
        Family family = c.family;
        family.lights = c.lights;
        auto scene = read_text(make_scene(family, 6, c.scale));
        scene->width = 48;
        scene->height = 40;
        const auto literal = literal_index(*scene);
        const auto fast = fast_index(*scene);
        for (int cells : {1, 7, 64, 0}) {
            fast->light_buffers.clear();
            if (cells == 0) {
                fast->prepare_lights(light_positions(*scene));
            } else {
                for (const Light &light : scene->lights) fast->light_buffers.push_back(build_light_buffer(*fast, light.position, cells));
            }
            // prepare_lights leaves scenes past light_buffer_items to the box walks.
            const bool prepared = cells > 0 || fast->item_primitive.size() <= light_buffer_items;
            ASSERT_EQ(fast->light_buffers.size(), prepared ? scene->lights.size() : 0);
            for (const auto &buffer : fast->light_buffers) EXPECT_EQ(buffer != nullptr, c.buffered) << family.name;
            for (const Camera &camera : {default_camera(), inside}) {
                SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(c.lights) + " lights, scale " +
                             std::to_string(std::log10(c.scale)) + ", " + std::to_string(cells) + " cells, camera " +
                             std::to_string(camera.eye.z));
                const std::string expected = render_bytes(*scene, *literal, 1, camera);
                EXPECT_TRUE(render_bytes(*scene, *fast, 1, camera) == expected);
                EXPECT_TRUE(render_bytes(*scene, *fast, 0, camera) == expected);
            }
        }
    }
}

// The pixel loop, row by row, left to right, on one thread: each row's start point one dy
// further than the last, each pixel's point one dx further than its left neighbour's.
std::string serial_bytes(const Scene &scene, const RayIndex &index, const Camera &camera) {
    Image image = make_image(scene.width, scene.height);
    const double w = scene.width;
    const double h = scene.height;
    const double t = std::tan(scene.field_of_view * 0.017453292519943295 * 0.5);
    const Vec3 corner = (camera.right * (-t) + camera.up * ((t * h) / w)) + camera.forward;
    const double step = (t + t) / w;
    const Vec3 dx = camera.right * step;
    const Vec3 dy = camera.up * (-step);
    TraceContext context{scene, index};
    Vec3 row = corner + (dx + dy) * 0.5;
    for (int y = 0; y < scene.height; ++y) {
        Vec3 q = row;
        for (int x = 0; x < scene.width; ++x) {
            Ray ray;
            ray.origin = camera.eye;
            ray.depth = 0;
            Vec3 direction = q;
            scale_to_unit(direction);
            ray.direction = direction;
            set_pixel(image, x, y, trace(context, ray));
            q = q + dx;
        }
        row = row + dy;
    }
    return std::string(reinterpret_cast<const char *>(image.pixels.get()), image.byte_count());
}

// Rows may be traced in bands and tiles, on any number of threads: every pixel still gets the
// ray of the serial loop. Sizes at and around the band and tile edges, widths that are not a
// whole number of tiles, single pixels, and cameras whose vectors are zero (every direction
// zero, or zero along the rows).
TEST(FastWalks, RenderEveryPixelAsTheSerialLoopDoes) {
    const Camera zero{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    const Camera flat{{0.0, 0.0, 0.0}, {0.0, 0.0, -1.0}, {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};
    const Camera inside = make_camera({0.5, 0.2, -12.0}, {-0.5, -0.2, -1.0}, {0.0, 1.0, 0.0});
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{1, 1}, {1, 40}, {40, 1}, {7, 31}, {37, 33}, {8, 32}, {9, 65}, {23, 481}};
    for (const Family &family : {families[0], families[4]}) {
        auto scene = read_text(make_scene(family, 9));
        const auto fast = fast_index(*scene);
        for (const Size &size : sizes) {
            scene->width = size.width;
            scene->height = size.height;
            for (const Camera &camera : {default_camera(), inside, zero, flat}) {
                SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + ", camera " + std::to_string(camera.forward.z));
                const std::string expected = serial_bytes(*scene, *fast, camera);
                for (int threads : {1, 2, 0}) {
                    SCOPED_TRACE("threads " + std::to_string(threads));
                    EXPECT_TRUE(render_bytes(*scene, *fast, threads, camera) == expected);
                }
            }
        }
    }
}

// Near the end of an image its bands go out in pieces of tile columns, each taken by whichever
// thread asks: a piece's rows must start exactly where the serial walk is at its first column,
// and every pixel must be traced once. Widths that are not a whole number of tiles, a single
// tile column (every piece one tile), images just above and below the heights at which bands
// get shorter (8 and 4 rows), images of fewer bands than threads, one row per thread, and
// explicit thread counts, so that pieces end up on other threads whatever the machine; the
// bytes of the serial loop and the ray counts of the plain walks on one thread. Rows are handed
// on as final (to be written out meanwhile) only once every piece of their bands is done: each
// prefix handed on already holds the finished image's bytes, the counts grow, the last is the
// height.
TEST(FastWalks, RenderTheSerialLoopsBytesInPiecesOfBands) {
    struct Case {
        int width, height;
        int threads;
    };
    const Case cases[] = {
        {61, 96, 3},  {61, 95, 3},  {29, 48, 3},  {29, 47, 3},   {5, 40, 2},    {8, 64, 2},  {37, 3, 3},
        {20, 15, 15}, {33, 15, 15}, {67, 480, 15}, {67, 479, 15}, {203, 70, 1}, {1, 33, 4},  {250, 33, 7},
        {29, 8, 8},   {29, 7, 7},   {61, 4, 4},   {61, 9, 9},    {130, 24, 15},
    };
    for (const Family &family : {families[0], families[4]}) {
        auto scene = read_text(make_scene(family, 11));
        const auto fast = fast_index(*scene);
        const auto literal = literal_index(*scene);
        for (const Case &c : cases) {
            scene->width = c.width;
            scene->height = c.height;
            SCOPED_TRACE(std::string(family.name) + ", " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         ", threads " + std::to_string(c.threads));
            RenderOptions options;
            options.threads = 1;
            RayCounts want;
            render(*scene, default_camera(), *literal, options, &want);
            EXPECT_EQ(want.primary, static_cast<std::uint64_t>(c.width) * static_cast<std::uint64_t>(c.height));
            options.threads = c.threads;
            std::vector<int> handed_on;
            std::vector<std::string> prefixes;
            options.on_rows = [&](const Image &rendering, int rows) {
                handed_on.push_back(rows);
                prefixes.emplace_back(reinterpret_cast<const char *>(rendering.pixels.get()),
                                      static_cast<std::size_t>(rows) * static_cast<std::size_t>(c.width) * 3);
            };
            RayCounts got;
            const Image image = render(*scene, default_camera(), *fast, options, &got);
            const std::string bytes(reinterpret_cast<const char *>(image.pixels.get()), image.byte_count());
            EXPECT_TRUE(bytes == serial_bytes(*scene, *fast, default_camera()));
            ASSERT_FALSE(handed_on.empty());
            EXPECT_EQ(handed_on.back(), c.height);
            for (std::size_t k = 0; k < handed_on.size(); ++k) {
                if (k > 0) {
                    EXPECT_GT(handed_on[k], handed_on[k - 1]);
                }
                EXPECT_TRUE(prefixes[k] == bytes.substr(0, prefixes[k].size())) << "rows " << handed_on[k];
            }
            EXPECT_EQ(got.primary, want.primary);
            EXPECT_EQ(got.reflected, want.reflected);
            EXPECT_EQ(got.refracted, want.refracted);
            EXPECT_EQ(got.shadow, want.shadow);
        }
    }
}

// An index that answers as another does, but slowly for the primary rays of the image's top
// half (direction upwards, from the default camera).
struct SlowTopHalf final : RayIndex {
    explicit SlowTopHalf(const RayIndex &inner_) : inner(inner_) {}
    void closest_hit(Ray &ray) const override {
        if (ray.depth == 0 && ray.direction.y > 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        inner.closest_hit(ray);
    }
    ShadowResult shadow_transmission(const Ray &ray, double distance) const override {
        return inner.shadow_transmission(ray, distance);
    }
    int depth() const override { return inner.depth(); }
    IndexSize size() const override { return inner.size(); }
    const RayIndex &inner;
};

// The top band finishes well after the band below it: no row is handed on before its band and
// every band above it are done.
TEST(FastWalks, RowsAreHandedOnOnlyOnceEveryBandAboveIsDone) {
    auto scene = read_text(make_scene(families[0], 11));
    const auto fast = fast_index(*scene);
    const SlowTopHalf slow(*fast);
    scene->width = 8;  // one tile column: each band is one piece
    scene->height = 16;
    RenderOptions options;
    options.threads = 2;
    std::vector<int> handed_on;
    std::vector<std::string> prefixes;
    options.on_rows = [&](const Image &rendering, int rows) {
        handed_on.push_back(rows);
        prefixes.emplace_back(reinterpret_cast<const char *>(rendering.pixels.get()),
                              static_cast<std::size_t>(rows) * 8 * 3);
    };
    const Image image = render(*scene, default_camera(), slow, options);
    const std::string bytes(reinterpret_cast<const char *>(image.pixels.get()), image.byte_count());
    EXPECT_TRUE(bytes == serial_bytes(*scene, *fast, default_camera()));
    ASSERT_FALSE(handed_on.empty());
    EXPECT_EQ(handed_on.back(), 16);
    for (const std::string &prefix : prefixes) EXPECT_TRUE(prefix == bytes.substr(0, prefix.size()));
}

// Rows that cannot be written out stop the render: its failure is the writer's, handed on
// once, with or without progress reports.
TEST(FastWalks, RowsThatCannotBeHandedOnStopTheRender) {
    auto scene = read_text(make_scene(families[0], 11));
    const auto fast = fast_index(*scene);
    scene->width = 40;
    scene->height = 400;
    for (const bool progress : {false, true}) {
        SCOPED_TRACE(progress ? "with progress" : "without progress");
        RenderOptions options;
        options.threads = 4;
        if (progress) options.on_progress = [](const RenderProgress &) {};
        int calls = 0;
        options.on_rows = [&calls](const Image &, int) {
            ++calls;
            fail("Couldn't write %s.\n", "out.ppm");
        };
        std::string message;
        try {
            render(*scene, default_camera(), *fast, options);
        } catch (const Failure &failure) {
            message = failure.message;
        }
        EXPECT_EQ(message, "Couldn't write out.ppm.\n");
        EXPECT_EQ(calls, 1);
    }
}

// An index whose primary rays of the image's bottom half fail ("Out of memory\n", as a trace
// that finds no stack would) once rows are being handed on: both the render and the writing of
// its rows then fail.
struct FailsWhileRowsAreHandedOn final : RayIndex {
    explicit FailsWhileRowsAreHandedOn(const RayIndex &inner_) : inner(inner_) {}
    void closest_hit(Ray &ray) const override {
        if (ray.depth == 0 && ray.direction.y < 0) {
            wait_for(handing_on);
            failed = true;
            fail("Out of memory\n");
        }
        inner.closest_hit(ray);
    }
    ShadowResult shadow_transmission(const Ray &ray, double distance) const override {
        return inner.shadow_transmission(ray, distance);
    }
    int depth() const override { return inner.depth(); }
    IndexSize size() const override { return inner.size(); }
    // Long enough for any machine; only a render that never gets there waits so long.
    static void wait_for(const std::atomic<bool> &flag) {
        for (int k = 0; k < 10000 && !flag; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const RayIndex &inner;
    mutable std::atomic<bool> handing_on{false};
    mutable std::atomic<bool> failed{false};
};

// A rendering thread that fails while the rows above are being written out, and that writing
// failing too: the render's failure is the one thrown, on new threads and on kept ones.
TEST(FastWalks, RenderThatFailsWhileItsRowsCannotBeWrittenFailsWithTheRendersMessage) {
    auto scene = read_text(make_scene(families[0], 11));
    const auto fast = fast_index(*scene);
    scene->width = 8;  // one tile column: each band of 8 rows is one piece
    scene->height = 16;
    RenderWorkers kept;
    for (RenderWorkers *workers : {static_cast<RenderWorkers *>(nullptr), &kept}) {
        SCOPED_TRACE(workers == nullptr ? "new threads" : "kept threads");
        const FailsWhileRowsAreHandedOn index(*fast);
        RenderOptions options;
        options.threads = 2;
        options.workers = workers;
        options.on_rows = [&index](const Image &, int) {
            index.handing_on = true;
            FailsWhileRowsAreHandedOn::wait_for(index.failed);
            fail("Couldn't write %s.\n", "out.ppm");
        };
        std::string message;
        try {
            render(*scene, default_camera(), index, options);
        } catch (const Failure &failure) {
            message = failure.message;
        }
        EXPECT_TRUE(index.handing_on && index.failed);
        EXPECT_EQ(message, "Out of memory\n");
    }
}

// After a warm-up render, a render allocates the same whatever its pixel count: nothing per
// pixel or per ray (both images are at least a band tall, so their tiles keep the same levels).
// And trace itself allocates nothing.
TEST(FastWalks, AllocateNothingPerPixelOrRay) {
    for (const Family &family : {families[3], families[4]}) {
        SCOPED_TRACE(family.name);
        auto scene = read_text(make_scene(family, 3));
        const std::unique_ptr<RayIndex> indexes[] = {fast_index(*scene), literal_index(*scene)};
        for (const auto &index : indexes) {
            SCOPED_TRACE(index == indexes[0] ? "fast" : "literal");
            long counts[2];
            for (int size = 0; size < 2; ++size) {
                scene->width = size == 0 ? 8 : 64;
                scene->height = size == 0 ? 8 : 48;
                render_bytes(*scene, *index, 2);  // warm-up
                const long before = allocations.load();
                render_bytes(*scene, *index, 2);
                counts[size] = allocations.load() - before;
            }
            EXPECT_EQ(counts[0], counts[1]);

            TraceContext context{*scene, *index};
            const long before = allocations.load();
            for (int i = 0; i < 200; ++i) {
                Ray ray;
                ray.origin = default_camera().eye;
                ray.direction = {(i % 20) * 0.02 - 0.2, (i / 20) * 0.03 - 0.15, -1.0};
                trace(context, ray);
            }
            EXPECT_EQ(allocations.load() - before, 0);
            EXPECT_GT(context.rays, 200u);
        }
    }
}
}  // namespace
