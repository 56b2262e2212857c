// Whether the renderer's threads lose anything to each other: reads one scene and builds its
// index once, then renders the whole image on one thread N times at once, as N threads of this
// process (sharing the scene, the index and every global) and as N forked processes (the same
// pages until one writes: a shared line that is written stops being shared), and renders it
// once with N threads, in turn with a one-thread render, for several rounds. With --own-index
// each copy (thread or process) builds and uses an index of its own, in its own memory.
//
// Prints, as JSON, the medians over the rounds of
//   one_thread_s:            the one-thread render;
//   threaded_speedup:        one-thread render / the render with N threads;
//   <copies>.speedup:        N x one-thread render / the N copies' wall time (first start to
//                            last finish: the work of N images);
//   <copies>.by_median_copy: N x one-thread render / a copy's median render time, which counts
//                            the copies that finish first out and lets the rest run on a
//                            machine they no longer share with them: above what N busy
//                            processors give;
//   <copies>.busy:           a copy's median render time / the one-thread render;
//   <copies>.busy_max:       the slowest copy's / the one-thread render;
// and whether every render gave the same bytes. Copies as threads and as processes doing the
// same work side by side tell apart what the process shares from what the machine gives.
//
// With --window S every mode renders again and again (the threaded render one image after
// another) and counts, from the progress reports after each band, the rows finished per second
// within a window of S seconds that starts once all copies are under way; the speed-ups are then
// rows per second over the one-thread render's: what N busy processors give, without the
// copies' staggered finish.
//
// With --machine S every round also runs the machine's own yardstick (scaling_work.h: each kind
// of floating-point work for about S seconds on one thread, then on N threads at once) right after
// its renders, and prints its speed-ups' medians and the medians of each round's threaded render
// speed-up over the yardstick's of the same round: how the render scales against what the machine
// gives work that shares nothing, measured minutes apart at most. --no-copies leaves the copies
// out, so that more rounds fit in the same time. `per_round` lists each round's threaded speed-up
// and the yardstick's, kind by kind. With --views the image is each camera of the view file in turn
// (a render of all of them, or in a window one after another).
//
// usage: raytrace_render_copies_probe SCENE.rt3 [--threads N] [--rounds R] [--own-index] [--window S]
//            [--machine S] [--no-copies] [--views FILE.rtview]
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "accel/ray_index.h"
#include "driver/views.h"
#include "geometry/diagnostics.h"
#include "render/render.h"
#include "render/thread_pool.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"
#include "scaling_work.h"

