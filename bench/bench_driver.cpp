// raytrace_bench: reads one scene the way the program does, renders it (or every view of a view
// file) and prints the times of the two phases, the rays cast and a hash of the image bytes.
//
// usage: raytrace_bench [--literal] [--threads N] <scene.rt3> [<views.rtview>]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accel/ray_index.h"
#include "driver/views.h"
#include "geometry/diagnostics.h"
#include "render/direct_illumination.h"
#include "render/render.h"
#include "render/thread_pool.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// FNV-1a over the image bytes, folded into the running hash of the run.
std::uint64_t hash_bytes(std::uint64_t hash, const unsigned char *bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

int bench(int argc, char **argv) {
    bool literal = false;
    int threads = 0;
    std::vector<const char *> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--literal") == 0) literal = true;
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::atoi(argv[++i]);
        else files.push_back(argv[i]);
    }
    if (files.empty() || files.size() > 2) {
        std::fputs("usage: raytrace_bench [--literal] [--threads N] <scene.rt3> [<views.rtview>]\n", stderr);
        return 1;
    }
    const auto scene = std::make_unique<Scene>();
    // As the program does: numbers scanned as it scans them, only the index it renders with.
    ReadOptions read_options;
    read_options.fast_scanning = !literal;
    const auto read_start = std::chrono::steady_clock::now();
    read_options.threads = literal ? 1 : threads;
    read_scene(*scene, files[0], read_options);
    const std::unique_ptr<RayIndex> index =
        build_index(scene->spheres, scene->cylinders, literal ? IndexChoice::literal : IndexChoice::fast);
    index->prepare_lights(light_positions(*scene));
    const double read_seconds = seconds_since(read_start);

    std::vector<View> views;
    if (files.size() == 2) {
        int view_count = 0;
        read_views(files[1], views, view_count);
    } else {
        const Camera camera = default_camera();
        views.push_back({camera.eye, camera.forward, camera.up});
    }
    RenderOptions options;
    options.threads = threads;
    RenderWorkers workers;  // a view file's views share their threads, as the fly-through run's do
    if (files.size() == 2) options.workers = &workers;
    std::uint64_t rays = 0;
    options.on_progress = [&rays](const RenderProgress &progress) {
        if (progress.rows_done == progress.rows_total) rays = progress.rays;  // the final call: the total
    };
    std::uint64_t hash = 14695981039346656037ull;
    std::uint64_t total_rays = 0;
    // Only the renders are timed: each image is hashed, and freed, after its render's time is
    // taken.
    double render_seconds = 0.0;
    for (const View &view : views) {
        const auto render_start = std::chrono::steady_clock::now();
        const Image image = render(*scene, make_camera(view.eye, view.forward, view.up), *index, options);
        render_seconds += seconds_since(render_start);
        total_rays += rays;
        hash = hash_bytes(hash, image.pixels.get(), image.byte_count());
    }
    std::printf("{\"read\": %.6f, \"render\": %.6f, \"rays\": %llu, \"hash\": \"%016llx\"}\n", read_seconds,
                render_seconds, static_cast<unsigned long long>(total_rays), static_cast<unsigned long long>(hash));
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    try {
        return bench(argc, argv);
    } catch (const Failure &failure) {
        std::fputs(failure.message.c_str(), stderr);
        return 1;
    }
}
