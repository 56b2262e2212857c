#include "render/render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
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
    int tiles_per_band = 1;  // tile columns across the image
    int threads = 1;
    DeepStacks stacks;
    bool tile_lights = false;        // tiles trace their rays level by level (see render)
    // A thread's lighting record and record of a tile's levels, which it writes at every tile,
    // on cache lines of their own.
    struct alignas(64) ThreadRecords {
        LitTile lit;
        TileLevels levels;
    };
    std::vector<ThreadRecords> records;  // one per thread, indexed by its worker number
    std::size_t lights = 0;  // entries of each lighting record
    int kept_bounces = 0;    // the depth of the deepest level kept in a tile's levels
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable row_finished;
    // Rows are handed out in order, in bands, each row with the start point the serial walk
    // reaches there (start + dy + dy + ..., one addition per row), so nothing per row is kept
    // however tall the image is. A band goes out whole, or, near the end of the image, in
    // pieces of whole tile columns, left to right, so that the threads finish close together
    // while every tile keeps the band's rows.
    int next_row = 0;          // guarded by mutex
    Vec3 next_row_start;       // guarded by mutex
    int band_y = 0;            // guarded by mutex: the band being handed out in pieces,
    int band_rows = 0;         // its rows,
    int band_tile = 0;         // the tile column its next piece starts at (0: a new band)
    Vec3 band_starts[max_band];  // and its rows' start points
    // Zero-direction warnings owed. They are all the same line, so printing their number after
    // the render gives the serial run's standard error byte for byte.
    std::uint64_t zero_directions = 0;  // guarded by mutex
    std::uint64_t pixels_done = 0;  // guarded by mutex
    int rows_done = 0;         // guarded by mutex: whole rows' worth of the pixels done
    // Bands finish in any order: the pixels each band has left to trace (bands of band rows
    // from the top), the rows from the top whose bands have all finished, and those handed on
    // to options.on_rows. The thread that finds final rows not yet handed on, when no other is
    // handing any on, hands them on itself between its pieces: the writing of an image's file
    // takes turns with its render on the same threads, never one thread more than the render's.
    std::vector<std::uint64_t> band_pixels_left;  // guarded by mutex; only with options.on_rows
    int rows_final = 0;                           // guarded by mutex
    int rows_handed_on = 0;                       // guarded by mutex
    bool handing_on = false;                      // guarded by mutex: a thread is in on_rows
    std::exception_ptr hand_on_failed;            // guarded by mutex: what on_rows threw
    std::uint64_t rays = 0;    // guarded by mutex
    RayCounts kinds;           // guarded by mutex; primary left to the end (all rays less the rest)
    int threads_running = 0;   // guarded by mutex

    // Pixels a piece covers: rows from y, columns x0 to x1, and the rows' start points (at the
    // left edge of the image).
    struct Piece {
        int y = 0;
        int rows = 0;
        int x0 = 0;
        int x1 = 0;
        Vec3 starts[max_band];
    };

    // The next piece to trace; false when every pixel is taken. Once what is left would keep
    // each thread busy for less than pieces_per_thread whole bands, a piece is that share of
    // what is left, in tile columns, at least one tile and at most the rest of its band.
    static constexpr int pieces_per_thread = 2;
    bool take_piece(Piece &piece) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (band_tile == 0) {
            if (next_row >= image.height) return false;
            band_y = next_row;
            band_rows = std::min(band, image.height - next_row);
            for (int r = 0; r < band_rows; ++r) {
                band_starts[r] = next_row_start;
                next_row_start = next_row_start + dy;
            }
            next_row += band_rows;
        }
        const int tiles_here = tiles_per_band - band_tile;
        const long bands_after = (image.height - next_row + band - 1) / band;
        const long tiles_left = bands_after * tiles_per_band + tiles_here;
        const long share = (tiles_left + pieces_per_thread * threads - 1) / (pieces_per_thread * threads);
        const int tiles = static_cast<int>(std::min<long>(tiles_here, share));
        piece.y = band_y;
        piece.rows = band_rows;
        piece.x0 = band_tile * tile_width;
        piece.x1 = std::min(image.width, (band_tile + tiles) * tile_width);
        for (int r = 0; r < band_rows; ++r) piece.starts[r] = band_starts[r];
        band_tile += tiles;
        if (band_tile == tiles_per_band) band_tile = 0;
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
        ThreadRecords *const own = tile_lights ? &records[static_cast<std::size_t>(worker)] : nullptr;
        LitTile *const lit = own != nullptr ? &own->lit : nullptr;
        TileLevels *const levels = own != nullptr ? &own->levels : nullptr;
        if (own != nullptr) {
            // Filled here, in memory reserved before the threads started: the pages are
            // touched on all threads at once, and nothing is allocated.
            lit->lights.resize(lights);
            make_tile_levels(*levels, tile_level_rays, kept_bounces);
        }
        Ray own_tile[tile_rays];  // the primary rays of one tile, row by row, when not traced by levels
        Ray *const tile = levels != nullptr ? levels->levels[0].rays.data() : own_tile;
        Piece piece;
        Vec3 *const q = piece.starts;
        while (!stop.load(std::memory_order_relaxed) && take_piece(piece)) {
            const int y = piece.y;
            const int rows = piece.rows;
            // Each row's point at the piece's first column, as the serial walk reaches it.
            for (int r = 0; r < rows; ++r) {
                Vec3 &point = q[r];
                for (int x = 0; x < piece.x0; ++x) point = point + dx;
            }
            std::uint64_t zeros = 0;
            for (int x0 = piece.x0; x0 < piece.x1; x0 += tile_width) {
                const int x1 = std::min(piece.x1, x0 + tile_width);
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
                pixels_done += static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(piece.x1 - piece.x0);
                rows_done = static_cast<int>(pixels_done / static_cast<std::uint64_t>(image.width));
                if (!band_pixels_left.empty()) {
                    band_pixels_left[static_cast<std::size_t>(y / band)] -=
                        static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(piece.x1 - piece.x0);
                    while (rows_final < image.height && band_pixels_left[static_cast<std::size_t>(rows_final / band)] == 0)
                        rows_final = std::min(image.height, rows_final + band);
                }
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
            if (!band_pixels_left.empty()) hand_on_rows();
        }
    }

    // Hands on the rows that are final until none is left, unless another thread does.
    void hand_on_rows() {
        std::unique_lock<std::mutex> lock(mutex);
        if (handing_on) return;
        handing_on = true;
        while (rows_final > rows_handed_on && !stop.load(std::memory_order_relaxed)) {
            const int rows = rows_final;
            lock.unlock();
            try {
                options.on_rows(image, rows);
            } catch (...) {
                lock.lock();
                hand_on_failed = std::current_exception();
                stop = true;  // the rows left are not wanted: the render fails
                break;
            }
            lock.lock();
            rows_handed_on = rows;
        }
        handing_on = false;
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

// The primary rays of the whole image whose directions are zero, the points walked as the pixel
// loop walks them (one addition of dy per row, of dx per pixel).
std::uint64_t zero_directions_of_image(Vec3 row_start, const Vec3 &dx, const Vec3 &dy, int width, int height) {
    std::uint64_t zeros = 0;
    for (int y = 0; y < height; ++y) {
        Vec3 point = row_start;
        for (int x = 0; x < width; ++x) {
            Vec3 direction = point;
            if (!scale_to_unit(direction)) ++zeros;
            point = point + dx;
        }
        row_start = row_start + dy;
    }
    return zeros;
}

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
    const Vec3 first_row_start = corner + (loop.dx + dy) * 0.5;  // centre of the top-left pixel
    loop.next_row_start = first_row_start;
    configure_deep_stacks(loop.stacks, index.depth());
    // Bands of max_band rows wherever the image has that many. The threads finish together
    // whatever the image's height, as the last bands go out in pieces of tile columns, and
    // tiles of a whole band trace their deeper rays level by level: shorter bands made the
    // 480 x 270 fly-through 1.14 times slower on 15 threads and a 1920 x 64 crowd 1.37 times.
    const int threads = thread_count(options, image.height);
    for (int band = PixelLoop::max_band; band > 1 && loop.band == 1; band /= 2) {
        if (image.height >= band) loop.band = band;
    }
    loop.threads = threads;
    loop.tiles_per_band = (image.width + PixelLoop::tile_width - 1) / PixelLoop::tile_width;
    // Each thread's lighting record and record of a tile's levels get their memory here: a
    // thread whose first allocation is its own would set up an allocator arena of its own,
    // mapping and unmapping memory while the others render. Tiles trace their rays level by
    // level, lighting each level's points together, only where the index answers shadow rays
    // faster that way; elsewhere each pixel is traced alone, recursively.
    loop.tile_lights =
        !scene.lights.empty() && scene.lights.size() <= LitTile::max_lights && index.shadow_lights_together();
    if (loop.tile_lights) {
        // Tiles of fewer rows than a whole band (images shorter than one) trace their deeper
        // rays recursively, keeping no level below the first: their levels are too small to gain
        // from being asked together (the 480 x 270 flythrough scene on 15 threads, in tiles of
        // 8 x 4: 0.99 of the recursive pixel loop's speed by levels, 1.02 with only its first
        // level kept).
        loop.kept_bounces = loop.band == PixelLoop::max_band ? scene.max_bounces : 0;
        loop.lights = scene.lights.size();
        // Only reserved here, each thread's in turn, so that one thread's memory follows the
        // last: each thread fills its own as it starts (as sized by the first's, made here).
        loop.records.resize(static_cast<std::size_t>(threads));
        loop.records[0].lit.lights.reserve(loop.lights);
        TileLevels &model = loop.records[0].levels;
        make_tile_levels(model, PixelLoop::tile_level_rays, loop.kept_bounces);
        for (PixelLoop::ThreadRecords &own : loop.records) {
            own.lit.lights.reserve(loop.lights);
            for (int k = 0; k <= TileLevels::deepest; ++k) {
                const TileLevels::Level &sized = model.levels[k];
                TileLevels::Level &level = own.levels.levels[k];
                level.rays.reserve(sized.rays.capacity());
                level.points.reserve(sized.points.capacity());
                level.colours.reserve(sized.colours.capacity());
                level.mirror.reserve(sized.mirror.capacity());
                level.transmitted.reserve(sized.transmitted.capacity());
            }
        }
    }

    if (image.height > 0 && image.width > 0) {
        if (options.on_rows) {
            const int bands = (image.height + loop.band - 1) / loop.band;
            loop.band_pixels_left.resize(static_cast<std::size_t>(bands));
            for (int k = 0; k < bands; ++k) {
                const int rows = std::min(loop.band, image.height - k * loop.band);
                loop.band_pixels_left[static_cast<std::size_t>(k)] =
                    static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(image.width);
            }
        }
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
            [](void *raw, int worker) { static_cast<PixelLoop *>(raw)->run(worker); }, &loop, watch, options.workers);
        // Rows that could not be written stopped the render early, but what it prints is what
        // the whole render prints before its image is written: a warning for every pixel's zero
        // direction, then the write's failure.
        if (loop.hand_on_failed)
            loop.zero_directions = zero_directions_of_image(first_row_start, loop.dx, dy, image.width, image.height);
    }
    // The last report comes first, so that a progress line is gone before any warning.
    if (options.on_progress) options.on_progress({image.height, image.height, loop.rays});
    for (std::uint64_t i = 0; i < loop.zero_directions; ++i) warn(zero_vector_warning);
    if (loop.hand_on_failed) std::rethrow_exception(loop.hand_on_failed);
    if (counts != nullptr) {
        RayCounts image_counts = loop.kinds;
        image_counts.primary = loop.rays - ((loop.kinds.reflected + loop.kinds.refracted) + loop.kinds.shadow);
        *counts += image_counts;
    }
    return image;
}
