// raytrace_float_kernel_probe: what a general float ray tracing kernel makes of our primary rays,
// for comparing its rate with ours. Reads a scene file with our own reader, hands its spheres to
// the float kernel as user-defined primitives (a float box each, a float ray-sphere test), and
// traces one single ray per pixel (no packets) on all threads: the camera rays our renderer
// makes, computed as it computes them and then rounded to float. Nothing is shaded; a ray's
// answer is the nearest sphere's number, kept in a buffer so that no trace can be dropped.
//
// usage: raytrace_float_kernel_probe [--threads N] [--runs N] [--check] <scene.rt3>
// prints {"build": s, "render": median s, "rays": n, "mrays": median Mrays/s, "hits": n}; with
// --check also "differ": the pixels whose nearest sphere is not the one our exact index finds
// for the same ray in double (after the timed runs).
#include <embree3/rtcore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accel/ray_index.h"
#include "camera_rays.h"
#include "geometry/diagnostics.h"
#include "geometry/vec3.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct FloatSphere {
    float x, y, z, radius;
};

void sphere_bounds(const RTCBoundsFunctionArguments *args) {
    const FloatSphere &s = static_cast<const FloatSphere *>(args->geometryUserPtr)[args->primID];
    const float r = std::fabs(s.radius);
    RTCBounds *box = args->bounds_o;
    box->lower_x = s.x - r, box->lower_y = s.y - r, box->lower_z = s.z - r;
    box->upper_x = s.x + r, box->upper_y = s.y + r, box->upper_z = s.z + r;
}

// The nearer root when it lies in the ray's interval, else the farther; the direction has unit
// length, so a = 1.
void sphere_intersect(const RTCIntersectFunctionNArguments *args) {
    if (!args->valid[0]) return;
    const FloatSphere &s = static_cast<const FloatSphere *>(args->geometryUserPtr)[args->primID];
    RTCRayHit *rayhit = reinterpret_cast<RTCRayHit *>(args->rayhit);  // N is 1 for rtcIntersect1
    RTCRay &ray = rayhit->ray;
    const float wx = ray.org_x - s.x, wy = ray.org_y - s.y, wz = ray.org_z - s.z;
    const float b = wx * ray.dir_x + wy * ray.dir_y + wz * ray.dir_z;
    const float c = (wx * wx + wy * wy + wz * wz) - s.radius * s.radius;
    const float disc = b * b - c;
    if (disc < 0.0f) return;
    const float root = std::sqrt(disc);
    float t = -b - root;
    if (!(t > ray.tnear && t < ray.tfar)) {
        t = -b + root;
        if (!(t > ray.tnear && t < ray.tfar)) return;
    }
    ray.tfar = t;
    RTCHit &hit = rayhit->hit;
    hit.Ng_x = wx + t * ray.dir_x, hit.Ng_y = wy + t * ray.dir_y, hit.Ng_z = wz + t * ray.dir_z;
    hit.u = hit.v = 0.0f;
    hit.primID = args->primID;
    hit.geomID = args->geomID;
    hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
}

struct Probe {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    std::vector<FloatSphere> spheres;
    ~Probe() {
        if (scene) rtcReleaseScene(scene);
        if (device) rtcReleaseDevice(device);
    }
};

