// The multi-view run end to end: view file messages, numbered names, degenerate cameras.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/program.h"
#include "driver/views.h"

using test_support::files_in;
using test_support::read_file;
using test_support::run_program;
using test_support::TempDir;
using test_support::write_file;

namespace {
// A lit sphere at the origin, small enough to render many views quickly.
const char *const sphere_scene = R"(RESOLUTION: 6 4
FIELD_OF_VIEW: 60
BACKGROUND: 0.1 0.2 0.3
NUM_LIGHTS: 1
LIGHT
POSITION: 5 5 5
DIRECTION: -1 -1 -1
INTENSITY: 1 1 1
EXPONENT: 0
CUTOFF: 180
ENDLIGHT
NUM_SPHERES: 1
SPHERE
CENTER: 0 0 0
RADIUS: 1
DIFFUSE_COLOR: 1 0.5 0.2
DIFFUSE_COEFFICIENT: 0.8
SPECULAR_COLOR: 1 1 1
SPECULAR_COEFFICIENT: 0.3
SPECULAR_EXPONENT: 10
ENDSPHERE
)";
const char *const huge_scene = "RESOLUTION: 2000000000 2000000000\nFIELD_OF_VIEW: 60\n"
                               "BACKGROUND: 0 0 0\nNUM_LIGHTS: 0\nNUM_SPHERES: 0\n";
const std::size_t image_size = std::string("P6\n6 4\n255\n").size() + 6 * 4 * 3;
const std::string warning = "Warning: Cannot normalize 0 vector!\n";

std::string view(const std::string &eye, const std::string &forward, const std::string &up) {
    return "VIEW\nEYE: " + eye + "\nFORWARD: " + forward + "\nUP: " + up + "\nENDVIEW\n";
}

// count views on a circle of radius 5 around the sphere, all looking at it.
std::string orbit(int count) {
    std::string text = "NUM_VIEWS: " + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i) {
        const double angle = 6.283185307179586 * i / count;
        const double x = 5 * std::cos(angle);
        const double z = 5 * std::sin(angle);
        text += view(std::to_string(x) + " 1 " + std::to_string(z),
                     std::to_string(-x) + " -1 " + std::to_string(-z), "0 1 0");
    }
    return text;
}

// One run in a fresh folder holding the scene and the view file.
struct ViewRun {
    TempDir dir;
    test_support::ProgramResult result;
    explicit ViewRun(const std::string &views, const std::string &base = "walk",
                     const std::string &scene = sphere_scene, const std::string &folders = "") {
        write_file(dir / "scene.rt3", scene);
        write_file(dir / "views.rtview", views);
        if (!folders.empty()) std::filesystem::create_directories(dir / folders);
        result = run_program({"scene.rt3", "views.rtview", base}, dir.path());
    }
    // The same files, run again with options before the file names.
    test_support::ProgramResult rerun(std::vector<std::string> arguments, const std::string &base = "walk") const {
        arguments.insert(arguments.end(), {"scene.rt3", "views.rtview", base});
        return run_program(arguments, dir.path());
    }
    std::set<std::string> images() const {
        std::set<std::string> names = files_in(dir.path());
        names.erase("scene.rt3");
        names.erase("views.rtview");
        return names;
    }
};
}  // namespace

