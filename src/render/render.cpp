#include "render/render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "geometry/diagnostics.h"
#include "geometry/ray.h"
#include "accel/ray_index.h"
#include "render/deep_stack.h"
#include "render/direct_illumination.h"
#include "render/thread_pool.h"
#include "render/tile_levels.h"
#include "render/trace.h"
#include "scene/camera.h"
#include "scene/scene.h"

namespace {
constexpr double degrees_to_radians = 0.017453292519943295;

struct PixelLoop {
    PixelLoop(const Scene &scene_, const Camera &camera_, const RayIndex &index_, const RenderOptions &options_,
              Image &image_)
        : scene(scene_), camera(camera_), index(index_), options(options_), image(image_) {}

    const Scene &scene;
    const Camera &camera;
    const RayIndex &index;
    const RenderOptions &options;
    Image &image;
    Vec3 dx;
    Vec3 dy;
    static constexpr int max_band = 8;
    static constexpr int tile_width = 8;
    int band = 1;  // rows handed out at a time, at most max_band
    int single_rows_from = 0;  // rows left from which a whole band is handed out
    DeepStacks stacks;
    bool tile_lights = false;        // tiles trace their rays level by level (see render)
    std::vector<LitTile> lit_tiles;  // one per thread, indexed by its worker number
    std::vector<TileLevels> tile_levels;  // likewise, when tiles are traced level by level
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable row_finished;
    // Rows are handed out in order, in bands, each row with the start point the serial walk
    // reaches there (start + dy + dy + ..., one addition per row), so nothing per row is kept
    // however tall the image is.
    int next_row = 0;          // guarded by mutex
    Vec3 next_row_start;       // guarded by mutex
    // Zero-direction warnings owed. They are all the same line, so printing their number after
    // the render gives the serial run's standard error byte for byte.
    std::uint64_t zero_directions = 0;  // guarded by mutex
    int rows_done = 0;         // guarded by mutex
    std::uint64_t rays = 0;    // guarded by mutex
    RayCounts kinds;           // guarded by mutex; primary left to the end (all rays less the rest)
    int threads_running = 0;   // guarded by mutex

    // The next band of rows to trace (up to `band` of them, from row y) and their start points;
    // false when every row is taken.
    bool take_band(int &y, int &rows, Vec3 *starts) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (next_row >= image.height) return false;
        y = next_row;
        // Half bands near the end, so that the threads finish close together while the tiles
        // keep several rows of rays to trace together.
        const int left = image.height - next_row;
        rows = std::min(left, left >= single_rows_from ? band : std::max(1, band / 2));
        for (int r = 0; r < rows; ++r) {
            starts[r] = next_row_start;
            next_row_start = next_row_start + dy;
        }
        next_row += rows;
        return true;
    }

    // A band is traced in tiles of tile_width pixels by its rows, so that neighbouring rays,
    // which meet much the same nodes and items, follow each other: the index answers each
    // tile's primary rays together, then each pixel is shaded in turn. Each row keeps its own
    // point q and adds dx once per pixel, left to right, as the serial walk does.
    static constexpr int tile_rays = max_band * tile_width;
    static_assert(tile_rays <= LitTile::max_points, "a tile's points fit the lighting record");
    // Rays a deeper level of a tile holds at the most: a tile's mirror and transmitted rays
    // two levels down all fit.
    static constexpr int tile_level_rays = 4 * tile_rays;

    void trace_rows(int worker) {
        TraceContext context{scene, index, 0, &stacks};
        // The tile's rays by depth and the shadow rays of each level's hits, answered together.
        LitTile *const lit = tile_lights ? &lit_tiles[static_cast<std::size_t>(worker)] : nullptr;
        TileLevels *const levels = tile_lights ? &tile_levels[static_cast<std::size_t>(worker)] : nullptr;
        Ray own_tile[tile_rays];  // the primary rays of one tile, row by row, when not traced by levels
        Ray *const tile = levels != nullptr ? levels->levels[0].rays.data() : own_tile;
        const int width = image.width;
        int y = 0;
        int rows = 0;
        Vec3 q[max_band];
        while (!stop.load(std::memory_order_relaxed) && take_band(y, rows, q)) {
            std::uint64_t zeros = 0;
            for (int x0 = 0; x0 < width; x0 += tile_width) {
                const int x1 = std::min(width, x0 + tile_width);
                int n = 0;
                for (int r = 0; r < rows; ++r) {
                    Vec3 &point = q[r];
                    for (int x = x0; x < x1; ++x) {
                        Vec3 direction = point;  // the point keeps its length for the next addition
                        if (!scale_to_unit(direction)) ++zeros;
                        Ray &ray = tile[n++];
                        ray.origin = camera.eye;
                        ray.direction = direction;
                        ray.depth = 0;
                        point = point + dx;
                    }
                }
                if (levels != nullptr) {
                    levels->levels[0].count = n;
                    trace_tile(context, *levels, *lit);
                    const Vec3 *const colours = levels->levels[0].colours.data();
                    n = 0;
                    for (int r = 0; r < rows; ++r) {
                        for (int x = x0; x < x1; ++x) set_pixel(image, x, y + r, colours[n++]);
                    }
                    continue;
                }
                index.closest_hits(tile, n);
                n = 0;
                for (int r = 0; r < rows; ++r) {
                    for (int x = x0; x < x1; ++x) {
                        set_pixel(image, x, y + r, trace_found(context, tile[n]));
                        ++n;
                    }
                }
            }
            {
                const std::lock_guard<std::mutex> lock(mutex);
                zero_directions += zeros;
                rows_done += rows;
                rays += context.rays;
                kinds.reflected += context.reflected;
                kinds.refracted += context.refracted;
                kinds.shadow += context.shadow;
            }
            context.rays = 0;
            context.reflected = 0;
            context.refracted = 0;
            context.shadow = 0;
            row_finished.notify_all();
        }
    }

