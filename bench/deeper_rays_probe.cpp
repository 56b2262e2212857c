// raytrace_deeper_rays_probe: what answering a tile's mirror and transmitted rays together costs
// beside answering them one at a time. Reads a scene, answers the primary rays of each 8x8 tile
// of the default camera's image with closest_hits, and makes the mirror and transmitted rays of
// their hits as the renderer makes them (then the children of those, down to MAX_BOUNCES): per
// tile and depth one batch, in pixel order, mirror ray before transmitted ray. Then times
// answering every batch with closest_hits against one closest_hit per ray, on the threads given,
// alternately, and checks that every answer is the same, bit for bit.
//
// usage: raytrace_deeper_rays_probe [--threads N] [--runs N] [--order pixels|octants] <scene.rt3>
// --order octants sorts each batch by the signs of its rays' directions first (stable).
// prints {"rays": n, "batches": n, "one_by_one": median s, "together": median s,
//         "one_mrays": Mrays/s, "together_mrays": Mrays/s, "ratio": one / together, "differ": n}
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accel/ray_index.h"
#include "camera_rays.h"
#include "geometry/diagnostics.h"
#include "geometry/primitive.h"
#include "geometry/vec3.h"
#include "render/trace.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {
constexpr double secondary_ray_offset = 0.0001;  // as the renderer has it
constexpr int tile_side = 8;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The mirror and transmitted rays of a ray with a hit, as trace_reflection and trace_refraction
// make them before tracing them.
void children_of(const Scene &scene, const Ray &ray, std::vector<Ray> &out) {
    if (ray.hit == nullptr || ray.depth >= scene.max_bounces) return;
    const Primitive &surface = *ray.hit;
    const SurfacePoint at = surface_point(ray);
    const Vec3 n = at.normal;
    const Vec3 v = at.towards_origin;
    if (surface.specular_coefficient > 0.0) {
        const Vec3 r = (n * 2.0) * dot(n, v) - v;
        Ray mirror;
        mirror.direction = r;
        mirror.origin = at.point + r * secondary_ray_offset;
        mirror.depth = ray.depth + 1;
        out.push_back(mirror);
    }
    if (surface.transmission_coefficient > 0.0) {
        double eta = 1.0 / surface.refraction_index;
        if (at.turned) eta = 1.0 / eta;
        const double c = dot(n, v);
        const double k = 1.0 - (eta * eta) * (1.0 - c * c);
        if (k >= 0.0) {
            const Vec3 t = n * (eta * c - std::sqrt(k)) - v * eta;
            Ray transmitted;
            transmitted.direction = t;
            transmitted.origin = at.point + t * secondary_ray_offset;
            transmitted.depth = ray.depth + 1;
            out.push_back(transmitted);
        }
    }
}

int octant(const Ray &ray) {
    return (ray.direction.x < 0.0 ? 1 : 0) | (ray.direction.y < 0.0 ? 2 : 0) | (ray.direction.z < 0.0 ? 4 : 0);
}

// Every tile's batches of deeper rays, unanswered, one after the other; batch b is
// rays[starts[b], starts[b + 1]).
struct Batches {
    std::vector<Ray> rays;
    std::vector<std::size_t> starts{0};
};

Batches make_batches(const Scene &scene, const RayIndex &index, bool by_octant) {
    const CameraRays camera(scene, default_camera());
    Batches batches;
    std::vector<Ray> next;
    for_each_tile(camera, tile_side, [&](std::vector<Ray> &tile) {
        index.closest_hits(tile.data(), static_cast<int>(tile.size()));
        for (;;) {
            next.clear();
            for (const Ray &ray : tile) children_of(scene, ray, next);
            if (next.empty()) break;
            if (by_octant) {
                std::stable_sort(next.begin(), next.end(), [](const Ray &a, const Ray &b) { return octant(a) < octant(b); });
            }
            batches.rays.insert(batches.rays.end(), next.begin(), next.end());
            batches.starts.push_back(batches.rays.size());
            // Their own children come from their answers.
            for (Ray &ray : next) index.closest_hit(ray);
            tile.swap(next);
        }
    });
    return batches;
}

// Answers every batch of `rays` (a copy of the unanswered ones) on `threads` threads, batches
// shared out in runs of 64.
double answer_all(const RayIndex &index, const Batches &batches, std::vector<Ray> &rays, int threads, bool together) {
    rays = batches.rays;
    const std::size_t count = batches.starts.size() - 1;
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    auto work = [&] {
        constexpr std::size_t run = 64;
        for (std::size_t from; (from = next.fetch_add(run)) < count;) {
            const std::size_t to = std::min(count, from + run);
            for (std::size_t b = from; b < to; ++b) {
                Ray *first = rays.data() + batches.starts[b];
                const int n = static_cast<int>(batches.starts[b + 1] - batches.starts[b]);
                if (together) {
                    index.closest_hits(first, n);
                } else {
                    for (int i = 0; i < n; ++i) index.closest_hit(first[i]);
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread &helper : helpers) helper.join();
    return seconds_since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

int run(int argc, char **argv) {
    int threads = 0;
    int runs = 5;
    bool by_octant = false;
    const char *file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--order") == 0 && i + 1 < argc) by_octant = std::strcmp(argv[++i], "octants") == 0;
        else file = argv[i];
    }
    if (file == nullptr) {
        std::fputs("usage: raytrace_deeper_rays_probe [--threads N] [--runs N] [--order pixels|octants] <scene.rt3>\n",
                   stderr);
        return 1;
    }
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const auto scene = std::make_unique<Scene>();
    ReadOptions read_options;
    read_options.threads = threads;
    read_scene(*scene, file, read_options);
    const std::unique_ptr<RayIndex> index = build_index(scene->spheres, scene->cylinders, IndexChoice::fast);
    const Batches batches = make_batches(*scene, *index, by_octant);

    std::vector<Ray> alone, together;
    std::vector<double> alone_times, together_times;
    for (int r = 0; r < runs; ++r) {
        alone_times.push_back(answer_all(*index, batches, alone, threads, false));
        together_times.push_back(answer_all(*index, batches, together, threads, true));
    }
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < alone.size(); ++i) {
        differ += alone[i].hit != together[i].hit ||
                  std::memcmp(&alone[i].distance, &together[i].distance, sizeof(double)) != 0;
    }
    const double one = median(alone_times);
    const double both = median(together_times);
    const double n = static_cast<double>(batches.rays.size());
    std::printf("{\"rays\": %zu, \"batches\": %zu, \"one_by_one\": %.6f, \"together\": %.6f, \"one_mrays\": %.3f, "
                "\"together_mrays\": %.3f, \"ratio\": %.3f, \"differ\": %llu}\n",
                batches.rays.size(), batches.starts.size() - 1, one, both, n / one * 1e-6, n / both * 1e-6, one / both,
                static_cast<unsigned long long>(differ));
    return differ == 0 ? 0 : 2;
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
