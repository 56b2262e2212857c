// The single-image run end to end: scene file messages, the image file and its failures.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/program.h"
#include "scene/scene_fixtures.h"

using test_support::files_in;
using test_support::read_file;
using test_support::run_program;
using test_support::TempDir;
using test_support::write_file;

namespace {
// A 2 x 2 picture of a white background with no lights, so that every surface is black: a
// sphere straight along the top-left pixel's direction, which no other pixel's ray meets.
const char *const top_left_scene = R"(RESOLUTION: 2 2
FIELD_OF_VIEW: 90
BACKGROUND: 1 1 1
NUM_LIGHTS: 0
NUM_SPHERES: 1
SPHERE
CENTER: -3.98 5 -10.45
RADIUS: 2
DIFFUSE_COLOR: 1 1 1
DIFFUSE_COEFFICIENT: 1
SPECULAR_COLOR: 0 0 0
SPECULAR_COEFFICIENT: 0
SPECULAR_EXPONENT: 1
ENDSPHERE
)";

// The samples follow the last newline directly, three bytes a pixel, so a whole 2 x 2 file is 11 +
// 12 = 23 bytes.
const std::string header_2x2 = "P6\n2 2\n255\n";
}  // namespace

// All rows share one folder and overwrite the same scene file, so an image left behind by one row
// also fails the rows after it.
TEST(SingleImageRun, EveryReaderMessageLeavesNoImage) {
    const TempDir dir;
    for (const scene_fixtures::BadScene &row : scene_fixtures::bad_scenes) {
        SCOPED_TRACE(row.name);
        const std::string text = scene_fixtures::replace_once(scene_fixtures::base_scene, row.from, row.to);
        // Stops the whole test, not just this row: an empty scene could not provoke the message
        // the row is about.
        ASSERT_FALSE(text.empty());
        write_file(dir / "bad.rt3", text);
        const test_support::ProgramResult result = run_program({"bad.rt3", "out.ppm"}, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.message);
        // Compares the full listing, so a leftover under any name fails, not only out.ppm.
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"bad.rt3"});
    }
}

TEST(SingleImageRun, FailuresBeforeAndAtTheImage) {
    const TempDir dir;
    // Each side fits a 32-bit int, so the line itself can be read; the 4e18 pixels, at three bytes
    // each, exceed even a signed 64-bit byte count.
    write_file(dir / "huge.rt3", "RESOLUTION: 2000000000 2000000000\nFIELD_OF_VIEW: 60\n"
                                 "BACKGROUND: 0 0 0\nNUM_LIGHTS: 0\nNUM_SPHERES: 0\n");
    write_file(dir / "ok.rt3", top_left_scene);
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
        std::string message;
    };
    // The folder "no" is never created, so that row fails on opening. /dev/full opens but refuses
    // every write for lack of space, which reaches the later write error instead.
    const Row rows[] = {
        {"scene file missing", {"missing.rt3", "out.ppm"}, "Cannot open input file: missing.rt3\n"},
        {"pixels cannot be allocated", {"huge.rt3", "out.ppm"},
         "Couldn't allocate image of 2000000000x2000000000 pixels.\n"},
        {"output folder missing", {"ok.rt3", "no/out.ppm"}, "Couldn't open no/out.ppm for writing.\n"},
        {"disk full", {"ok.rt3", "/dev/full"}, "Couldn't write /dev/full.\n"},
        {"four arguments read and write nothing", {"ok.rt3", "out.ppm", "views", "walk"}, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const test_support::ProgramResult result = run_program(row.arguments, dir.path());
        EXPECT_EQ(result.status, 1);
        // An empty message leaves the error text unchecked; such a row still has to fail and leave
        // the folder as it was.
        if (!row.message.empty()) {
            EXPECT_EQ(result.err, row.message);
        }
        // The parentheses keep the macro from splitting its arguments at the comma inside the
        // braces.
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"huge.rt3", "ok.rt3"}));
    }
}

TEST(SingleImageRun, HugeCountsInAShortFile) {
    const TempDir dir;
    for (const scene_fixtures::HugeCount &row : scene_fixtures::huge_counts()) {
        SCOPED_TRACE(row.name);
        // Whether this much memory can be had depends on the machine, so the expected message is
        // chosen at run time: the allocation failure, or else the error met after it.
        const bool fits = test_support::can_allocate(scene_fixtures::huge_count, row.element_size);
        write_file(dir / "huge.rt3", row.text);
        const test_support::ProgramResult result = run_program({"huge.rt3", "out.ppm"}, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, fits ? row.block_message : row.allocation_message);
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"huge.rt3"});
    }
}

TEST(SingleImageRun, TopLeftPixelComesFirst) {
    const TempDir dir;
    write_file(dir / "scene.rt3", top_left_scene);
    // At 1000 bytes it is longer than the new image, so old content that was not cut off would
    // show up as trailing bytes.
    write_file(dir / "picture", std::string(1000, 'x'));  // replaced, and needs no ".ppm"
    const test_support::ProgramResult result = run_program({"scene.rt3", "picture"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // One black pixel, then three white ones. A picture mirrored sideways would have the zeros at
    // bytes 3 to 5 of the samples, one upside down at bytes 6 to 8. The zeros need the counted
    // constructor, since a literal would end at the first of them.
    EXPECT_EQ(read_file(dir / "picture"), header_2x2 + std::string(3, '\0') + std::string(9, '\xff'));
}

TEST(SingleImageRun, EmptyImageHoldsOnlyTheHeader) {
    const TempDir dir;
    // 16 is the length of "RESOLUTION: 4 3" with its newline, so it must change if the base
    // scene's first line does.
    write_file(dir / "scene.rt3", std::string("RESOLUTION: 0 5\n") +
                                      std::string(scene_fixtures::base_scene).substr(16));
    const test_support::ProgramResult result = run_program({"scene.rt3", "out.ppm"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "out.ppm"), "P6\n0 5\n255\n");
}

TEST(SingleImageRun, ZeroLightDirectionOnlyWarns) {
    const TempDir dir;
    write_file(dir / "scene.rt3", scene_fixtures::replace_once(scene_fixtures::base_scene,
                                                               "DIRECTION: 1 -1 -1", "DIRECTION: 0 0 0"));
    const test_support::ProgramResult result = run_program({"scene.rt3", "out.ppm"}, dir.path());
    EXPECT_EQ(result.status, 0);
    // Exact equality also means the warning is printed once, not for each pixel or ray.
    EXPECT_EQ(result.err, "Warning: Cannot normalize 0 vector!\n");
    // Checks only that the image is complete, 11 + 36 = 47 bytes, and not what colours it holds.
    EXPECT_EQ(read_file(dir / "out.ppm").size(), std::string("P6\n4 3\n255\n").size() + 4 * 3 * 3);
}
