// raytrace_light_buffer_probe: what answering shadow rays through a light buffer costs beside the
// tile shadow packets. Reads a scene, answers the primary rays of each 8x8 tile of the default
// camera's image with closest_hits, and makes the shadow rays of their hits towards each light
// as the renderer makes them (one batch per tile and light). Then, per cell count asked for
// (0: the build's own choice), builds each light's buffer (timed), counts the candidates a ray
// of each batch tests and the rays the buffer hands back, and times answering every batch
// through the buffer against the packet walks, alternately, on the threads given, checking that
// every answer is the same, bit for bit.
//
// usage: raytrace_light_buffer_probe [--threads N] [--runs N] [--cells R,R,...] [--builds N] <scene.rt3>
// prints one line of JSON per cell count; with --builds, only the median time of N builds of
// every light's buffer (all the lights together, as FastIndex::prepare_lights builds them, on
// --threads threads or the build's own choice).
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

#include "accel/fast_index.h"
#include "accel/light_buffer.h"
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
constexpr int tile_side = 8;
constexpr double shadow_ray_offset = 0.001;  // as the renderer has it

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shadow ray towards the light as the renderer makes it; false where it casts none.
bool light_path(const Light &light, const SurfacePoint &at, Ray &shadow_ray, double &d) {
    Vec3 l = light.position - at.point;
    if (dot(at.normal, l) < 0.0) return false;
    d = std::sqrt(dot(l, l));
    l = l * (1.0 / d);
    const double s = -dot(l, light.direction);
    if (s < light.cos_half_cutoff) return false;
    shadow_ray.origin = at.point + l * shadow_ray_offset;
    shadow_ray.direction = l;
    return true;
}

struct Batches {
    std::vector<Ray> rays;
    std::vector<double> distances;
    std::vector<std::size_t> starts{0};
    std::vector<std::size_t> light;  // per batch
};

Batches make_batches(const Scene &scene, const RayIndex &index) {
    const CameraRays camera(scene, default_camera());
    Batches batches;
    for_each_tile(camera, tile_side, [&](std::vector<Ray> &tile) {
        index.closest_hits(tile.data(), static_cast<int>(tile.size()));
        for (std::size_t which = 0; which < scene.lights.size(); ++which) {
            for (const Ray &ray : tile) {
                if (ray.hit == nullptr) continue;
                Ray shadow;
                double d;
                if (!light_path(scene.lights[which], surface_point(ray), shadow, d)) continue;
                batches.rays.push_back(shadow);
                batches.distances.push_back(d);
            }
            if (batches.rays.size() == batches.starts.back()) continue;
            batches.starts.push_back(batches.rays.size());
            batches.light.push_back(which);
        }
    });
    return batches;
}

