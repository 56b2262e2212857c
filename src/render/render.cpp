#include "render/render.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "geometry/diagnostics.h"
#include "geometry/ray.h"
#include "accel/fast_octree.h"
#include "render/deep_stack.h"
#include "render/trace.h"
#include "scene/scene.h"

namespace {
constexpr double degrees_to_radians = 0.017453292519943295;

struct PixelLoop {
    PixelLoop(const Scene &scene_, const RenderOptions &options_, Image &image_)
        : scene(scene_), options(options_), image(image_),
          fast(options_.literal ? nullptr : usable_fast_index(scene_)) {}

    const Scene &scene;
    const RenderOptions &options;
    Image &image;
    const FastIndex *fast;  // chosen once per render: the fast walks, or none for the plain ones
    Vec3 dx;
    std::vector<Vec3> row_starts;              // start + dy + dy + ..., added up row by row
    std::vector<std::uint32_t> zero_directions;  // zero-direction warnings owed, per row
    DeepStacks stacks;
    std::atomic<int> next_row{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable row_finished;
    int rows_done = 0;         // guarded by mutex
    std::uint64_t rays = 0;    // guarded by mutex
    int threads_running = 0;   // guarded by mutex

    void trace_rows() {
        TraceContext context{scene, options.literal, 0, &stacks};
        context.fast = fast;
        Ray ray;  // one primary ray record reused for every pixel of this thread
        ray.origin = scene.eye;
        ray.depth = 0;
        const int width = image.width;
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) break;
            const int y = next_row.fetch_add(1, std::memory_order_relaxed);
            if (y >= image.height) break;
            Vec3 q = row_starts[static_cast<std::size_t>(y)];
            std::uint32_t zeros = 0;
            for (int x = 0; x < width; ++x) {
                Vec3 direction = q;  // q keeps its length for the next addition
                if (!scale_to_unit(direction)) ++zeros;
                ray.direction = direction;
                set_pixel(image, x, y, trace(context, ray));
                q = q + dx;
            }
            zero_directions[static_cast<std::size_t>(y)] = zeros;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                ++rows_done;
                rays += context.rays;
            }
            context.rays = 0;
            row_finished.notify_all();
        }
    }

    void run() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++threads_running;
        }
        try {
            trace_rows();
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

Image render(const Scene &scene, const RenderOptions &options) {
    Image image = make_image(scene.width, scene.height);
    const double w = scene.width;
    const double h = scene.height;
    const double t = std::tan(scene.field_of_view * degrees_to_radians * 0.5);
    const Vec3 left = scene.right * (-t);
    const Vec3 up = scene.up * ((t * h) / w);
    const Vec3 corner = (left + up) + scene.forward;  // top-left of the plane at distance 1
    const double step = (t + t) / w;                  // square pixels
    const Vec3 dy = scene.up * (-step);

    PixelLoop loop(scene, options, image);
    loop.dx = scene.right * step;  // one pixel to the right
    const Vec3 start = corner + (loop.dx + dy) * 0.5;  // centre of the top-left pixel
    // Rows without pixels need no starts: an image 0 pixels wide has only its header, however
    // many rows it counts.
    if (image.width > 0) {
        loop.row_starts.resize(static_cast<std::size_t>(image.height));
        loop.zero_directions.assign(static_cast<std::size_t>(image.height), 0);
        Vec3 p = start;
        for (Vec3 &row_start : loop.row_starts) {
            row_start = p;
            p = p + dy;
        }
    }
    configure_deep_stacks(loop.stacks, scene);

    if (image.height > 0 && image.width > 0) {
        std::function<void()> watch;
        if (options.on_progress) watch = [&loop] { loop.watch(); };
        run_threads(
            loop.stacks, thread_count(options, image.height),
            [](void *raw, int) { static_cast<PixelLoop *>(raw)->run(); }, &loop, watch);
    }
    // The last report comes first, so that a progress line is gone before any warning.
    if (options.on_progress) options.on_progress({image.height, image.height, loop.rays});
    for (std::uint32_t zeros : loop.zero_directions) {
        for (std::uint32_t i = 0; i < zeros; ++i) warn(zero_vector_warning);
    }
    return image;
}
