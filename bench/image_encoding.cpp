// raytrace_image_encoding: what writing an image costs beside rendering it. Renders a scene at
// a given size (3840 x 2160 unless told otherwise) on every thread, then encodes that image
// with each PNG setting, as OpenEXR and as PPM, through the safe write the program uses (with
// its fsync); runs alternate render and encodings, and each figure is the median of the runs.
//
// usage: raytrace_image_encoding [--runs N] [--size W H] [--folder DIR] <scene.rt3>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "accel/ray_index.h"
#include "geometry/diagnostics.h"
#include "output/encoders.h"
#include "output/image_file.h"
#include "render/render.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"

namespace {
// The steady clock cannot jump when the system time is adjusted, so a difference of two readings
// is a true elapsed time.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its values by copy, so the sort leaves the caller's list in run order. The list must not
// be empty: with n = 0 the even branch would index before the start. An even count averages the
// middle pair, so {4, 1, 2, 3} gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// One row of the printed table. Its settings are fixed before the runs; after that, encode_once
// refreshes bytes and the run loop adds one entry to seconds per run.
struct Candidate {
    std::string name;
    ImageFormat format = ImageFormat::png;
    PngSettings png;  // for PNG candidates
    std::vector<double> seconds;
    long long bytes = 0;
};

// Matches the whole mask, so a combination of filters other than PNG_ALL_FILTERS comes out as "?".
std::string filter_name(int filters) {
    switch (filters) {
    case PNG_FILTER_NONE: return "none";
    case PNG_FILTER_SUB: return "sub";
    case PNG_FILTER_UP: return "up";
    case PNG_FILTER_PAETH: return "paeth";
    case PNG_ALL_FILTERS: return "all";
    default: return "?";
    }
}

// Leaves format at its default, png. Only Z_RLE shows in the name: level 1 with PNG_FILTER_SUB and
// Z_RLE reads "png level 1, filter sub, rle".
Candidate png_candidate(int level, int filters, int strategy) {
    Candidate candidate;
    candidate.png.compression_level = level;
    candidate.png.filters = filters;
    candidate.png.strategy = strategy;
    candidate.name = "png level " + std::to_string(level) + ", filter " + filter_name(filters) +
                     (strategy == Z_RLE ? ", rle" : "");
    return candidate;
}

// Encodes through the same steps as the program: temporary file, encoder, fsync, rename.
double encode_once(const Image &image, Candidate &candidate, const std::string &name) {
    // The clock starts before the file is opened and stops after the commit, so the figure covers
    // file handling as well as compression.
    const auto start = std::chrono::steady_clock::now();
    OutputFile file;
    open_output(file, name);
    bool encoded = false;
    switch (candidate.format) {
    case ImageFormat::png: encoded = encode_png(image, file.stream, candidate.png); break;
    case ImageFormat::exr: encoded = encode_exr(image, file.stream); break;
    case ImageFormat::ppm: encoded = encode_ppm(image, file.stream); break;
    }
    // Checked before the commit, so an incomplete encoding is not renamed to the final name.
    if (!encoded) fail("Couldn't write %s.\n", name.c_str());
    commit_output(file);
    const double seconds = seconds_since(start);
    // Measured off the clock, and only after the commit has put the file under its final name. If
    // stat fails, bytes keeps its earlier value.
    struct stat status {};
    if (stat(name.c_str(), &status) == 0) candidate.bytes = static_cast<long long>(status.st_size);
    return seconds;
}

int bench(int argc, char **argv) {
    int runs = 3;
    int width = 3840;
    int height = 2160;
    std::string folder = ".";
    const char *scene_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 2 < argc) {
            width = std::atoi(argv[++i]);
            height = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
            folder = argv[++i];
        } else {
            scene_path = argv[i];
        }
    }
    // Zero runs would leave median with empty lists. Text that atoi cannot read as a number gives
    // 0, so it is turned away here too.
    if (scene_path == nullptr || runs < 1) {
        std::fputs("usage: raytrace_image_encoding [--runs N] [--size W H] [--folder DIR] <scene.rt3>\n",
                   stderr);
        return 1;
    }
    const auto scene = std::make_unique<Scene>();
    read_scene(*scene, scene_path);
    const auto index = build_index(scene->spheres, scene->cylinders, IndexChoice::fast);
    // Set after the read, so nothing the reader stores can replace the requested size. The index
    // is built from spheres and cylinders alone and does not depend on it.
    scene->width = width;
    scene->height = height;

    std::vector<Candidate> candidates;
    // Level 1 is tried with every filter choice listed; the higher levels are tried with only a
    // few.
    for (const int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_PAETH, PNG_ALL_FILTERS})
        candidates.push_back(png_candidate(1, filters, Z_DEFAULT_STRATEGY));
    candidates.push_back(png_candidate(1, PNG_FILTER_SUB, Z_RLE));
    candidates.push_back(png_candidate(1, PNG_FILTER_UP, Z_RLE));
    candidates.push_back(png_candidate(3, PNG_FILTER_SUB, Z_DEFAULT_STRATEGY));
    candidates.push_back(png_candidate(3, PNG_FILTER_UP, Z_DEFAULT_STRATEGY));
    candidates.push_back(png_candidate(6, PNG_FILTER_UP, Z_DEFAULT_STRATEGY));
    candidates.push_back(png_candidate(6, PNG_ALL_FILTERS, Z_DEFAULT_STRATEGY));  // libpng's own
    candidates.push_back(png_candidate(9, PNG_ALL_FILTERS, Z_DEFAULT_STRATEGY));
    Candidate exr;
    exr.name = "exr, float, zip";
    exr.format = ImageFormat::exr;
    if (exr_supported()) candidates.push_back(exr);
    Candidate ppm;
    ppm.name = "ppm";
    ppm.format = ImageFormat::ppm;
    candidates.push_back(ppm);

    std::vector<double> render_seconds;
    RenderOptions options;
    // Follows the same test that admits the EXR candidate, so linear values are requested only
    // where EXR can be written.
    options.keep_linear = exr_supported();
    // All candidates write to this one path, each replacing the last, so a single remove cleans up
    // after the runs. The format comes from the candidate, not from the extension.
    const std::string name = folder + "/encoding_bench.out";
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const Image image = render(*scene, default_camera(), *index, options);
        render_seconds.push_back(seconds_since(start));
        // Each run visits the candidates in another order, so none always follows the render.
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            // With 14 candidates, run 1 starts at index 1 and ends at (13 + 1) % 14 = 0. The
            // reference matters: the timing must land in the stored candidate, not in a copy.
            Candidate &candidate = candidates[(k + static_cast<std::size_t>(run)) % candidates.size()];
            candidate.seconds.push_back(encode_once(image, candidate, name));
        }
    }
    std::remove(name.c_str());
    const double render_median = median(render_seconds);
    std::printf("scene %s at %d x %d, %d runs, render on all threads: median %.3f s\n", scene_path,
                width, height, runs, render_median);
    std::printf("| encoding | median s | MB | share of the render |\n|---|---:|---:|---:|\n");
    for (const Candidate &candidate : candidates) {
        // MB here means a million bytes. The share compares two medians: 0.5 s of encoding beside
        // a 2 s render prints 25.0 %.
        const double seconds = median(candidate.seconds);
        std::printf("| %s | %.3f | %.2f | %.1f %% |\n", candidate.name.c_str(), seconds,
                    candidate.bytes / 1e6, 100.0 * seconds / render_median);
    }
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
