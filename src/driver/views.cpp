/*
 * Reads a file of cameras and renders one image for each view the selection keeps. The run first
 * makes a plan: it parses the whole view file, checks the output names and settles which indices
 * to render, so bad input stops it before any rendering. It then handles the planned views one at
 * a time, opening the output, rendering and finishing the image before the next begins. Times and
 * ray counts are added to one stats object along the way.
 */
#include "driver/views.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <sys/stat.h>

#include "driver/run_stats.h"
#include "geometry/diagnostics.h"
#include "output/image_file.h"
#include "output/output_file.h"
#include "render/thread_pool.h"
#include "scene/line_detail.h"
#include "scene/line_reader.h"
#include "scene/camera.h"
#include "scene/scene.h"

namespace {
// Names are built in buffers of this size, so a name holds at most 1023 characters.
constexpr std::size_t file_name_buffer_size = 1024;

// Lets a unique_ptr close the stream on every way out, exceptions included; unique_ptr does not
// call it for a null pointer.
struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// Digits of the last index, counted with integers; one view (last index 0) has one digit.
int index_width(int view_count) {
    // 100 views end at index 99 and need 2 digits; 101 views end at 100 and need 3.
    int width = 1;
    for (int last = view_count - 1; last >= 10; last /= 10) ++width;
    return width;
}

// Sets v only when all three numbers were read, so a bad line leaves it unchanged. Text after the
// third number is ignored.
bool scan_vector(const char *line, const char *format, Vec3 &v) {
    double x, y, z;
    if (std::sscanf(line, format, &x, &y, &z) != 3) return false;
    v = {x, y, z};
    return true;
}

// Expects the count line, then five content lines per view in fixed order: VIEW, EYE, FORWARD, UP,
// ENDVIEW. The buffer and the hint belong to the caller, which still needs them to describe the
// failing line after a throw.
void read_view_lines(LineReader &lines, char *line, std::vector<View> &views, int &view_count, const char *&hint) {
    auto next_line = [&] { lines.read_content_line(line, line_buffer_size); };
    next_line();
    if (std::sscanf(line, " NUM_VIEWS: %d", &view_count) != 1) {
        int width = 0;
        int height = 0;
        // Must be set before the throw, since the caller's handler reads it.
        if (std::sscanf(line, " RESOLUTION: %d %d", &width, &height) == 2) hint = "a scene file, not a view file";
        fail("Error reading NUM_VIEWS\n");
    }
    // Done only once the count is read; a count of 0 or less then leaves the list empty and skips
    // the loop.
    views.clear();
    if (view_count > 0) {
        try {
            // Claims the room for the whole count up front, so an absurd count fails here with its
            // own message. A count beyond what a vector can hold throws length_error, one beyond
            // memory bad_alloc.
            views.reserve(static_cast<std::size_t>(view_count));
        } catch (const std::bad_alloc &) {
            fail("Can't allocate views\n");
        } catch (const std::length_error &) {
            fail("Can't allocate views\n");
        }
    }
    for (int i = 0; i < view_count; ++i) {
        View view;
        next_line();
        if (std::strstr(line, "VIEW") == nullptr) fail("View #%d: Can't read VIEW\n", i);
        next_line();
        if (!scan_vector(line, " EYE: %lf %lf %lf", view.eye)) fail("View #%d: Can't read EYE\n", i);
        next_line();
        if (!scan_vector(line, " FORWARD: %lf %lf %lf", view.forward))
            fail("View #%d: Can't read FORWARD\n", i);
        next_line();
        if (!scan_vector(line, " UP: %lf %lf %lf", view.up)) fail("View #%d: Can't read UP\n", i);
        next_line();
        if (std::strstr(line, "ENDVIEW") == nullptr) fail("View #%d: Can't read ENDVIEW\n", i);
        views.push_back(view);
    }
}
}  // namespace

void read_views(const char *file_name, std::vector<View> &views, int &view_count) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(file_name, "r"));
    if (!file) {
        // Saved at once, because later library calls, such as those that build the message, may
        // change errno.
        const int error_number = errno;
        try {
            fail("Cannot open view file: %s\n", file_name);
        } catch (Failure &failure) {
            failure.detail = open_failure_detail(file_name, error_number);
            throw;
        }
    }
    read_views(file.get(), views, view_count, file_name);
}

void read_views(std::FILE *file, std::vector<View> &views, int &view_count, const char *file_name) {
    // Zeroed so that the failure detail has a valid string even if nothing was ever read into it.
    char line[line_buffer_size] = {};
    // As in the scene file, after the end every read leaves the last line in the buffer.
    LineReader lines(file);
    // Declared outside the try, like the reader and the buffer, so the handler can still use them.
    const char *hint = nullptr;  // what the failing line looks like instead
    try {
        read_view_lines(lines, line, views, view_count, hint);
    } catch (Failure &failure) {
        failure.detail = line_detail(file_name, fileno(file), lines.place(), line, hint);
        throw;
    }
}


