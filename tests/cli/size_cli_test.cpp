// --size end to end: the image of the same scene file with another RESOLUTION line, in both run
// forms, and the values refused before any file is read.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/program.h"

using test_support::files_in;
using test_support::read_file;
using test_support::run_program;
using test_support::TempDir;
using test_support::write_file;

namespace {
// A sphere, a cylinder and a light, so that every row and column of a small image differs; the
// resolution line is the first, so it can be replaced by another.
const std::string scene_body = R"(FIELD_OF_VIEW: 55
BACKGROUND: 0.1 0.2 0.3
MAX_BOUNCES: 2
NUM_LIGHTS: 1
LIGHT
POSITION: 2 3 0
DIRECTION: -1 -1 -2
INTENSITY: 1.5 1 0.8
EXPONENT: 2
CUTOFF: 120
ENDLIGHT
NUM_SPHERES: 1
SPHERE
CENTER: -0.4 0.1 -4
RADIUS: 1.1
DIFFUSE_COLOR: 1 0.4 0.2
DIFFUSE_COEFFICIENT: 0.9
SPECULAR_COLOR: 1 1 1
SPECULAR_COEFFICIENT: 0.3
SPECULAR_EXPONENT: 10
ENDSPHERE
NUM_CYLINDERS: 1
CYLINDER
AXIS: Y
CAPS: Y
BASE_CENTER: 1.2 -1 -5
RADIUS: 0.5
LENGTH: 2
DIFFUSE_COLOR: 0 1 0
DIFFUSE_COEFFICIENT: 0.8
SPECULAR_COLOR: 1 1 1
SPECULAR_COEFFICIENT: 0.2
SPECULAR_EXPONENT: 16
TRANSMISSION_COLOR: 0 0 0
TRANSMISSION_COEFFICIENT: 0
REFRACTION_INDEX: 1
ENDCYLINDER
)";
const char *const three_views = "NUM_VIEWS: 3\n"
                                "VIEW\nEYE: 0 0 0\nFORWARD: 0.1 0 -1\nUP: 0 1 0\nENDVIEW\n"
                                "VIEW\nEYE: 0.5 1 1\nFORWARD: -0.1 -0.2 -1\nUP: 0 1 0.3\nENDVIEW\n"
                                "VIEW\nEYE: -1 0 -1\nFORWARD: 0.3 0 -1\nUP: 1 1 0\nENDVIEW\n";

std::string scene_at(const std::string &resolution) { return "RESOLUTION: " + resolution + "\n" + scene_body; }
}  // namespace

// Each size gives byte for byte the image of the file whose RESOLUTION line says that size,
// whatever the file says: wider, higher, one pixel, and the views of a view file.
TEST(SizeOption, GivesTheImageOfTheFileWithThatResolution) {
    const TempDir dir;
    write_file(dir / "scene.rt3", scene_at("7 5"));
    write_file(dir / "views.rtview", three_views);
    struct Row {
        std::string size;        // as given to --size
        std::string resolution;  // the RESOLUTION line that should give the same images
        bool views;
    };
    const Row rows[] = {
        {"12x4", "12 4", false}, {"3x9", "3 9", false}, {"1x1", "1 1", false},
        {"7x5", "7 5", false},   {"16x9", "16 9", true}, {"2x11", "2 11", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.size + (row.views ? " with views" : ""));
        write_file(dir / "edited.rt3", scene_at(row.resolution));
        const std::vector<std::string> names =
            row.views ? std::vector<std::string>{".0.ppm", ".1.ppm", ".2.ppm"} : std::vector<std::string>{".ppm"};
        std::vector<std::string> sized{"--size", row.size, "scene.rt3"};
        std::vector<std::string> edited{"edited.rt3"};
        if (row.views) {
            sized.push_back("views.rtview");
            edited.push_back("views.rtview");
        }
        sized.push_back("sized");
        edited.push_back("edited");
        if (!row.views) {
            sized.back() += ".ppm";
            edited.back() += ".ppm";
        }
        const test_support::ProgramResult sized_run = run_program(sized, dir.path());
        ASSERT_EQ(sized_run.status, 0) << sized_run.err;
        EXPECT_EQ(sized_run.err, "");
        ASSERT_EQ(run_program(edited, dir.path()).status, 0);
        for (const std::string &suffix : names) {
            const std::string image = read_file(dir / ("sized" + suffix));
            EXPECT_EQ(image.substr(0, 3), "P6\n");
            EXPECT_EQ(image, read_file(dir / ("edited" + suffix))) << suffix;
        }
    }
    // The form with "=" and a size given twice: the last one counts, as the file's line would.
    ASSERT_EQ(run_program({"--size=4x4", "scene.rt3", "--size=12x4", "equals.ppm"}, dir.path()).status, 0);
    write_file(dir / "edited.rt3", scene_at("12 4"));
    ASSERT_EQ(run_program({"edited.rt3", "edited.ppm"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "equals.ppm"), read_file(dir / "edited.ppm"));
    // A resolution too large to render is still a valid line: the preview of it is made.
    write_file(dir / "huge.rt3", scene_at("2000000000 2000000000"));
    const test_support::ProgramResult huge = run_program({"--size", "12x4", "huge.rt3", "huge.ppm"}, dir.path());
    ASSERT_EQ(huge.status, 0) << huge.err;
    EXPECT_EQ(read_file(dir / "huge.ppm"), read_file(dir / "edited.ppm"));
}

// The scene file is still read as written: its own RESOLUTION line must be valid.
TEST(SizeOption, TheFilesResolutionLineIsStillChecked) {
    const TempDir dir;
    struct Row {
        const char *name;
        std::string scene;
        std::string err;
    };
    const Row rows[] = {
        {"malformed", "RESOLUTION: 7\n" + scene_body, "Error reading RESOLUTION\n"},
        {"negative", scene_at("-7 5"), "Invalid RESOLUTION: -7 5\n"},
        {"missing", scene_body, "Error reading RESOLUTION\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        write_file(dir / "scene.rt3", row.scene);
        const test_support::ProgramResult result = run_program({"--size", "4x3", "scene.rt3", "out.ppm"}, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"scene.rt3"}));
    }
}

// A bad size ends the run before anything is read: the scene named does not even exist.
TEST(SizeOption, BadSizesAreRefusedBeforeAnyFileIsRead) {
    const TempDir dir;
    const char *const bad_sizes[] = {
        "0x5", "5x0", "0x0", "12x", "x4", "x", "", "-3x4", "3x-4", "+3x4", "3x4x5", "1e3x2", " 4x4", "4x4 ",
        "4X4", "4*4", "4 x 4", "0x10x", "2147483648x1", "1x2147483648", "99999999999999999999x1",
        // Both fit an int, but no image of that many bytes can be held.
        "2147483647x2147483647",
    };
    for (const std::string size : bad_sizes) {
        SCOPED_TRACE("--size '" + size + "'");
        for (const std::vector<std::string> &arguments :
             {std::vector<std::string>{"--size", size, "missing.rt3", "out.ppm"},
              std::vector<std::string>{"--size=" + size, "missing.rt3", "views.rtview", "walk"}}) {
            const test_support::ProgramResult result = run_program(arguments, dir.path());
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "Invalid size: " + size + "\n");
        }
    }
    const test_support::ProgramResult missing = run_program({"missing.rt3", "out.ppm", "--size"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Missing value for --size\n");
    EXPECT_TRUE(files_in(dir.path()).empty());
}
