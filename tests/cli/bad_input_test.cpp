// Hostile input end to end: whatever a scene or view file holds, and wherever the output is
// meant to go, the built program ends with one exact message and status 1, or renders.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/program.h"
#include "support/temp_dir.h"

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {
using test_support::could_not_drop_privileges;
using test_support::files_in;
using Outcome = test_support::ProgramResult;

// Every run gets this much memory, so that a count too large to allocate is too large on any
// machine, whatever it would let one process reserve.
constexpr rlim_t memory_limit = rlim_t{4} << 30;

enum class Reading { as_usual, without_override };

// Runs RAYTRACE_EXE with the arguments in the folder cwd, with that much memory. Without
// override, even root is refused files that their mode does not allow.
Outcome run_program(const std::vector<std::string> &arguments, const std::string &cwd,
                    Reading reading = Reading::as_usual) {
    test_support::ProgramSetup setup;
    setup.address_space = memory_limit;
    setup.without_override = reading == Reading::without_override;
    return test_support::run_program(arguments, cwd, setup);
}

// A small scene that uses every kind of numeric field: a light, a see-through sphere and a
// capped cylinder, two bounces.
const std::vector<std::string> scene_lines = {
    "RESOLUTION: 8 6",
    "FIELD_OF_VIEW: 60",
    "BACKGROUND: 0.1 0.2 0.3",
    "MAX_BOUNCES: 2",
    "NUM_LIGHTS: 1",
    "LIGHT",
    "  POSITION: -4 5 2",
    "  DIRECTION: 1 -1 -2",
    "  INTENSITY: 1 0.9 0.8",
    "  EXPONENT: 2",
    "  CUTOFF: 120",
    "ENDLIGHT",
    "NUM_SPHERES: 1",
    "SPHERE",
    "  CENTER: -0.5 0 -5",
    "  RADIUS: 1",
    "  DIFFUSE_COLOR: 1 0.2 0.2",
    "  DIFFUSE_COEFFICIENT: 0.6",
    "  SPECULAR_COLOR: 1 1 1",
    "  SPECULAR_COEFFICIENT: 0.3",
    "  SPECULAR_EXPONENT: 8",
    "  TRANSMISSION_COLOR: 0.9 1 0.9",
    "  TRANSMISSION_COEFFICIENT: 0.5",
    "  REFRACTION_INDEX: 1.5",
    "ENDSPHERE",
    "NUM_CYLINDERS: 1",
    "CYLINDER",
    "  AXIS: Y",
    "  CAPS: Y",
    "  BASE_CENTER: 1.5 -1 -6",
    "  RADIUS: 0.5",
    "  LENGTH: 2",
    "  DIFFUSE_COLOR: 0.2 1 0.2",
    "  DIFFUSE_COEFFICIENT: 0.8",
    "  SPECULAR_COLOR: 1 1 1",
    "  SPECULAR_COEFFICIENT: 0.2",
    "  SPECULAR_EXPONENT: 16",
    "  TRANSMISSION_COLOR: 0.5 0.5 1",
    "  TRANSMISSION_COEFFICIENT: 0.3",
    "  REFRACTION_INDEX: 1.2",
    "ENDCYLINDER",
};
const std::string image_header = "P6\n8 6\n255\n";
constexpr std::size_t image_bytes = 8 * 6 * 3;

// Renders dir/in.rt3 to dir/out.ppm: status 0, nothing on standard error, every pixel written.
void expect_complete_render(const TempDir &dir) {
    const Outcome run = run_program({"in.rt3", "out.ppm"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string image = read_file(dir / "out.ppm");
    EXPECT_EQ(image.substr(0, image_header.size()), image_header);
    EXPECT_EQ(image.size(), image_header.size() + image_bytes);
}

const std::vector<std::string> view_lines = {
    "NUM_VIEWS: 2", "VIEW", "EYE: 0 0 1",   "FORWARD: 0 0 -1",    "UP: 0 1 0", "ENDVIEW",
    "VIEW",         "EYE: 4 0 -4", "FORWARD: -1 0 -0.2", "UP: 0 1 0", "ENDVIEW",
};

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

// The lines with the values of the first line keyed `key` after the first line containing
// `block` ("" for the header) replaced by `value`, once for every number the line held.
std::vector<std::string> with_value(std::vector<std::string> lines, const std::string &block,
                                    const std::string &key, const std::string &value) {
    std::size_t i = 0;
    if (!block.empty()) {
        while (i < lines.size() && lines[i].find(block) == std::string::npos) ++i;
    }
    for (; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(key + ":");
        if (colon == std::string::npos) continue;
        const std::size_t start = colon + key.size() + 1;
        std::string values;
        bool in_number = false;
        for (std::size_t c = start; c < lines[i].size(); ++c) {
            const bool blank = lines[i][c] == ' ';
            if (!blank && !in_number) values += " " + value;
            in_number = !blank;
        }
        lines[i] = lines[i].substr(0, start) + values;
        return lines;
    }
    ADD_FAILURE() << "no " << key << " line after " << block;
    return lines;
}

// The lines with `count_key`'s count set to `count` and, when `drop_from` is not empty, the
// lines from the first that reads `drop_from` up to and including the next `drop_to` cut.
std::vector<std::string> with_count(std::vector<std::string> lines, const std::string &count_key,
                                    const std::string &count, const std::string &drop_from = "",
                                    const std::string &drop_to = "") {
    lines = with_value(lines, "", count_key, count);
    if (drop_from.empty()) return lines;
    std::size_t from = 0;
    while (lines[from] != drop_from) ++from;
    std::size_t to = from;
    while (lines[to] != drop_to) ++to;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from),
                lines.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    return lines;
}

// Bytes that no text editor wrote: zero bytes, high bytes and stray line ends, always the same.
std::string binary_garbage(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

const std::string several_megabytes(std::size_t{5} << 20, 'x');
const std::string several_megabytes_of_blanks(std::size_t{5} << 20, ' ');

// What a file can be, whichever of the two inputs it is.
struct FileShape {
    const char *name;
    std::string contents;
};
const FileShape unreadable_shapes[] = {
    {"empty file", ""},
    {"only comments and blank lines", "# nothing\n\n#  but remarks\n   \t\r\n# to the end\n"},
    {"binary garbage", binary_garbage(4096)},
    {"one line of several megabytes", several_megabytes},
    {"a comment of several megabytes, read in pieces", "#" + several_megabytes + "\n"},
};

void expect_no_image(const TempDir &dir, const std::set<std::string> &inputs) {
    EXPECT_EQ(files_in(dir.path()), inputs) << "a failed run left a file behind";
}
}  // namespace

TEST(BadInput, SceneFilesThatHoldNoScene) {
    for (const FileShape &shape : unreadable_shapes) {
        SCOPED_TRACE(shape.name);
        const TempDir dir;
        write_file(dir / "in.rt3", shape.contents);
        const Outcome run = run_program({"in.rt3", "out.ppm"}, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Error reading RESOLUTION\n");
        expect_no_image(dir, {"in.rt3"});
    }
}

TEST(BadInput, ViewFilesThatHoldNoViews) {
    for (const FileShape &shape : unreadable_shapes) {
        SCOPED_TRACE(shape.name);
        const TempDir dir;
        write_file(dir / "in.rt3", joined(scene_lines));
        write_file(dir / "in.rtview", shape.contents);
        const Outcome run = run_program({"in.rt3", "in.rtview", "walk"}, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Error reading NUM_VIEWS\n");
        expect_no_image(dir, {"in.rt3", "in.rtview"});
    }
}

// A directory opens for reading, but its first read already fails: judged like an empty file.
TEST(BadInput, DirectoryGivenAsAnInput) {
    const TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    write_file(dir / "in.rt3", joined(scene_lines));
    Outcome run = run_program({"folder", "out.ppm"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error reading RESOLUTION\n");
    run = run_program({"in.rt3", "folder", "walk"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error reading NUM_VIEWS\n");
    expect_no_image(dir, {"folder", "in.rt3"});
}

TEST(BadInput, InputsThatCannotBeOpened) {
    const TempDir dir;
    write_file(dir / "in.rt3", joined(scene_lines));
    write_file(dir / "in.rtview", joined(view_lines));
    write_file(dir / "locked.rt3", joined(scene_lines));
    write_file(dir / "locked.rtview", joined(view_lines));
    ASSERT_EQ(chmod((dir / "locked.rt3").c_str(), 0), 0);
    ASSERT_EQ(chmod((dir / "locked.rtview").c_str(), 0), 0);
    const std::set<std::string> inputs{"in.rt3", "in.rtview", "locked.rt3", "locked.rtview"};

    Outcome run = run_program({"missing.rt3", "out.ppm"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Cannot open input file: missing.rt3\n");
    run = run_program({"in.rt3/", "out.ppm"}, dir.path());  // a file taken for a folder
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Cannot open input file: in.rt3/\n");
    run = run_program({"in.rt3", "missing.rtview", "walk"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Cannot open view file: missing.rtview\n");
    expect_no_image(dir, inputs);

    run = run_program({"locked.rt3", "out.ppm"}, dir.path(), Reading::without_override);
    if (run.status == could_not_drop_privileges)
        GTEST_SKIP() << "running as root, and root cannot give up reading files whatever their "
                        "mode (no CAP_SETPCAP): the unreadable-file rows cannot be shown here";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Cannot open input file: locked.rt3\n");
    run = run_program({"in.rt3", "locked.rtview", "walk"}, dir.path(), Reading::without_override);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Cannot open view file: locked.rtview\n");
    expect_no_image(dir, inputs);
}

// The reader takes at most 255 characters at a time: a line of blanks after the values is a
// run of blank lines, and text after the last item is never read.
TEST(BadInput, LinesOfSeveralMegabytesThatStillRender) {
    std::vector<std::string> lines = scene_lines;
    lines[0] += several_megabytes_of_blanks;
    lines.push_back(several_megabytes);
    const TempDir dir;
    write_file(dir / "in.rt3", joined(lines));
    expect_complete_render(dir);
}

struct NumericField {
    const char *block;  // "" for the header
    const char *key;
};

void PrintTo(const NumericField &field, std::ostream *out) { *out << field.block << " " << field.key; }

class NotANumberOrInfinite : public testing::TestWithParam<NumericField> {};

// The reader takes whatever the C library scans as a double, so not-a-number and infinity reach
// the camera, the shapes and the lights. The render still ends and writes every pixel.
TEST_P(NotANumberOrInfinite, SceneFieldStillRenders) {
    const NumericField field = GetParam();
    for (const char *value : {"nan", "inf", "-inf"}) {
        SCOPED_TRACE(value);
        const TempDir dir;
        write_file(dir / "in.rt3", joined(with_value(scene_lines, field.block, field.key, value)));
        expect_complete_render(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, NotANumberOrInfinite,
    testing::Values(NumericField{"", "FIELD_OF_VIEW"}, NumericField{"", "BACKGROUND"},
                    NumericField{"LIGHT", "POSITION"}, NumericField{"LIGHT", "DIRECTION"},
                    NumericField{"LIGHT", "INTENSITY"}, NumericField{"LIGHT", "EXPONENT"},
                    NumericField{"LIGHT", "CUTOFF"}, NumericField{"SPHERE", "CENTER"},
                    NumericField{"SPHERE", "RADIUS"}, NumericField{"SPHERE", "DIFFUSE_COLOR"},
                    NumericField{"SPHERE", "DIFFUSE_COEFFICIENT"}, NumericField{"SPHERE", "SPECULAR_COLOR"},
                    NumericField{"SPHERE", "SPECULAR_COEFFICIENT"},
                    NumericField{"SPHERE", "SPECULAR_EXPONENT"},
                    NumericField{"SPHERE", "TRANSMISSION_COLOR"},
                    NumericField{"SPHERE", "TRANSMISSION_COEFFICIENT"},
                    NumericField{"SPHERE", "REFRACTION_INDEX"},
                    NumericField{"CYLINDER", "BASE_CENTER"}, NumericField{"CYLINDER", "RADIUS"},
                    NumericField{"CYLINDER", "LENGTH"}, NumericField{"CYLINDER", "DIFFUSE_COLOR"},
                    NumericField{"CYLINDER", "DIFFUSE_COEFFICIENT"},
                    NumericField{"CYLINDER", "SPECULAR_COLOR"},
                    NumericField{"CYLINDER", "SPECULAR_COEFFICIENT"},
                    NumericField{"CYLINDER", "SPECULAR_EXPONENT"},
                    NumericField{"CYLINDER", "TRANSMISSION_COLOR"},
                    NumericField{"CYLINDER", "TRANSMISSION_COEFFICIENT"},
                    NumericField{"CYLINDER", "REFRACTION_INDEX"}),
    [](const testing::TestParamInfo<NumericField> &row) {
        std::string name;  // GoogleTest names take no underscores
        for (char c : std::string(row.param.block) + row.param.key) {
            if (c != '_') name += c;
        }
        return name;
    });

// A channel that is not a number passes the clamp and stores 0: a background of (nan, 0.5, nan)
// over an empty scene is 0 127 0 in every pixel.
TEST(BadInput, NotANumberChannelStoresZero) {
    const TempDir dir;
    write_file(dir / "in.rt3",
               "RESOLUTION: 3 2\nFIELD_OF_VIEW: 60\nBACKGROUND: nan 0.5 -nan\nNUM_LIGHTS: 0\nNUM_SPHERES: 0\n");
    const Outcome run = run_program({"in.rt3", "out.ppm"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string expected = "P6\n3 2\n255\n";
    for (int pixel = 0; pixel < 6; ++pixel) expected += std::string("\x00\x7f\x00", 3);
    EXPECT_EQ(read_file(dir / "out.ppm"), expected);
}

// Views with such values render too; a forward that is not a number makes every primary ray
// miss, so the picture is the background alone (0.1 0.2 0.3 stores 25 51 76).
TEST(BadInput, ViewFieldsNotANumberOrInfinite) {
    std::string background;
    for (std::size_t pixel = 0; pixel < image_bytes / 3; ++pixel) background += "\x19\x33\x4c";
    for (const char *key : {"EYE", "FORWARD", "UP"}) {
        for (const char *value : {"nan", "inf", "-inf"}) {
            SCOPED_TRACE(std::string(key) + " " + value);
            const TempDir dir;
            write_file(dir / "in.rt3", joined(scene_lines));
            write_file(dir / "in.rtview", joined(with_value(view_lines, "", key, value)));
            const Outcome run = run_program({"in.rt3", "in.rtview", "walk"}, dir.path());
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            for (const char *name : {"walk.0.ppm", "walk.1.ppm"}) {
                const std::string image = read_file(dir / name);
                EXPECT_EQ(image.size(), image_header.size() + image_bytes) << name;
            }
            if (std::string(key) == "FORWARD" && std::string(value) == "nan") {
                EXPECT_EQ(read_file(dir / "walk.0.ppm"), image_header + background);
            }
        }
    }
}

// The extreme counts. The largest asks for hundreds of gigabytes, more than the run may have;
// the smallest is below 1, so its section holds no blocks and the scene still renders.
TEST(BadInput, ExtremeCountsInSceneFiles) {
    struct Row {
        const char *name;
        std::vector<std::string> lines;
        int status;
        std::string message;
    };
    const Row rows[] = {
        {"largest NUM_LIGHTS", with_count(scene_lines, "NUM_LIGHTS", "2147483647"), 1,
         "Can't allocate lights\n"},
        {"largest NUM_SPHERES", with_count(scene_lines, "NUM_SPHERES", "2147483647"), 1,
         "Couldn't allocate spheres.\n"},
        {"largest NUM_CYLINDERS", with_count(scene_lines, "NUM_CYLINDERS", "2147483647"), 1,
         "Couldn't allocate cylinders.\n"},
        {"smallest NUM_LIGHTS", with_count(scene_lines, "NUM_LIGHTS", "-2147483648", "LIGHT", "ENDLIGHT"),
         0, ""},
        {"smallest NUM_SPHERES",
         with_count(scene_lines, "NUM_SPHERES", "-2147483648", "SPHERE", "ENDSPHERE"), 0, ""},
        {"smallest NUM_CYLINDERS",
         with_count(scene_lines, "NUM_CYLINDERS", "-2147483648", "CYLINDER", "ENDCYLINDER"), 0, ""},
        // Where a block is due, the smallest count leaves it to be read as the next count line.
        {"smallest NUM_LIGHTS before a light block", with_count(scene_lines, "NUM_LIGHTS", "-2147483648"),
         1, "Couldn't read NUM_SPHERES\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir dir;
        write_file(dir / "in.rt3", joined(row.lines));
        const Outcome run = run_program({"in.rt3", "out.ppm"}, dir.path());
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.err, row.message);
        if (row.status == 0) {
            EXPECT_EQ(read_file(dir / "out.ppm").size(), image_header.size() + image_bytes);
        } else {
            expect_no_image(dir, {"in.rt3"});
        }
    }
}

TEST(BadInput, ExtremeCountsInViewFiles) {
    const TempDir dir;
    write_file(dir / "in.rt3", joined(scene_lines));
    write_file(dir / "largest.rtview", joined(with_count(view_lines, "NUM_VIEWS", "2147483647")));
    write_file(dir / "smallest.rtview", joined(with_count(view_lines, "NUM_VIEWS", "-2147483648")));
    Outcome run = run_program({"in.rt3", "largest.rtview", "walk"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Can't allocate views\n");
    run = run_program({"in.rt3", "smallest.rtview", "walk"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_no_image(dir, {"in.rt3", "largest.rtview", "smallest.rtview"});
}

TEST(BadInput, ExtremeResolutions) {
    const TempDir dir;
    write_file(dir / "huge.rt3", joined(with_value(scene_lines, "", "RESOLUTION", "2000000000")));
    std::vector<std::string> no_columns = scene_lines;
    no_columns[0] = "RESOLUTION: 0 2000000000";
    write_file(dir / "no_columns.rt3", joined(no_columns));

    Outcome run = run_program({"huge.rt3", "out.ppm"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Couldn't allocate image of 2000000000x2000000000 pixels.\n");
    expect_no_image(dir, {"huge.rt3", "no_columns.rt3"});
    // No pixels however many rows: the header alone.
    run = run_program({"no_columns.rt3", "out.ppm"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "out.ppm"), "P6\n0 2000000000\n255\n");
}

TEST(BadInput, OutputsThatCannotBeWritten) {
    const TempDir dir;
    write_file(dir / "in.rt3", joined(scene_lines));
    write_file(dir / "in.rtview", joined(view_lines));
    const std::set<std::string> inputs{"in.rt3", "in.rtview"};
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const Row rows[] = {
        {"image in a missing folder", {"in.rt3", "missing/out.ppm"},
         "Couldn't open missing/out.ppm for writing.\n"},
        {"views in a missing folder", {"in.rt3", "in.rtview", "missing/walk"},
         "Couldn't open missing/walk.0.ppm for writing.\n"},
        // The file opens, but the device refuses every byte: the write fails, not the open.
        {"a full device", {"in.rt3", "/dev/full"}, "Couldn't write /dev/full.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome run = run_program(row.arguments, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, row.message);
        expect_no_image(dir, inputs);
    }
}