double answer_all(const RayIndex &index, const Batches &batches, std::vector<ShadowResult> &results, int threads,
                  bool buffered) {
    results.assign(batches.rays.size(), ShadowResult{});
    const std::size_t count = batches.starts.size() - 1;
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    auto work = [&] {
        constexpr std::size_t run = 64;
        std::vector<ShadowHint> hints(16);
        for (std::size_t from; (from = next.fetch_add(run)) < count;) {
            const std::size_t to = std::min(count, from + run);
            for (std::size_t b = from; b < to; ++b) {
                const std::size_t first = batches.starts[b];
                const int n = static_cast<int>(batches.starts[b + 1] - first);
                ShadowHint &hint = hints[batches.light[b] % hints.size()];
                if (buffered) {
                    index.light_shadows(batches.light[b], batches.rays.data() + first, batches.distances.data() + first, n,
                                        hint, results.data() + first);
                } else {
                    index.shadow_lights(batches.rays.data() + first, batches.distances.data() + first, n, hint,
                                        results.data() + first);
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

// Candidates the ray's cell and face give it (the buffer's own lookup, repeated here), and those
// of them not wholly farther from the light than the ray's origin.
std::size_t candidates(const LightBuffer &buffer, const Ray &ray, std::size_t &nearer) {
    const Vec3 direction = ray.direction;
    const Vec3 v = ray.origin - buffer.light;
    const double reach = std::max(std::sqrt(dot(v, v)), 0x1p-9);
    const double w[3] = {-direction.x, -direction.y, -direction.z};
    int k = 0;
    if (std::fabs(w[1]) > std::fabs(w[k])) k = 1;
    if (std::fabs(w[2]) > std::fabs(w[k])) k = 2;
    const LightFace &face = buffer.face[2 * k + (w[k] < 0.0 ? 1 : 0)];
    const double m = std::fabs(w[k]);
    const int c = light_cell(w[(k + 1) % 3] / m, buffer.half_cells, buffer.cells);
    const int d = light_cell(w[(k + 2) % 3] / m, buffer.half_cells, buffer.cells);
    std::size_t total = face.every.size();
    for (const LightEntry &e : face.every) nearer += e.near <= reach;
    if (c >= face.c0 && c < face.c1 && d >= face.d0 && d < face.d1) {
        const std::size_t at = std::size_t(d - face.d0) * std::size_t(face.c1 - face.c0) + std::size_t(c - face.c0);
        total += face.offsets[at + 1] - face.offsets[at];
        for (std::uint32_t e = face.offsets[at]; e < face.offsets[at + 1]; ++e) nearer += face.entries[e].near <= reach;
    }
    return total;
}

int run(int argc, char **argv) {
    int threads = 0;
    int runs = 5;
    int builds = 0;  // only time the buffers' build, this many times
    std::vector<int> cell_counts{0};
    const char *file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--builds") == 0 && i + 1 < argc) builds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--cells") == 0 && i + 1 < argc) {
            cell_counts.clear();
            for (const char *p = argv[++i]; *p != '\0';) {
                cell_counts.push_back(std::atoi(p));
                while (*p != '\0' && *p != ',') ++p;
                if (*p == ',') ++p;
            }
        } else file = argv[i];
    }
    if (file == nullptr) {
        std::fputs("usage: raytrace_light_buffer_probe [--threads N] [--runs N] [--cells R,R,...] [--builds N] <scene.rt3>\n",
                   stderr);
        return 1;
    }
    const unsigned build_threads = threads > 0 ? static_cast<unsigned>(threads) : 0u;  // 0: the build's choice
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const auto scene = std::make_unique<Scene>();
    ReadOptions read_options;
    read_options.threads = threads;
    read_scene(*scene, file, read_options);
    std::unique_ptr<RayIndex> built = build_index(scene->spheres, scene->cylinders, IndexChoice::fast);
    auto *index = dynamic_cast<FastIndex *>(built.get());
    if (index == nullptr) {
        std::fputs("the scene's index is not the fast index\n", stderr);
        return 1;
    }
    if (builds > 0) {
        std::vector<Vec3> positions;
        for (const Light &light : scene->lights) positions.push_back(light.position);
        for (int cells : cell_counts) {
            std::vector<double> times;
            for (int b = 0; b < builds; ++b) {
                const auto build_start = std::chrono::steady_clock::now();
                LightBufferBuild how;
                how.cells = cells;
                how.threads = build_threads;
                index->light_buffers = build_light_buffers(*index, positions, how);
                times.push_back(seconds_since(build_start));
            }
            std::printf("{\"cells_asked\": %d, \"lights\": %zu, \"items\": %zu, \"build_s\": %.5f}\n", cells,
                        scene->lights.size(), index->item_primitive.size(), median(times));
        }
        return 0;
    }
    const Batches batches = make_batches(*scene, *index);
    const double n = static_cast<double>(batches.rays.size());
    int status = 0;
    for (int cells : cell_counts) {
        const auto build_start = std::chrono::steady_clock::now();
        index->light_buffers.clear();
        for (const Light &light : scene->lights) index->light_buffers.push_back(build_light_buffer(*index, light.position, cells));
        const double build = seconds_since(build_start);
        std::uint64_t bytes = 0, listed = 0, tested = 0, handed_back = 0;
        std::size_t nearer = 0;
        int chosen = 0;
        for (const auto &buffer : index->light_buffers) {
            if (!buffer) continue;
            bytes += buffer->bytes();
            chosen = buffer->cells;
            for (const LightFace &face : buffer->face) listed += face.entries.size();
        }
        for (std::size_t b = 0; b + 1 < batches.starts.size(); ++b) {
            const auto &buffer = index->light_buffers[batches.light[b]];
            for (std::size_t i = batches.starts[b]; i < batches.starts[b + 1]; ++i) {
                if (!buffer) {
                    ++handed_back;
                    continue;
                }
                tested += candidates(*buffer, batches.rays[i], nearer);
                ShadowHint hint;
                ShadowResult result;
                if (light_buffer_shadows(*index, *buffer, &batches.rays[i], &batches.distances[i], 1, hint, &result) == 0)
                    ++handed_back;
            }
        }
        std::vector<ShadowResult> walked, buffered;
        std::vector<double> walked_times, buffered_times;
        for (int r = 0; r < runs; ++r) {
            walked_times.push_back(answer_all(*index, batches, walked, threads, false));
            buffered_times.push_back(answer_all(*index, batches, buffered, threads, true));
        }
        std::uint64_t differ = 0;
        for (std::size_t i = 0; i < walked.size(); ++i) {
            differ += walked[i].blocked != buffered[i].blocked ||
                      std::memcmp(&walked[i].transmission, &buffered[i].transmission, sizeof(Vec3)) != 0;
        }
        const double w = median(walked_times), bf = median(buffered_times);
        std::printf("{\"cells_asked\": %d, \"cells\": %d, \"rays\": %zu, \"build_s\": %.4f, \"bytes_per_item\": %.1f, "
                    "\"listed_per_item\": %.2f, \"candidates_per_ray\": %.2f, \"nearer_per_ray\": %.2f, \"handed_back\": %.5f, \"packets_s\": %.5f, "
                    "\"buffer_s\": %.5f, \"ns_per_ray_packets\": %.1f, \"ns_per_ray_buffer\": %.1f, \"ratio\": %.3f, "
                    "\"differ\": %llu}\n",
                    cells, chosen, batches.rays.size(), build, double(bytes) / double(index->item_primitive.size()),
                    double(listed) / double(index->item_primitive.size()), double(tested) / n, double(nearer) / n, double(handed_back) / n, w, bf,
                    w / n * 1e9 * threads, bf / n * 1e9 * threads, w / bf, static_cast<unsigned long long>(differ));
        std::fflush(stdout);
        if (differ != 0) status = 2;
    }
    return status;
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
