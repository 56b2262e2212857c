// View, read_views and the multi-view run: one numbered image per camera of a view file.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/view_selection.h"
#include "geometry/vec3.h"
#include "output/image_format.h"
#include "render/render.h"

class ImageWriter;
struct Camera;
struct RayIndex;
struct RunStats;
struct Scene;

// Renders the image and writes it through the writer, its rows going out as they are final
// while the rest renders (where the writer takes them), and commits the file: the image is on
// disk, whole, when this returns. The render's time, which the writing of its rows overlaps,
// and the writing's own are added to stats.
void render_and_write(const Scene &scene, const Camera &camera, const RayIndex &index, const RenderOptions &options,
                      ImageWriter &writer, RunStats &stats);

struct View {
    Vec3 eye;
    Vec3 forward;  // of any length
    Vec3 up;       // need not be perpendicular to forward nor of unit length
};

// Reads and checks the whole view file. view_count is the count as written (0 or negative
// means no views). Throws a Failure with the message of the first line that is not valid, and
// in its detail where that line stands.
void read_views(const char *file_name, std::vector<View> &views, int &view_count);

// The same, from a stream that is already open (the fuzzers feed memory through it); file_name
// is what the failure's detail calls it.
void read_views(std::FILE *file, std::vector<View> &views, int &view_count, const char *file_name = "(stream)");

// The output name of view index in a run of view_count views: the base name as typed, a full
// stop, the index padded with zeros to the digit count of the last index, and the extension.
std::string view_file_name(const std::string &base_name, int index, int view_count,
                           const char *extension = ".ppm");

// Where the images of a multi-view run go.
struct ViewOutput {
    std::string base_name;
    ImageFormat format = ImageFormat::ppm;  // also gives the names their extension
    std::string scene_path;                 // no image may replace the scene file
};

// Where view index of a run of view_count views goes: its numbered file, or "-" for a base
// name "-" (standard output).
std::string view_output_name(const ViewOutput &output, int index, int view_count);

// What a multi-view run will do, decided before anything is rendered.
struct ViewPlan {
    std::vector<View> views;
    int view_count = 0;          // as written
    std::vector<int> selected;   // the indices that --views and --shard select, ascending
    std::vector<int> to_render;  // of those, the ones this run renders (--skip-existing)
};

// Reads the view file, checks the output names (not too long, none naming the scene or the
// view file) and decides which views are rendered. Throws a Failure as the run would.
ViewPlan plan_views(const char *views_path, const ViewOutput &output, const ViewSelection &selection = {});

// Reads the view file and checks that no selected view's name is the scene or the view file;
// then for each selected view in order makes its camera, opens its file, renders the scene with
// the index and writes its image before the next view is rendered. With skip_existing, a
// selected view whose file exists at the start is left out. The base name "-" writes every
// selected view's image, in order, onto standard output instead of numbered files
// (skip_existing has nothing to test there). view_started, when given, is called once a view's
// file is open, right before its render, with the view's index, its place among the views this
// run renders (from 0) and their number. stats, when given, has the time to read the view file,
// the renders' and writes' times, their rays and the number of views rendered added to it.
void run_views(const Scene &scene, const RayIndex &index, const char *views_path, const ViewOutput &output,
               const RenderOptions &options, const ViewSelection &selection = {},
               const std::function<void(int index, int position, int count)> &view_started = {},
               RunStats *stats = nullptr);
