#include "driver/run.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "driver/check.h"
#include "driver/help.h"
#include "driver/options.h"
#include "driver/progress.h"
#include "driver/run_stats.h"
#include "driver/views.h"
#include "accel/ray_index.h"
#include "geometry/diagnostics.h"
#include "output/image_file.h"
#include "output/output_file.h"
#include "render/direct_illumination.h"
#include "render/image.h"
#include "render/memory_budget.h"
#include "render/render.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

#ifndef RAYTRACE_VERSION
#define RAYTRACE_VERSION "0.0.0"
#endif

namespace {
// --check: the input read as the run would read it, and every check the run makes before it
// renders, but no index, no render and no file written. A failure shows where it happened
// whatever standard error is: that is what was asked for.
int check_input(const Options &options, const ReadOptions &read_options, const ViewOutput &output) {
    const auto scene = std::make_unique<Scene>();
    try {
        read_scene(*scene, output.scene_path.c_str(), read_options);
        // With --size: the size the run renders, then what the file says.
        const std::string file_says = std::to_string(scene->width) + "x" + std::to_string(scene->height);
        if (options.size_given) {
            scene->width = options.width;
            scene->height = options.height;
        }
        std::string summary = scene_summary(*scene);
        if (options.size_given) summary.insert(summary.find('\n'), " (the file says " + file_says + ")");
        if (options.positional.size() == 3)
            summary += views_summary(plan_views(options.positional[1].c_str(), output, options.selection),
                                     options.selection);
        // The summary is all a check gives: one that standard output could not take fails it.
        if (std::fputs(summary.c_str(), stdout) < 0 || std::fflush(stdout) != 0) fail("Couldn't write -.\n");
    } catch (Failure &failure) {
        failure.message += failure.detail;
        failure.detail.clear();
        throw;
    }
    return 0;
}
}  // namespace

int run(int argc, char **argv) {
    share_heap_under_address_limit();
    const char *program = argc > 0 ? argv[0] : "raytrace";
    const Options options = parse_options(argc, argv);
    if (options.help || options.version) {
        const std::string text =
            options.help ? help_text(program) : std::string("raytrace ") + RAYTRACE_VERSION + "\n";
        // Text that standard output could not take (a full disk) is a failure, not a success.
        if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) fail("Couldn't write -.\n");
        return 0;
    }
    const std::size_t count = options.positional.size();
    if (count != 2 && count != 3) {
        std::fputs(usage_text(program).c_str(), stderr);
        return 1;
    }
    if (count == 2 && !options.view_file_option.empty())
        fail("Option %s needs a view file\n", options.view_file_option.c_str());
    const std::string &scene_path = options.positional[0];
    // The single-image run's name chooses its format unless --format does; the numbered names
    // of the multi-view run take the extension of --format's choice, or PPM.
    const ImageFormat format = options.format_given || count == 3
                                   ? options.format
                                   : format_for_name(options.positional[1]);
    const std::string &output_name = options.positional[count - 1];
    if (format == ImageFormat::exr && !exr_supported())
        fail("This build cannot write OpenEXR files: %s\n", output_name.c_str());
    // "-" puts the image (or every view's, one after another) on standard output.
    const bool to_standard_output = is_standard_output(output_name);
    if (to_standard_output && count == 3 && options.selection.skip_existing)
        fail("Option --skip-existing needs output files\n");
    // --check writes its summary there, no image.
    if (to_standard_output && !options.check && isatty(STDOUT_FILENO) == 1)
        fail("Refusing to write an image to a terminal\n");
    if (count == 2 && !to_standard_output && same_file(output_name.c_str(), scene_path.c_str()))
        fail("Output file is an input file: %s\n", output_name.c_str());
    // Standard output appended to an input file (">> scene.rt3") would bury it under images.
    if (to_standard_output && (same_file(STDOUT_FILENO, scene_path.c_str()) ||
                               (count == 3 && same_file(STDOUT_FILENO, options.positional[1].c_str()))))
        fail("Output file is an input file: %s\n", output_name.c_str());

    ReadOptions read_options;
    read_options.fast_scanning = !options.literal;
    read_options.threads = options.literal ? 1 : options.threads;  // --literal reads in one pass
    if (options.check) return check_input(options, read_options, ViewOutput{output_name, format, scene_path});

    // The one scene of the run and the one index every view is rendered with.
    RunStats stats;
    const auto scene = std::make_unique<Scene>();
    const auto read_start = std::chrono::steady_clock::now();
    read_scene(*scene, scene_path.c_str(), read_options);
    stats.read_seconds = seconds_since(read_start);
    // The file is read as written, its own resolution checked; the camera is derived from the
    // size only when each image is rendered, so this is the image of a file of that size.
    if (options.size_given) {
        scene->width = options.width;
        scene->height = options.height;
    }
    const auto index_start = std::chrono::steady_clock::now();
    const std::unique_ptr<RayIndex> index =
        build_index(scene->spheres, scene->cylinders, options.literal ? IndexChoice::literal : IndexChoice::fast);
    index->prepare_lights(light_positions(*scene));
    stats.index_seconds = seconds_since(index_start);

    RenderOptions render_options;
    render_options.threads = options.threads;
    render_options.keep_linear = format == ImageFormat::exr;
    // Only a person watching a terminal sees progress; redirected, standard error carries
    // nothing but the messages.
    ProgressLine progress{stderr, isatty(STDERR_FILENO) == 1};
    if (progress.enabled) {
        render_options.on_progress = [&progress](const RenderProgress &report) {
            show_progress(progress, report);
        };
    }
    // An interrupted render or write removes its temporary file and clears the line.
    install_interrupt_cleanup(progress.enabled ? STDERR_FILENO : -1, progress_clear_text);
    // A reader that quits (a pipe, a FIFO) makes the write fail with EPIPE, which ends the run
    // with "Couldn't write" like any other failed write, rather than killing it unannounced.
    std::signal(SIGPIPE, SIG_IGN);
    if (count == 2) {
        // Opened before the render, so a name that cannot be written fails at once.
        const auto write_start = std::chrono::steady_clock::now();
        OutputFile file;
        open_output(file, output_name);
        stats.write_seconds = seconds_since(write_start);
        start_view_progress(progress, 0, 0);
        ImageWriter writer(format, file);
        render_and_write(*scene, default_camera(), *index, render_options, writer, stats);
        stats.views = 1;
    } else {
        // The line counts the views this run renders: "view 3/8" of a shard is its third.
        const ViewOutput output{output_name, format, scene_path};
        run_views(*scene, *index, options.positional[1].c_str(), output, render_options,
                  options.selection, [&progress](int, int position, int rendered) {
                      start_view_progress(progress, position, rendered);
                  }, &stats);
    }
    // Only after a run that succeeded: a failure's message stays the last thing printed.
    if (options.stats)
        std::fputs(stats_text(stats, index->size(), index->depth(), peak_memory_kib()).c_str(), stderr);
    return 0;
}