    void run(int worker) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++threads_running;
        }
        try {
            trace_rows(worker);
        } catch (...) {
            stop = true;
            finish_thread();
            throw;
        }
        finish_thread();
    }

    void finish_thread() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            --threads_running;
        }
        row_finished.notify_all();
    }

    // On the calling thread: report progress until the rows are done or the threads stop.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            row_finished.wait_for(lock, std::chrono::milliseconds(200));
            const bool done = rows_done == image.height || stop || threads_running == 0;
            if (done) return;
            const RenderProgress progress{rows_done, image.height, rays};
            lock.unlock();
            options.on_progress(progress);
            lock.lock();
        }
    }
};

int thread_count(const RenderOptions &options, int rows) {
    int count = options.threads;
    if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
    if (count <= 0) count = 1;
    if (count > rows) count = rows;
    return count < 1 ? 1 : count;
}
}  // namespace

Image render(const Scene &scene, const Camera &camera, const RayIndex &index, const RenderOptions &options,
             RayCounts *counts) {
    Image image = make_image(scene.width, scene.height, options.keep_linear);
    const double w = scene.width;
    const double h = scene.height;
    const double t = std::tan(scene.field_of_view * degrees_to_radians * 0.5);
    const Vec3 left = camera.right * (-t);
    const Vec3 up = camera.up * ((t * h) / w);
    const Vec3 corner = (left + up) + camera.forward;  // top-left of the plane at distance 1
    const double step = (t + t) / w;                   // square pixels
    const Vec3 dy = camera.up * (-step);

    PixelLoop loop(scene, camera, index, options, image);
    loop.dx = camera.right * step;  // one pixel to the right
    loop.dy = dy;
    loop.next_row_start = corner + (loop.dx + dy) * 0.5;  // centre of the top-left pixel
    configure_deep_stacks(loop.stacks, index.depth());
    // Bands of rows, as tall as there are enough of them to keep every thread busy.
    const int threads = thread_count(options, image.height);
    for (int band = PixelLoop::max_band; band > 1 && loop.band == 1; band /= 2) {
        if (image.height >= threads * band * 4) loop.band = band;
    }
    loop.single_rows_from = threads * PixelLoop::max_band * 2;
    // Each thread's lighting record and record of a tile's levels, made here: a thread whose
    // first allocation is its own would set up an allocator arena of its own, mapping and
    // unmapping memory while the others render. Tiles trace their rays level by level, lighting
    // each level's points together, only where the index answers shadow rays faster that way;
    // elsewhere each pixel is traced alone, recursively.
    loop.tile_lights =
        !scene.lights.empty() && scene.lights.size() <= LitTile::max_lights && index.shadow_lights_together();
    if (loop.tile_lights) {
        loop.lit_tiles.resize(static_cast<std::size_t>(threads));
        loop.tile_levels.resize(static_cast<std::size_t>(threads));
        for (LitTile &lit : loop.lit_tiles) lit.lights.resize(scene.lights.size());
        // Tiles of fewer rows than a whole band (images too short to give every thread whole
        // bands) trace their deeper rays recursively, keeping no level below the first: their
        // levels are too small to gain from being asked together (the 480 x 270 flythrough
        // scene on 15 threads, in tiles of 8 x 4: 0.99 of the recursive pixel loop's speed by
        // levels, 1.02 with only its first level kept).
        const int kept = loop.band == PixelLoop::max_band ? scene.max_bounces : 0;
        for (TileLevels &levels : loop.tile_levels) make_tile_levels(levels, PixelLoop::tile_level_rays, kept);
    }

    if (image.height > 0 && image.width > 0) {
        std::function<void()> watch;
        if (options.on_progress) {
            watch = [&loop] {
                try {
                    loop.watch();
                } catch (...) {
                    loop.stop = true;  // the rows left are not wanted: the render fails
                    throw;
                }
            };
        }
        run_threads(
            loop.stacks, threads,
            [](void *raw, int worker) { static_cast<PixelLoop *>(raw)->run(worker); }, &loop, watch);
    }
    // The last report comes first, so that a progress line is gone before any warning.
    if (options.on_progress) options.on_progress({image.height, image.height, loop.rays});
    if (counts != nullptr) {
        RayCounts image_counts = loop.kinds;
        image_counts.primary = loop.rays - ((loop.kinds.reflected + loop.kinds.refracted) + loop.kinds.shadow);
        *counts += image_counts;
    }
    for (std::uint64_t i = 0; i < loop.zero_directions; ++i) warn(zero_vector_warning);
    return image;
}