namespace {
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);  // one clock for every process
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::uint64_t image_hash(const Image &image) {
    std::uint64_t hash = 14695981039346656037ull;
    const unsigned char *bytes = image.pixels.get();
    for (std::size_t i = 0; i < image.byte_count(); ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

struct alignas(128) Slot {
    double start = 0;
    double end = 0;
    std::uint64_t hash = 0;
    double rows_per_second = 0;  // within the window, when renders are repeated through one
};
struct Board {
    alignas(128) std::atomic<int> ready{0};
    alignas(128) std::atomic<bool> go{false};
    double window_start = 0;  // set before go
    double window_end = 0;
    Slot slots[1024];
};

struct Setup {
    const Scene &scene;
    const std::vector<Camera> &cameras;  // the image is each in turn
    const RayIndex &index;
    bool own_index;
    double window;  // > 0: render again and again through a window of this many seconds
    RenderWorkers *kept = nullptr;  // threads kept from round to round for one image's renders
};

// Renders until the window has passed, on `threads` threads, and keeps the rows finished per
// second within it, from the progress reports (after every band) nearest to its ends.
void render_through_window(Board &board, Slot &slot, const Setup &setup, const RayIndex &index, int threads) {
    RenderOptions options;
    options.threads = threads;
    const int height = setup.scene.height;
    long images = 0;
    double first_time = 0, last_time = 0;
    long first_rows = -1, last_rows = 0;
    options.on_progress = [&](const RenderProgress &progress) {
        const double t = now();
        const long rows = images * height + progress.rows_done;
        if (t < board.window_start || t > board.window_end) return;
        if (first_rows < 0) first_time = t, first_rows = rows;
        last_time = t, last_rows = rows;
    };
    RenderWorkers workers;
    if (setup.cameras.size() > 1) options.workers = &workers;
    slot.start = now();
    Image image;
    while (now() < board.window_end) {
        image = render(setup.scene, setup.cameras[static_cast<std::size_t>(images) % setup.cameras.size()], index, options);
        ++images;
    }
    slot.end = now();
    slot.hash = image_hash(image);  // after the window: one thread hashing would leave the others idle
    slot.rows_per_second = last_time > first_time ? (last_rows - first_rows) / (last_time - first_time) : 0.0;
}

void copy(Board &board, int which, const Setup &setup, int threads) {
    std::unique_ptr<RayIndex> own;
    if (setup.own_index) own = build_index(setup.scene.spheres, setup.scene.cylinders, IndexChoice::fast);
    const RayIndex &index = own ? *own : setup.index;
    RenderOptions options;
    options.threads = threads;
    board.ready.fetch_add(1);
    while (!board.go.load(std::memory_order_acquire)) {
    }
    Slot &slot = board.slots[which];
    if (setup.window > 0) {
        render_through_window(board, slot, setup, index, threads);
        return;
    }
    RenderWorkers workers;  // the views share their threads, as the fly-through run's do
    if (setup.cameras.size() > 1) options.workers = &workers;
    if (setup.kept != nullptr && threads > 1) options.workers = setup.kept;
    slot.start = now();
    std::vector<Image> images;
    for (const Camera &camera : setup.cameras) images.push_back(render(setup.scene, camera, index, options));
    slot.end = now();
    slot.hash = 0;
    for (const Image &image : images) slot.hash = slot.hash * 31 + image_hash(image);
}

struct Outcome {
    double wall;
    double median_busy;
    double max_busy;
    double rows_per_second;  // all copies together, within the window
};

// `count` copies rendering on `threads` threads each, as threads of this process or as
// processes.
Outcome run_copies(Board &board, int count, bool processes, const Setup &setup, int threads,
                   std::vector<std::uint64_t> &hashes) {
    board.ready = 0;
    board.go = false;
    std::vector<std::thread> workers;
    std::vector<pid_t> children;
    for (int c = 0; c < count; ++c) {
        if (processes) {
            const pid_t child = fork();
            if (child < 0) fail("fork failed\n");
            if (child == 0) {
                try {
                    copy(board, c, setup, threads);
                } catch (...) {
                    _exit(1);
                }
                _exit(0);
            }
            children.push_back(child);
        } else {
            workers.emplace_back([&board, c, &setup, threads] { copy(board, c, setup, threads); });
        }
    }
    while (board.ready.load() < count) sched_yield();
    board.window_start = now() + 0.25;  // every copy is under way
    board.window_end = board.window_start + setup.window;
    board.go.store(true, std::memory_order_release);
    for (std::thread &worker : workers) worker.join();
    for (pid_t child : children) {
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("a copy failed\n");
    }
    double first = board.slots[0].start;
    double last = board.slots[0].end;
    std::vector<double> busy;
    double rows_per_second = 0;
    for (int c = 0; c < count; ++c) {
        rows_per_second += board.slots[c].rows_per_second;
        first = std::min(first, board.slots[c].start);
        last = std::max(last, board.slots[c].end);
        busy.push_back(board.slots[c].end - board.slots[c].start);
        hashes.push_back(board.slots[c].hash);
    }
    std::sort(busy.begin(), busy.end());
    return {last - first, busy[busy.size() / 2], busy.back(), rows_per_second};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

int probe(int argc, char **argv) {
    const char *file = nullptr;
    int n = static_cast<int>(std::thread::hardware_concurrency());
    int rounds = 5;
    bool own_index = false;
    double window = 0;
    double machine = 0;
    bool copies = true;
    bool kept = false;
    const char *views = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) n = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) window = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--own-index") == 0) own_index = true;
        else if (std::strcmp(argv[i], "--machine") == 0 && i + 1 < argc) machine = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--no-copies") == 0) copies = false;
        else if (std::strcmp(argv[i], "--kept") == 0) kept = true;
        else if (std::strcmp(argv[i], "--views") == 0 && i + 1 < argc) views = argv[++i];
        else if (file == nullptr) file = argv[i];
        else file = "";
    }
    if (file == nullptr || *file == '\0' || n < 1 || n > 1024 || rounds < 1 || !(window >= 0) || !(machine >= 0)) {
        std::fputs("usage: raytrace_render_copies_probe SCENE.rt3 [--threads N] [--rounds R] [--own-index] "
                   "[--window S] [--machine S] [--no-copies] [--views FILE.rtview]\n",
                   stderr);
        return 1;
    }
    const auto scene = std::make_unique<Scene>();
    read_scene(*scene, file);
    const std::unique_ptr<RayIndex> index = build_index(scene->spheres, scene->cylinders, IndexChoice::fast);
    std::vector<Camera> cameras;
    if (views != nullptr) {
        std::vector<View> read;
        int count = 0;
        read_views(views, read, count);
        for (const View &view : read) cameras.push_back(make_camera(view.eye, view.forward, view.up));
    }
    if (cameras.empty()) cameras.push_back(default_camera());
    void *shared = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) fail("mmap failed\n");
    Board &board = *new (shared) Board;
    const Setup setup{*scene, cameras, *index, own_index, window};
    RenderWorkers kept_workers;
    Setup kept_setup{*scene, cameras, *index, own_index, window, &kept_workers};
    std::vector<double> threaded_kept;
    std::vector<std::uint64_t> warm_hashes;
    if (kept) run_copies(board, 1, false, kept_setup, n, warm_hashes);  // starts the kept threads

    std::vector<std::uint64_t> hashes;
    std::vector<double> solo, threaded;
    struct Mode {
        const char *name;
        bool processes;
        std::vector<double> speedup, busy, busy_max;
    };
    Mode modes[] = {{"thread_copies", false, {}, {}, {}}, {"process_copies", true, {}, {}, {}}};
    constexpr int machine_kinds = sizeof scaling_work::kinds / sizeof scaling_work::kinds[0];
    long machine_rounds[machine_kinds] = {};
    std::vector<double> machine_speedup[machine_kinds], threaded_over[machine_kinds];
    for (int k = 0; k < machine_kinds && machine > 0; ++k)
        machine_rounds[k] = scaling_work::calibrate(scaling_work::kinds[k].work, machine);
    for (int round = 0; round < rounds; ++round) {
        const Outcome one = run_copies(board, 1, false, setup, 1, hashes);
        solo.push_back(window > 0 ? one.rows_per_second : one.wall);
        const Outcome all = run_copies(board, 1, false, setup, n, hashes);
        threaded.push_back(window > 0 ? all.rows_per_second / one.rows_per_second : one.wall / all.wall);
        if (kept) threaded_kept.push_back(one.wall / run_copies(board, 1, false, kept_setup, n, hashes).wall);
        for (int k = 0; k < machine_kinds && machine > 0; ++k) {
            const scaling_work::Kind &kind = scaling_work::kinds[k];
            const double alone = scaling_work::seconds(1, kind.work, machine_rounds[k]);
            const double together = scaling_work::seconds(n, kind.work, machine_rounds[k]);
            machine_speedup[k].push_back(n * alone / together);
            threaded_over[k].push_back(threaded.back() / machine_speedup[k].back());
        }
        for (Mode &mode : modes) {
            if (!copies) break;
            const Outcome outcome = run_copies(board, n, mode.processes, setup, 1, hashes);
            if (window > 0) {
                mode.speedup.push_back(outcome.rows_per_second / one.rows_per_second);
            } else {
                mode.speedup.push_back(n * one.wall / outcome.wall);
                mode.busy.push_back(outcome.median_busy / one.wall);
                mode.busy_max.push_back(outcome.max_busy / one.wall);
            }
        }
    }
    const bool same = std::all_of(hashes.begin(), hashes.end(), [&](std::uint64_t h) { return h == hashes[0]; });
    std::printf("{\"threads\": %d, \"own_index\": %s, ", n, own_index ? "true" : "false");
    if (window > 0) std::printf("\"window_s\": %.2f, \"one_thread_rows_per_s\": %.1f", window, median(solo));
    else std::printf("\"one_thread_s\": %.3f", median(solo));
    std::printf(", \"threaded_speedup\": %.2f", median(threaded));
    if (kept) {
        std::vector<double> ratio;
        for (std::size_t r = 0; r < threaded.size(); ++r) ratio.push_back(threaded_kept[r] / threaded[r]);
        std::printf(", \"kept_speedup\": %.2f, \"kept_over_fresh\": %.3f", median(threaded_kept), median(ratio));
    }
    if (machine > 0) {
        std::printf(", \"machine\": {");
        for (int k = 0; k < machine_kinds; ++k)
            std::printf("%s\"%s\": %.2f", k == 0 ? "" : ", ", scaling_work::kinds[k].name, median(machine_speedup[k]));
        std::printf("}, \"threaded_over_machine\": {");
        for (int k = 0; k < machine_kinds; ++k) {
            std::printf("%s\"%s\": %.3f", k == 0 ? "" : ", ", scaling_work::kinds[k].name, median(threaded_over[k]));
        }
        std::printf("}, \"rounds_at_or_above\": {");
        for (int k = 0; k < machine_kinds; ++k) {
            const auto above = std::count_if(threaded_over[k].begin(), threaded_over[k].end(), [](double r) { return r >= 1.0; });
            std::printf("%s\"%s\": \"%ld of %d\"", k == 0 ? "" : ", ", scaling_work::kinds[k].name, static_cast<long>(above), rounds);
        }
        std::printf("}, \"per_round\": [");
        for (int r = 0; r < rounds; ++r) {
            std::printf("%s[%.2f", r == 0 ? "" : ", ", threaded[static_cast<std::size_t>(r)]);
            for (int k = 0; k < machine_kinds; ++k) std::printf(", %.2f", machine_speedup[k][static_cast<std::size_t>(r)]);
            std::printf("]");
        }
        std::printf("]");
    }
    for (const Mode &mode : modes) {
        if (!copies) break;
        std::printf(", \"%s\": {\"speedup\": %.2f", mode.name, median(mode.speedup));
        if (window <= 0)
            std::printf(", \"by_median_copy\": %.2f, \"busy\": %.3f, \"busy_max\": %.3f", n / median(mode.busy),
                        median(mode.busy), median(mode.busy_max));
        std::printf("}");
    }
    std::printf(", \"same_image\": %s}\n", same ? "true" : "false");
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    try {
        return probe(argc, argv);
    } catch (const Failure &failure) {
        std::fputs(failure.message.c_str(), stderr);
        return 1;
    }
}