TEST(MultiViewRun, EveryViewFileMessageLeavesNoImage) {
    const std::string good = view("0 0 5", "0 0 -1", "0 1 0");
    struct Row {
        const char *name;
        std::string views;
        std::string message;
    };
    const Row rows[] = {
        {"empty file", "", "Error reading NUM_VIEWS\n"},
        {"only comments and blank lines", "# views\n\n \t\r\n", "Error reading NUM_VIEWS\n"},
        {"count without colon", "NUM_VIEWS 1\n" + good, "Error reading NUM_VIEWS\n"},
        {"header in lower case", "NUM_VIEWS: 1\nview\nEYE: 0 0 5\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n",
         "View #0: Can't read VIEW\n"},
        {"eye of two numbers", "NUM_VIEWS: 2\n" + good + view("0 0", "0 0 -1", "0 1 0"),
         "View #1: Can't read EYE\n"},
        {"forward not a number", "NUM_VIEWS: 1\n" + view("0 0 5", "0 0 ahead", "0 1 0"),
         "View #0: Can't read FORWARD\n"},
        {"up without colon", "NUM_VIEWS: 2\n" + good + "VIEW\nEYE: 1 1 1\nFORWARD: 1 0 0\nUP 0 1 0\nENDVIEW\n",
         "View #1: Can't read UP\n"},
        {"footer missing", "NUM_VIEWS: 1\nVIEW\nEYE: 0 0 5\nFORWARD: 0 0 -1\nUP: 0 1 0\nEND\n",
         "View #0: Can't read ENDVIEW\n"},
        // The last footer is then tested as view 2's header, which it passes.
        {"file ends after two of three views", "NUM_VIEWS: 3\n" + good + good, "View #2: Can't read EYE\n"},
        // The count line is then the last line, and it contains VIEW.
        {"count too large to allocate", "NUM_VIEWS: 2000000000\n",
         test_support::can_allocate(2000000000, sizeof(View)) ? "View #0: Can't read EYE\n"
                                                              : "Can't allocate views\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const ViewRun run(row.views);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, row.message);
        EXPECT_EQ(run.images(), std::set<std::string>{});
    }
    {
        SCOPED_TRACE("view file missing");
        const TempDir dir;
        write_file(dir / "scene.rt3", sphere_scene);
        const test_support::ProgramResult result =
            run_program({"scene.rt3", "missing.rtview", "walk"}, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Cannot open view file: missing.rtview\n");
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"scene.rt3"});
    }
}

TEST(MultiViewRun, NamesArePaddedToTheLastIndex) {
    struct Row {
        int count;
        std::set<std::string> names;
    };
    std::set<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.insert((i < 10 ? "walk.0" : "walk.") + std::to_string(i) + ".ppm");
    const Row rows[] = {{12, twelve}, {1, {"walk.0.ppm"}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.count);
        const ViewRun run(orbit(row.count));
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.images(), row.names);
        std::set<std::string> pictures;
        for (const std::string &name : row.names) {
            const std::string bytes = read_file(run.dir / name);
            EXPECT_EQ(bytes.size(), image_size) << name;
            pictures.insert(bytes);
        }
        EXPECT_EQ(pictures.size() > 1, row.names.size() > 1);  // the camera moves
    }
}

TEST(MultiViewRun, CountsBelowOneWriteNothing) {
    for (const char *count : {"0", "-3"}) {
        SCOPED_TRACE(count);
        const ViewRun run(std::string("NUM_VIEWS: ") + count + "\n");
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.err, "");
        EXPECT_EQ(run.images(), std::set<std::string>{});
    }
    // The scene is still read to its end before the view file is opened.
    const ViewRun run("NUM_VIEWS: 0\n", "walk", std::string(sphere_scene) + "NUM_CYLINDERS: 1\nCYLINDER\n");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, "Cylinder #0: Couldn't read AXIS.\n");
}

// Zero forward: three warnings from the frame, then every pixel's direction is zero and warns
// too. Forward along up: two warnings, and every ray goes along forward, so one colour.
TEST(MultiViewRun, DegenerateViewsWarnAndStillWriteImages) {
    const ViewRun run("NUM_VIEWS: 2\n" + view("0 0 5", "0 0 0", "0 1 0") + view("0 5 0", "0 -2 0", "0 1 0"));
    EXPECT_EQ(run.result.status, 0);
    std::string expected;
    for (int i = 0; i < 3 + 6 * 4; ++i) expected += warning;
    expected += warning + warning;
    EXPECT_EQ(run.result.err, expected);
    EXPECT_EQ(read_file(run.dir / "walk.0.ppm").size(), image_size);
    const std::string along_up = read_file(run.dir / "walk.1.ppm");
    ASSERT_EQ(along_up.size(), image_size);
    const std::string pixels = along_up.substr(image_size - 6 * 4 * 3);
    for (std::size_t i = 3; i < pixels.size(); ++i) EXPECT_EQ(pixels[i], pixels[i % 3]) << i;
}

