// Output files end to end: the format each name and --format give, the input-overwrite guard,
// and the names that are written in place rather than replaced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/program.h"
#include "cli/scenes.h"
#include "output/image_format.h"
#include "support/decoded_image.h"

using test_support::files_in;
using test_support::read_file;
using test_support::run_program;
using test_support::TempDir;
using test_support::write_file;

namespace {
const std::string small_scene = test_support::lit_sphere_scene(7, 5);
const std::string ppm_header = "P6\n7 5\n255\n";
const char *const two_views = "NUM_VIEWS: 2\nVIEW\nEYE: 0 0 0\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n"
                              "VIEW\nEYE: 0 0 1\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n";

// The format a file holds, by its signature.
std::string format_of(const std::string &path) {
    const std::string head = read_file(path).substr(0, 8);
    if (head.rfind("P6\n", 0) == 0) return "ppm";
    if (head == "\x89PNG\r\n\x1a\n") return "png";
    if (head.rfind("\x76\x2f\x31\x01", 0) == 0) return "exr";
    return "unknown: " + head;
}
}  // namespace

// Each run writes the format its name or --format asks for under the name as given, and the
// PNG's pixels are the PPM's bytes.
TEST(OutputFormat, NameOrOptionChoosesTheFormat) {
    const TempDir dir;
    write_file(dir / "scene.rt3", small_scene);
    write_file(dir / "views.rtview", two_views);
    ASSERT_EQ(run_program({"scene.rt3", "reference.ppm"}, dir.path()).status, 0);
    const std::string reference = read_file(dir / "reference.ppm");
    ASSERT_EQ(reference.substr(0, ppm_header.size()), ppm_header);
    const std::string pixels = reference.substr(ppm_header.size());

    struct Row {
        std::vector<std::string> options;
        std::string name;                 // single image; a base name when views are given
        std::vector<std::string> written; // names the run writes
        std::string format;
    };
    const Row rows[] = {
        {{}, "out.png", {"out.png"}, "png"},
        {{}, "OUT.PNG", {"OUT.PNG"}, "png"},
        {{}, "out.Png", {"out.Png"}, "png"},
        {{}, "out.exr", {"out.exr"}, "exr"},
        {{}, "out.EXR", {"out.EXR"}, "exr"},
        {{}, "out.ppm", {"out.ppm"}, "ppm"},
        {{}, "out", {"out"}, "ppm"},
        {{}, "out.png.jpg", {"out.png.jpg"}, "ppm"},
        {{}, "png", {"png"}, "ppm"},
        {{"--format", "png"}, "out.ppm", {"out.ppm"}, "png"},
        {{"--format=ppm"}, "out.png", {"out.png"}, "ppm"},
        {{"--format=exr"}, "out.png", {"out.png"}, "exr"},
        {{"--format", "png"}, "noext", {"noext"}, "png"},
        {{"views.rtview"}, "walk", {"walk.0.ppm", "walk.1.ppm"}, "ppm"},
        {{"--format=png", "views.rtview"}, "walk", {"walk.0.png", "walk.1.png"}, "png"},
        {{"--format", "exr", "views.rtview"}, "walk", {"walk.0.exr", "walk.1.exr"}, "exr"},
        {{"--format=ppm", "views.rtview"}, "walk.png", {"walk.png.0.ppm", "walk.png.1.ppm"}, "ppm"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> arguments = row.options;
        const bool views = !arguments.empty() && arguments.back() == "views.rtview";
        if (views) arguments.pop_back();
        arguments.push_back("scene.rt3");
        if (views) arguments.push_back("views.rtview");
        arguments.push_back(row.name);
        std::string trace;
        for (const std::string &word : arguments) trace += word + " ";
        SCOPED_TRACE(trace);
        const test_support::ProgramResult result = run_program(arguments, dir.path());
        if (row.format == "exr" && !exr_supported()) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "This build cannot write OpenEXR files: " + row.name + "\n");
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        std::set<std::string> expected{"scene.rt3", "views.rtview", "reference.ppm"};
        expected.insert(row.written.begin(), row.written.end());
        EXPECT_EQ(files_in(dir.path()), expected);
        for (const std::string &name : row.written) {
            EXPECT_EQ(format_of(dir / name), row.format) << name;
            if (row.format == "png" && !views) {
                const test_support::DecodedPng png = test_support::decode_png(dir / name);
                EXPECT_TRUE(png.ok && png.rgb8);
                EXPECT_EQ(png.pixels, pixels);
            }
#ifdef RAYTRACE_HAVE_OPENEXR
            if (row.format == "exr") {
                const test_support::DecodedExr exr = test_support::decode_exr(dir / name);
                EXPECT_TRUE(exr.ok && exr.float_rgb_zip);
                EXPECT_EQ(exr.width, 7);
                EXPECT_EQ(exr.height, 5);
            }
#endif
            std::filesystem::remove(dir / name);
        }
    }
}