void build(Probe &probe, const Scene &scene, int threads) {
    probe.spheres.reserve(scene.spheres.size());
    for (const Sphere &s : scene.spheres) {
        probe.spheres.push_back({static_cast<float>(s.center.x), static_cast<float>(s.center.y),
                                 static_cast<float>(s.center.z), static_cast<float>(s.radius)});
    }
    const std::string config = "threads=" + std::to_string(threads);
    probe.device = rtcNewDevice(config.c_str());
    if (!probe.device) fail("the float kernel refused to start (error %d)\n", static_cast<int>(rtcGetDeviceError(nullptr)));
    probe.scene = rtcNewScene(probe.device);
    RTCGeometry geometry = rtcNewGeometry(probe.device, RTC_GEOMETRY_TYPE_USER);
    rtcSetGeometryUserPrimitiveCount(geometry, static_cast<unsigned>(probe.spheres.size()));
    rtcSetGeometryUserData(geometry, probe.spheres.data());
    rtcSetGeometryBoundsFunction(geometry, sphere_bounds, nullptr);
    rtcSetGeometryIntersectFunction(geometry, sphere_intersect);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(probe.scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(probe.scene);
    const RTCError error = rtcGetDeviceError(probe.device);
    if (error != RTC_ERROR_NONE) fail("the float kernel failed to build its scene (error %d)\n", static_cast<int>(error));
}

// One pass over every pixel on `threads` threads taking rows in turn; the nearest sphere of
// each pixel goes into nearest (RTC_INVALID_GEOMETRY_ID where none is hit).
void trace_all(const Probe &probe, const CameraRays &rays, int threads, std::vector<unsigned> &nearest) {
    std::atomic<int> next_row{0};
    const auto work = [&] {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        for (int y; (y = next_row.fetch_add(1, std::memory_order_relaxed)) < rays.height;) {
            Vec3 point = rays.row_starts[y];
            unsigned *out = nearest.data() + static_cast<std::size_t>(y) * rays.width;
            for (int x = 0; x < rays.width; ++x) {
                Vec3 direction = point;
                scale_to_unit(direction);
                point = point + rays.dx;
                RTCRayHit rayhit;
                rayhit.ray.org_x = static_cast<float>(rays.eye.x);
                rayhit.ray.org_y = static_cast<float>(rays.eye.y);
                rayhit.ray.org_z = static_cast<float>(rays.eye.z);
                rayhit.ray.dir_x = static_cast<float>(direction.x);
                rayhit.ray.dir_y = static_cast<float>(direction.y);
                rayhit.ray.dir_z = static_cast<float>(direction.z);
                rayhit.ray.tnear = 0.0f;
                rayhit.ray.tfar = std::numeric_limits<float>::infinity();
                rayhit.ray.time = 0.0f;
                rayhit.ray.mask = ~0u;
                rayhit.ray.id = 0;
                rayhit.ray.flags = 0;
                rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                rayhit.hit.primID = RTC_INVALID_GEOMETRY_ID;
                rtcIntersect1(probe.scene, &context, &rayhit);
                out[x] = rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID ? RTC_INVALID_GEOMETRY_ID : rayhit.hit.primID;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back(work);
    work();
    for (std::thread &thread : pool) thread.join();
}

// Pixels whose nearest sphere in nearest is not the one our fast index finds in double.
std::uint64_t count_differences(const Scene &scene, const CameraRays &rays, const std::vector<unsigned> &nearest) {
    const std::unique_ptr<RayIndex> index = build_index(scene.spheres, scene.cylinders, IndexChoice::fast);
    std::uint64_t differ = 0;
    for (int y = 0; y < rays.height; ++y) {
        Vec3 point = rays.row_starts[y];
        for (int x = 0; x < rays.width; ++x) {
            Ray ray;
            ray.origin = rays.eye;
            ray.direction = point;
            scale_to_unit(ray.direction);
            point = point + rays.dx;
            index->closest_hit(ray);
            const unsigned ours = ray.hit ? static_cast<unsigned>(static_cast<const Sphere *>(ray.hit) - scene.spheres.data())
                                          : RTC_INVALID_GEOMETRY_ID;
            if (ours != nearest[static_cast<std::size_t>(y) * rays.width + x]) ++differ;
        }
    }
    return differ;
}

int run(int argc, char **argv) {
    int threads = 0;
    bool check = false;
    int runs = 1;
    const char *file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--check") == 0) check = true;
        else file = argv[i];
    }
    if (file == nullptr) {
        std::fputs("usage: raytrace_float_kernel_probe [--threads N] [--runs N] [--check] <scene.rt3>\n", stderr);
        return 1;
    }
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const auto scene = std::make_unique<Scene>();
    ReadOptions read_options;
    read_options.threads = threads;
    read_scene(*scene, file, read_options);
    if (!scene->cylinders.empty()) fail("the probe traces spheres only; this scene has cylinders\n");
    if (scene->spheres.empty()) fail("the scene has no spheres\n");

    Probe probe;
    const auto build_start = std::chrono::steady_clock::now();
    build(probe, *scene, threads);
    const double build_seconds = seconds_since(build_start);

    const CameraRays rays(*scene, default_camera());
    std::vector<unsigned> nearest(static_cast<std::size_t>(rays.width) * rays.height);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        trace_all(probe, rays, threads, nearest);
        times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    const double median = runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2.0;
    const std::uint64_t ray_count = nearest.size();
    const auto hits = std::count_if(nearest.begin(), nearest.end(), [](unsigned id) { return id != RTC_INVALID_GEOMETRY_ID; });
    std::printf("{\"build\": %.6f, \"render\": %.6f, \"rays\": %llu, \"mrays\": %.3f, \"hits\": %lld", build_seconds,
                median, static_cast<unsigned long long>(ray_count), ray_count / median * 1e-6,
                static_cast<long long>(hits));
    if (check) {
        std::printf(", \"differ\": %llu", static_cast<unsigned long long>(count_differences(*scene, rays, nearest)));
    }
    std::printf("}\n");
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const Failure &failure) {
        std::fputs(failure.message.c_str(), stderr);
        return 1;
    }
}