void render_and_write(const Scene &scene, const Camera &camera, const RayIndex &index, const RenderOptions &options,
                      ImageWriter &writer, RunStats &stats) {
    // A copy, because the callback set below refers to this call's writer and stats and must not
    // stay in the caller's options.
    RenderOptions writing = options;
    if (writer.takes_rows()) {
        writing.on_rows = [&writer, &stats](const Image &image, int rows) {
            const auto start = std::chrono::steady_clock::now();
            writer.write_rows(image, rows);
            stats.write_seconds += seconds_since(start);
        };
    }
    const auto render_start = std::chrono::steady_clock::now();
    const Image image = render(scene, camera, index, writing, &stats.rays);
    stats.render_seconds += seconds_since(render_start);
    const auto write_start = std::chrono::steady_clock::now();
    // Runs only after the render has returned, whether or not rows went out earlier; a writer that
    // takes no rows gets the whole image here.
    writer.finish(image);
    stats.write_seconds += seconds_since(write_start);
}

std::string view_file_name(const std::string &base_name, int index, int view_count,
                           const char *extension) {
    char number[16];
    // The width is passed as an argument: index 7 of 120 views gives "007", so a base name "out"
    // becomes "out.007.ppm". Ten digits of the largest index fit the buffer.
    std::snprintf(number, sizeof number, "%0*d", index_width(view_count), index);
    return base_name + "." + number + extension;
}

std::string view_output_name(const ViewOutput &output, int index, int view_count) {
    // The base name "-": every image goes to standard output, one after another, unnumbered.
    if (is_standard_output(output.base_name)) return output.base_name;
    return view_file_name(output.base_name, index, view_count, format_extension(output.format));
}

ViewPlan plan_views(const char *views_path, const ViewOutput &output, const ViewSelection &selection) {
    const std::string &base_name = output.base_name;
    const bool to_standard_output = is_standard_output(base_name);
    ViewPlan plan;
    read_views(views_path, plan.views, plan.view_count);
    // Without views there are no names to check and nothing to select.
    if (plan.view_count < 1) return plan;
    // Every name of the run has the same length, so one test covers them all, before any render.
    if (view_output_name(output, 0, plan.view_count).size() > file_name_buffer_size - 1)
        fail("Output file name too long: %s\n", base_name.c_str());
    plan.selected = selected_views(selection, plan.view_count);
    // Covers every selected view, including those that skip_existing leaves out later, so a clash
    // with an input file is reported either way.
    for (const int i : plan.selected) {
        const std::string name = view_output_name(output, i, plan.view_count);
        if (!to_standard_output &&
            (same_file(name.c_str(), output.scene_path.c_str()) || same_file(name.c_str(), views_path)))
            fail("Output file is an input file: %s\n", name.c_str());
    }
    if (!selection.skip_existing || to_standard_output) {
        plan.to_render = plan.selected;
        return plan;
    }
    // Decided once, before the first render, so the progress line counts what this run
    // renders. Shards never share a view, so no other task writes one of these meanwhile.
    for (const int i : plan.selected) {
        struct stat status;
        // Any failure of stat counts as "no such file" and puts the view on the list.
        if (stat(view_output_name(output, i, plan.view_count).c_str(), &status) != 0) plan.to_render.push_back(i);
    }
    return plan;
}

void run_views(const Scene &scene, const RayIndex &index, const char *views_path, const ViewOutput &output,
               const RenderOptions &options, const ViewSelection &selection,
               const std::function<void(int index, int position, int count)> &view_started,
               RunStats *stats) {
    RunStats unused;
    // Gives the code below one object to add to, so it needs no null tests.
    RunStats &cost = stats != nullptr ? *stats : unused;
    const auto read_start = std::chrono::steady_clock::now();
    const ViewPlan plan = plan_views(views_path, output, selection);
    cost.read_seconds += seconds_since(read_start);
    const int count = static_cast<int>(plan.to_render.size());
    // One set of rendering threads for every view, waiting between them.
    RenderWorkers workers;
    // Copied so that the workers pointer can be set without touching the caller's options. It
    // points to a local, which outlives every render of the loop.
    RenderOptions view_options = options;
    // A set of workers supplied by the caller takes precedence over the local one.
    if (view_options.workers == nullptr) view_options.workers = &workers;
    for (int position = 0; position < count; ++position) {
        // The position counts the views being rendered, the index names one in the file: if views
        // 3 and 7 are to be rendered, position 1 is index 7.
        const int i = plan.to_render[static_cast<std::size_t>(position)];
        const View &view = plan.views[static_cast<std::size_t>(i)];
        const Camera camera = make_camera(view.eye, view.forward, view.up);
        // Opened before the render, so a name that cannot be written fails at once.
        const auto write_start = std::chrono::steady_clock::now();
        // A new file object for each view, declared before the writer that uses it, so the writer
        // is destroyed first.
        OutputFile file;
        open_output(file, view_output_name(output, i, plan.view_count));
        cost.write_seconds += seconds_since(write_start);
        if (view_started) view_started(i, position, count);
        ImageWriter writer(output.format, file);
        render_and_write(scene, camera, index, view_options, writer, cost);
        // Reached only when the image is finished; a throw leaves the failed view uncounted.
        ++cost.views;
    }
}