TEST(OutputFormat, BadFormatValues) {
    const TempDir dir;
    write_file(dir / "scene.rt3", small_scene);
    struct Row {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Row rows[] = {
        {{"--format=gif", "scene.rt3", "out.gif"}, "Invalid image format: gif\n"},
        {{"--format=PNG", "scene.rt3", "out.png"}, "Invalid image format: PNG\n"},
        {{"--format=", "scene.rt3", "out.png"}, "Invalid image format: \n"},
        {{"scene.rt3", "out.png", "--format"}, "Missing value for --format\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.err);
        const test_support::ProgramResult result = run_program(row.arguments, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"scene.rt3"});
    }
}

// Without the library the refusal comes before the scene file is even opened; with it the same
// run reaches the scene file.
TEST(OutputFormat, ExrRefusedBeforeAnythingIsReadWithoutTheLibrary) {
    const TempDir dir;
    const test_support::ProgramResult single = run_program({"missing.rt3", "out.exr"}, dir.path());
    const test_support::ProgramResult views =
        run_program({"--format=exr", "missing.rt3", "missing.rtview", "walk"}, dir.path());
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(views.status, 1);
    if (exr_supported()) {
        EXPECT_EQ(single.err, "Cannot open input file: missing.rt3\n");
        EXPECT_EQ(views.err, "Cannot open input file: missing.rt3\n");
    } else {
        EXPECT_EQ(single.err, "This build cannot write OpenEXR files: out.exr\n");
        EXPECT_EQ(views.err, "This build cannot write OpenEXR files: walk\n");
    }
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// An output name that leads to the scene or the view file, under any name, ends the run before
// the render and leaves both files as they were.
TEST(OutputFile, InputFileIsNeverReplaced) {
    const TempDir dir;
    write_file(dir / "scene.rt3", small_scene);
    write_file(dir / "walk.1.ppm", two_views);  // a view file named like the second image
    ASSERT_EQ(link((dir / "scene.rt3").c_str(), (dir / "hard.ppm").c_str()), 0);
    ASSERT_EQ(symlink("scene.rt3", (dir / "soft.ppm").c_str()), 0);
    ASSERT_EQ(symlink("walk.1.ppm", (dir / "walk.1.png").c_str()), 0);
    ASSERT_EQ(symlink("scene.rt3", (dir / "shot.0.ppm").c_str()), 0);
    struct Row {
        std::vector<std::string> arguments;
        std::string name;
    };
    const Row rows[] = {
        {{"scene.rt3", "scene.rt3"}, "scene.rt3"},
        {{"scene.rt3", "./scene.rt3"}, "./scene.rt3"},
        {{"scene.rt3", dir / "scene.rt3"}, dir / "scene.rt3"},
        {{"scene.rt3", "hard.ppm"}, "hard.ppm"},
        {{"--format=png", "scene.rt3", "soft.ppm"}, "soft.ppm"},
        {{"scene.rt3", "walk.1.ppm", "walk"}, "walk.1.ppm"},
        {{"--format=png", "scene.rt3", "walk.1.ppm", "walk"}, "walk.1.png"},
        {{"scene.rt3", "walk.1.ppm", "shot"}, "shot.0.ppm"},
    };
    const std::set<std::string> names = files_in(dir.path());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const test_support::ProgramResult result = run_program(row.arguments, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Output file is an input file: " + row.name + "\n");
        EXPECT_EQ(read_file(dir / "scene.rt3"), small_scene);
        EXPECT_EQ(read_file(dir / "walk.1.ppm"), two_views);
        EXPECT_EQ(files_in(dir.path()), names);
    }
}

// Names whose meaning a rename would change are written in place: a device, a FIFO, a symbolic
// link (it stays one) and a file with a second hard link (both names see the new image).
TEST(OutputFile, SpecialTargetsAreWrittenInPlace) {
    const TempDir dir;
    write_file(dir / "scene.rt3", small_scene);
    ASSERT_EQ(run_program({"scene.rt3", "reference.ppm"}, dir.path()).status, 0);
    const std::string reference = read_file(dir / "reference.ppm");

    EXPECT_EQ(run_program({"scene.rt3", "/dev/null"}, dir.path()).status, 0);

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string through_fifo;
    std::thread reader([&] { through_fifo = read_file(dir / "fifo"); });
    const test_support::ProgramResult fifo = run_program({"scene.rt3", "fifo"}, dir.path());
    reader.join();
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(through_fifo, reference);

    write_file(dir / "target.ppm", "old");
    ASSERT_EQ(symlink("target.ppm", (dir / "link.ppm").c_str()), 0);
    EXPECT_EQ(run_program({"scene.rt3", "link.ppm"}, dir.path()).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ppm"));
    EXPECT_EQ(read_file(dir / "target.ppm"), reference);

    write_file(dir / "first.ppm", "old");
    ASSERT_EQ(link((dir / "first.ppm").c_str(), (dir / "second.ppm").c_str()), 0);
    EXPECT_EQ(run_program({"scene.rt3", "second.ppm"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "first.ppm"), reference);
    EXPECT_EQ(std::filesystem::hard_link_count(dir / "first.ppm"), 2u);

    EXPECT_EQ(files_in(dir.path()),
              (std::set<std::string>{"scene.rt3", "reference.ppm", "fifo", "target.ppm", "link.ppm",
                                     "first.ppm", "second.ppm"}));
}

// A scene whose image could never be allocated fails in its render: a name that cannot be
// written must fail first, whatever the form of the run.
TEST(OutputFile, UnwritableNameFailsBeforeTheRender) {
    const TempDir dir;
    write_file(dir / "huge.rt3", "RESOLUTION: 2000000000 2000000000\nFIELD_OF_VIEW: 60\n"
                                 "BACKGROUND: 0 0 0\nNUM_LIGHTS: 0\nNUM_SPHERES: 0\n");
    write_file(dir / "views.rtview", two_views);
    struct Row {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Row rows[] = {
        {{"huge.rt3", "missing/out.png"}, "Couldn't open missing/out.png for writing.\n"},
        {{"huge.rt3", "views.rtview", "missing/walk"}, "Couldn't open missing/walk.0.ppm for writing.\n"},
        {{"huge.rt3", "."}, "Couldn't open . for writing.\n"},
        {{"huge.rt3", ""}, "Couldn't open  for writing.\n"},
        // The name is fine: the render is what fails.
        {{"huge.rt3", "out.ppm"}, "Couldn't allocate image of 2000000000x2000000000 pixels.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.err);
        const test_support::ProgramResult result = run_program(row.arguments, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"huge.rt3", "views.rtview"}));
    }
}

// While it lives, this process and the programs it starts may write files of 2,000 bytes at the
// most: a write past that fails (EFBIG) rather than raising a signal.
namespace {
struct SmallFiles {
    rlimit old{};
    void (*old_handler)(int) = SIG_DFL;
    bool set = false;
    SmallFiles() {
        getrlimit(RLIMIT_FSIZE, &old);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 2000;
        set = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~SmallFiles() {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
};
}  // namespace

// A file that outgrows what the process may write while its rows go out during the render: the
// run ends with the write's message and leaves no file, in every format.
TEST(OutputFile, WriteThatFailsWhileTheImageRendersLeavesNoFile) {
    const TempDir dir;
    write_file(dir / "scene.rt3", test_support::lit_sphere_scene(300, 200));
    std::vector<std::string> extensions{".ppm", ".png"};
    if (exr_supported()) extensions.push_back(".exr");
    for (const std::string &extension : extensions) {
        SCOPED_TRACE(extension);
        const std::string name = "out" + extension;
        test_support::ProgramResult result;
        {
            const SmallFiles limit;
            ASSERT_TRUE(limit.set);
            result = run_program({"scene.rt3", name}, dir.path());
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Couldn't write " + name + ".\n");
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"scene.rt3"});
    }
}

// A write that fails while its image renders leaves standard error as a write after the whole
// render would: first every warning of the image's render (here a view whose forward is zero:
// the camera's three, then one for each pixel's zero direction), then the write's message.
TEST(OutputFile, WriteThatFailsWhileTheImageRendersKeepsTheRendersWarnings) {
    const TempDir dir;
    // Larger than any output buffer, so rows reach the file, and fail, while the image renders.
    constexpr int width = 400;
    constexpr int height = 300;
    write_file(dir / "scene.rt3", test_support::lit_sphere_scene(width, height));
    write_file(dir / "views.rtview", "NUM_VIEWS: 1\nVIEW\nEYE: 0 0 0\nFORWARD: 0 0 0\nUP: 0 1 0\nENDVIEW\n");
    std::string want;
    for (int k = 0; k < 3 + width * height; ++k) want += "Warning: Cannot normalize 0 vector!\n";
    want += "Couldn't write walk.0.ppm.\n";
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        test_support::ProgramSetup setup;
        setup.standard_error = pipe_ends[1];  // a pipe: the file size limit holds for files only
        std::string err;
        test_support::ProgramResult result;
        {
            const SmallFiles limit;
            ASSERT_TRUE(limit.set);
            result = run_program({"--threads", threads, "scene.rt3", "views.rtview", "walk"}, dir.path(), setup, [&] {
                close(pipe_ends[1]);
                test_support::read_into(pipe_ends[0], err);
            });
        }
        close(pipe_ends[0]);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(err == want) << err.size() << " bytes, not " << want.size() << "; ends "
                                 << err.substr(err.size() > 200 ? err.size() - 200 : 0);
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"scene.rt3", "views.rtview"}));
    }
}