TEST(MultiViewRun, FrameIsOrthonormalisedPerView) {
    const ViewRun run("NUM_VIEWS: 2\n" + view("5 0 0", "-5 0 0", "1 2 0") + view("5 0 0", "-1 0 0", "0 1 0"));
    EXPECT_EQ(run.result.status, 0);
    const std::string loose = read_file(run.dir / "walk.0.ppm");
    const std::string twin = read_file(run.dir / "walk.1.ppm");
    ASSERT_EQ(loose.size(), image_size);
    EXPECT_EQ(loose, twin);
    EXPECT_NE(loose.find(loose.substr(image_size - 3)), image_size - 3);  // not only background
}

TEST(MultiViewRun, UnwritableImageEndsTheRunAtThatView) {
    TempDir dir;
    write_file(dir / "scene.rt3", sphere_scene);
    write_file(dir / "views.rtview", orbit(3));
    std::filesystem::create_directory(dir / "walk.1.ppm");
    const test_support::ProgramResult result = run_program({"scene.rt3", "views.rtview", "walk"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Couldn't open walk.1.ppm for writing.\n");
    EXPECT_EQ(read_file(dir / "walk.0.ppm").size(), image_size);
    EXPECT_FALSE(test_support::exists(dir / "walk.2.ppm"));
}

// A run interrupted at any moment, between views too (while the next view's temporary file is
// being made, say), leaves no temporary file behind, and every image it wrote is whole. Views of
// one pixel, so that the run spends much of its time making, writing and renaming files; on two
// threads, kept between views; eight runs at a time, each interrupted at another moment. The
// moments are spread over the runs, not times they are held to: a run that finishes first
// simply has nothing to clean.
TEST(MultiViewRun, InterruptedAtAnyMomentLeavesNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "scene.rt3", sphere_scene);
    write_file(dir / "views.rtview", orbit(300));
    const std::size_t pixel_image_size = std::string("P6\n1 1\n255\n").size() + 3;
    constexpr int together = 8;
    for (int round = 0; round < 30; ++round) {
        TempDir outs[together];
        pid_t pids[together];
        for (int run = 0; run < together; ++run) {
            std::vector<std::string> words{RAYTRACE_EXE, "--size", "1x1",          "--threads",
                                           "2",          "scene.rt3", "views.rtview", outs[run] / "walk"};
            std::vector<char *> argv;
            for (std::string &word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            pids[run] = fork();
            if (pids[run] == 0) {
                const int null = open("/dev/null", O_WRONLY);
                if (null < 0 || dup2(null, 2) < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
                execv(argv[0], argv.data());
                _exit(127);
            }
            ASSERT_GT(pids[run], 0);
        }
        const auto started = std::chrono::steady_clock::now();
        for (int run = 0; run < together; ++run) {
            std::this_thread::sleep_until(started + std::chrono::milliseconds(2 + round + 5 * run));
            kill(pids[run], SIGINT);
            if (run % 2 == 1) kill(pids[run], SIGINT);  // twice, as a terminal and a parent passing it on send it
        }
        for (int run = 0; run < together; ++run) {
            SCOPED_TRACE("round " + std::to_string(round) + ", run " + std::to_string(run));
            int raw = 0;
            ASSERT_EQ(waitpid(pids[run], &raw, 0), pids[run]);
            EXPECT_TRUE(WIFSIGNALED(raw) ? WTERMSIG(raw) == SIGINT : WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
            for (const std::string &name : files_in(outs[run].path())) {
                EXPECT_NE(name[0], '.') << name;
                if (name[0] != '.') {
                    EXPECT_EQ(read_file(outs[run] / name).size(), pixel_image_size) << name;
                }
            }
        }
    }
}

// Names are held to 1023 characters. The test comes after the view file is read (its errors
// win) and before anything is rendered (so before the pixels are allocated).
TEST(MultiViewRun, FileNamesLongerThan1023Characters) {
    const std::string folders = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                                std::string(200, 'c') + "/" + std::string(200, 'd') + "/";
    const std::string longest = folders + std::string(1023 - 6 - folders.size(), 'w');  // + ".0.ppm"
    const std::string too_long = longest + "w";
    const std::string one_view = "NUM_VIEWS: 1\n" + view("5 0 0", "-1 0 0", "0 1 0");
    struct Row {
        const char *name;
        std::string base;
        std::string views;
        const char *scene;
        int status;
        std::string message;
    };
    const Row rows[] = {
        {"1023 characters", longest, one_view, sphere_scene, 0, ""},
        {"1024 characters", too_long, one_view, sphere_scene, 1, "Output file name too long: " + too_long + "\n"},
        {"checked before the pixels are allocated", too_long, one_view, huge_scene, 1,
         "Output file name too long: " + too_long + "\n"},
        {"checked after the view file", too_long, "NUM_VIEWS: 1\nVIEW\n", sphere_scene, 1,
         "View #0: Can't read EYE\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const ViewRun run(row.views, row.base, row.scene, folders);
        EXPECT_EQ(run.result.status, row.status);
        EXPECT_EQ(run.result.err, row.message);
        EXPECT_EQ(test_support::exists(run.dir / (row.base + ".0.ppm")), row.status == 0);
    }
}

// --views and --shard pick views by their index in the file; every image keeps the name and
// the bytes it has in the run of all views.
TEST(ViewSelection, RendersOnlyTheSelectedViewsUnderTheirOwnNames) {
    const ViewRun all(orbit(12));
    ASSERT_EQ(all.result.status, 0);
    ASSERT_EQ(all.images().size(), 12u);
    struct Row {
        std::vector<std::string> options;
        std::vector<int> expected;
    };
    const Row rows[] = {
        {{"--views", "0-2,10-"}, {0, 1, 2, 10, 11}},
        {{"--views=5"}, {5}},
        {{"--views=9,3,3-4"}, {3, 4, 9}},
        {{"--shard", "1/5"}, {1, 6, 11}},
        {{"--views=3-", "--shard=0/2"}, {4, 6, 8, 10}},
        {{"--shard=11/12", "--threads=2"}, {11}},
        {{"--views=12-"}, {}},
        {{"--views=1-5", "--shard", "7/20"}, {}},
        {{"--views=0-3", "--views=8"}, {8}},  // the last list given counts, as for --threads
    };
    for (const Row &row : rows) {
        std::string name;
        for (const std::string &word : row.options) name += word + " ";
        SCOPED_TRACE(name);
        const ViewRun run("NUM_VIEWS: 0\n");  // a fresh folder; its own view file is replaced
        write_file(run.dir / "views.rtview", orbit(12));
        const test_support::ProgramResult result = run.rerun(row.options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        std::set<std::string> expected;
        for (const int i : row.expected) expected.insert(view_file_name("walk", i, 12));
        EXPECT_EQ(run.images(), expected);
        for (const std::string &image : expected)
            EXPECT_EQ(read_file(run.dir / image), read_file(all.dir / image)) << image;
    }
}

// However few views a run renders, the whole view file is read and checked before the first.
TEST(ViewSelection, TheWholeViewFileIsStillChecked) {
    // Three good views, then a fourth whose eye has two numbers.
    const std::string three = orbit(3);
    const std::string views = "NUM_VIEWS: 4" + three.substr(three.find('\n')) +
                              "VIEW\nEYE: 1 2\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n";
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"--views=0"}, {"--shard=1/4"}, {"--views=9-", "--skip-existing"}}) {
        SCOPED_TRACE(options[0]);
        const ViewRun run("NUM_VIEWS: 0\n");
        write_file(run.dir / "views.rtview", views);
        const test_support::ProgramResult result = run.rerun(options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "View #3: Can't read EYE\n");
        EXPECT_EQ(run.images(), std::set<std::string>{});
    }
}

// The options are checked before any file is read: the scene and view files named here do
// not exist, and nothing is written.
TEST(ViewSelection, BadOptionsEndTheRunBeforeAnyFileIsRead) {
    struct Row {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string program = RAYTRACE_EXE;
    const std::string usage = "usage: \n   " + program + " <infile.rt3> <outfile.ppm>\n or\n   " + program +
                              " <infile.rt3> <infile.rtview> <outfilebasename>\n";
    const Row rows[] = {
        {{"--views", "1-x", "no.rt3", "no.rtview", "walk"}, "Invalid view list: 1-x\n"},
        {{"--views=", "no.rt3", "no.rtview", "walk"}, "Invalid view list: \n"},
        {{"--views=5-2", "no.rt3", "no.rtview", "walk"}, "Invalid view list: 5-2\n"},
        {{"no.rt3", "no.rtview", "walk", "--views"}, "Missing value for --views\n"},
        {{"--shard", "4/4", "no.rt3", "no.rtview", "walk"}, "Invalid shard: 4/4\n"},
        {{"--shard=1", "no.rt3", "no.rtview", "walk"}, "Invalid shard: 1\n"},
        {{"no.rt3", "no.rtview", "walk", "--shard"}, "Missing value for --shard\n"},
        {{"--views=1", "no.rt3", "out.ppm"}, "Option --views needs a view file\n"},
        {{"no.rt3", "out.ppm", "--shard", "0/2"}, "Option --shard needs a view file\n"},
        {{"--skip-existing", "no.rt3", "out.ppm"}, "Option --skip-existing needs a view file\n"},
        {{"--skip-existing", "--views=0", "no.rt3", "out.ppm"}, "Option --skip-existing needs a view file\n"},
        {{"--views=1", "no.rt3"}, usage},
    };
    for (const Row &row : rows) {
        std::string name;
        for (const std::string &word : row.arguments) name += word + " ";
        SCOPED_TRACE(name);
        const TempDir dir;
        const test_support::ProgramResult result = run_program(row.arguments, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.message);
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{});
    }
}

// An existing image is kept as it is (whatever it holds); the missing ones are rendered, and a
// leftover temporary file of an interrupted write is neither taken for an image nor removed.
TEST(ViewSelection, SkipExistingRendersOnlyTheMissingImages) {
    const ViewRun all(orbit(12));
    ASSERT_EQ(all.result.status, 0);
    const ViewRun run("NUM_VIEWS: 0\n");
    write_file(run.dir / "views.rtview", orbit(12));
    write_file(run.dir / "walk.01.ppm", "kept");
    write_file(run.dir / "walk.07.ppm", "");
    std::filesystem::create_directory(run.dir / "walk.09.ppm");
    write_file(run.dir / ".walk.04.ppm.a1B2c3", "partial");
    const test_support::ProgramResult result = run.rerun({"--skip-existing", "--shard=1/2"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(run.dir / "walk.01.ppm"), "kept");
    EXPECT_EQ(read_file(run.dir / "walk.07.ppm"), "");
    EXPECT_TRUE(std::filesystem::is_directory(run.dir / "walk.09.ppm"));
    EXPECT_EQ(read_file(run.dir / ".walk.04.ppm.a1B2c3"), "partial");
    const std::set<std::string> expected{"walk.01.ppm", "walk.03.ppm", "walk.05.ppm", "walk.07.ppm",
                                         "walk.09.ppm", "walk.11.ppm", ".walk.04.ppm.a1B2c3"};
    EXPECT_EQ(run.images(), expected);
    for (const char *image : {"walk.03.ppm", "walk.05.ppm", "walk.11.ppm"})
        EXPECT_EQ(read_file(run.dir / image), read_file(all.dir / image)) << image;

    // Once every image is there, a run renders nothing; without the option it renders again.
    const test_support::ProgramResult again = run.rerun({"--skip-existing", "--shard=1/2"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(read_file(run.dir / "walk.01.ppm"), "kept");
    const test_support::ProgramResult overwrite = run.rerun({"--views=1"});
    EXPECT_EQ(overwrite.status, 0);
    EXPECT_EQ(read_file(run.dir / "walk.01.ppm"), read_file(all.dir / "walk.01.ppm"));

    // Only a file of the run's own format counts: PNG frames are all missing here.
    const test_support::ProgramResult png = run.rerun({"--skip-existing", "--format=png", "--views=0-2"});
    EXPECT_EQ(png.status, 0);
    EXPECT_EQ(png.err, "");
    for (const char *image : {"walk.00.png", "walk.01.png", "walk.02.png"})
        EXPECT_EQ(read_file(run.dir / image).compare(0, 4, "\x89PNG"), 0) << image;
    EXPECT_EQ(read_file(run.dir / "walk.01.ppm"), read_file(all.dir / "walk.01.ppm"));
}
