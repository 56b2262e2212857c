// --check: the input read and summarised on standard output, nothing rendered or written, and
// a failure reported with where it happened whatever standard error is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace {
// Every fragment ends with a newline, so the tests can join them into a scene file by plain
// concatenation.
const std::string light = "LIGHT\nPOSITION: -10 10 10\nDIRECTION: 1 -1 -1\nINTENSITY: 1 1 1\nEXPONENT: 0\n"
                          "CUTOFF: 180\nENDLIGHT\n";
// Has to stay above `sphere`, which copies it during initialisation: strings at namespace scope
// are built in the order they are defined.
const std::string material = "DIFFUSE_COLOR: 0 1 0\nDIFFUSE_COEFFICIENT: 0.8\nSPECULAR_COLOR: 1 1 1\n"
                             "SPECULAR_COEFFICIENT: 0.2\nSPECULAR_EXPONENT: 16\n";
const std::string sphere = "SPHERE\nCENTER: 0 0 -5\nRADIUS: 1\n" + material + "ENDSPHERE\n";
// The length is passed as text and pasted in unchanged. "2" gives a cylinder from y -1 to y 1,
// while "-1" gives the one that the summaries below report as unbounded.
std::string cylinder(const char *length) {
    return "CYLINDER\nAXIS: Y\nCAPS: Y\nBASE_CENTER: 2 -1 -6\nRADIUS: 0.5\nLENGTH: " + std::string(length) + "\n" +
           material + "TRANSMISSION_COLOR: 0 0 0\nTRANSMISSION_COEFFICIENT: 0\nREFRACTION_INDEX: 1\nENDCYLINDER\n";
}
// Four lines long, which the line numbers in the failure test depend on: a line added here would
// shift the expected "bad.rt3:8".
const std::string header = "RESOLUTION: 320 240\nFIELD_OF_VIEW: 60\nBACKGROUND: 0 0 0.3\nMAX_BOUNCES: 3\n";
const std::string view = "VIEW\nEYE: 0 0 5\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n";
}  // namespace

TEST(Check, SummarisesAndWritesNothing) {
    const test_support::TempDir scratch;
    const std::string folder = scratch / "work";
    std::filesystem::create_directory(folder);
    const auto put = [&](const std::string &name, const std::string &text) {
        test_support::write_file(folder + "/" + name, text);
    };
    // The sphere spans -1 -1 -6 to 1 1 -4, the cylinder 1.5 -1 -6.5 to 2.5 1 -5.5.
    put("scene.rt3", header + "NUM_LIGHTS: 1\n" + light + "NUM_SPHERES: 1\n" + sphere + "NUM_CYLINDERS: 1\n" +
                         cylinder("2"));
    // The bounded sphere and cylinder are those of scene.rt3, so the expected box is the same: the
    // cylinder of length -1 changes the count and the "unbounded" line but adds nothing to the
    // box.
    put("open.rt3", header + "NUM_LIGHTS: 1\n" + light + "NUM_SPHERES: 1\n" + sphere + "NUM_CYLINDERS: 2\n" +
                        cylinder("2") + cylinder("-1"));
    // The light count of -2 is expected to be summarised as 0.
    put("only_open.rt3", header + "NUM_LIGHTS: -2\nNUM_SPHERES: 0\nNUM_CYLINDERS: 1\n" + cylinder("-1"));
    // There is no NUM_CYLINDERS line here, and the summary still has to say "cylinders: 0".
    put("empty.rt3", header + "NUM_LIGHTS: 0\nNUM_SPHERES: 0\n");
    put("walk.rtview", "NUM_VIEWS: 3\n" + view + view + view);
    put("none.rtview", "NUM_VIEWS: -1\n");
    put("out.ppm", "old image");
    // Named as the output of view 1 for base name walk, so --skip-existing leaves 3 - 1 = 2 views
    // to render. The text is no image: being there is enough to count.
    put("walk.1.ppm", "old view");
    // The box joins both primitives: the low z of -6.5 and the high x of 2.5 come from the
    // cylinder, the low x of -1 and the high z of -4 from the sphere.
    const std::string scene_lines = "resolution: 320x240\nlights: 1\nspheres: 1\ncylinders: 1\n"
                                    "unbounded cylinder: no\nbounding box: -1 -1 -6.5 to 2.5 1 -4\n";
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
        std::string out;
    };
    // The options stand before, between and after the names, as their place must not matter. In
    // the --size row, the substr drops the first line of `scene_lines` but keeps its newline,
    // which ends the replacement line. In the selection row, 0-1 picks two of the three views and
    // the shard leaves one of them.
    const Row rows[] = {
        {"a scene and an existing output", {"--check", "scene.rt3", "out.ppm"}, scene_lines},
        {"--stats, which has no run to report", {"--stats", "--check", "scene.rt3", "out.ppm"}, scene_lines},
        {"an output that is not there, a format", {"scene.rt3", "--format=png", "new.png", "--check"}, scene_lines},
        {"--size, and standard output named", {"--check", "--size=64x48", "scene.rt3", "-"},
         "resolution: 64x48 (the file says 320x240)" + scene_lines.substr(scene_lines.find('\n'))},
        {"an unbounded cylinder", {"--check", "open.rt3", "out.ppm"},
         "resolution: 320x240\nlights: 1\nspheres: 1\ncylinders: 2\n"
         "unbounded cylinder: yes (full scans: every ray tries every primitive)\n"
         "bounding box: -1 -1 -6.5 to 2.5 1 -4\n"},
        {"nothing bounded, a negative count", {"--check", "only_open.rt3", "out.ppm"},
         "resolution: 320x240\nlights: 0\nspheres: 0\ncylinders: 1\n"
         "unbounded cylinder: yes (full scans: every ray tries every primitive)\n"
         "bounding box: none (no bounded primitives)\n"},
        {"an empty scene", {"--check", "empty.rt3", "out.ppm"},
         "resolution: 320x240\nlights: 0\nspheres: 0\ncylinders: 0\nunbounded cylinder: no\n"
         "bounding box: none (no bounded primitives)\n"},
        {"with views", {"--check", "scene.rt3", "walk.rtview", "walk"}, scene_lines + "views: 3\n"},
        {"no views", {"--check", "scene.rt3", "none.rtview", "walk"}, scene_lines + "views: 0\n"},
        {"a selection", {"--check", "--views=0-1", "--shard", "1/2", "scene.rt3", "walk.rtview", "walk"},
         scene_lines + "views: 3\nselected views: 1\n"},
        {"leaving out what exists", {"--check", "--skip-existing", "--threads=2", "scene.rt3", "walk.rtview", "walk"},
         scene_lines + "views: 3\nviews to render: 2\n"},
    };
    // Taken after the last put, or the inputs themselves would count as new files.
    const std::set<std::string> files_before = test_support::files_in(folder);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const test_support::ProgramResult result = test_support::run_program(row.arguments, folder);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
        // Compared after each run, so a stray file is first reported under the row that made it.
        EXPECT_EQ(test_support::files_in(folder), files_before);
    }
    // The set of names can't show that an existing file was overwritten, so the contents are
    // compared too.
    EXPECT_EQ(test_support::read_file(folder + "/out.ppm"), "old image");
    EXPECT_EQ(test_support::read_file(folder + "/walk.1.ppm"), "old view");
}

// Redirected too, a failed check shows the line it failed on: that is what it is run for.
TEST(Check, FailuresSayWhereWhateverStandardErrorIs) {
    const test_support::TempDir scratch;
    const std::string folder = scratch / "work";
    std::filesystem::create_directory(folder);
    const auto put = [&](const std::string &name, const std::string &text) {
        test_support::write_file(folder + "/" + name, text);
    };
    put("scene.rt3", header + "NUM_LIGHTS: 0\nNUM_SPHERES: 1\n" + sphere);
    put("bad.rt3", header + "NUM_LIGHTS: 0\nNUM_SPHERES: 1\nSPHERE\nCENTER: 0 0\n");
    put("bad.rtview", "NUM_VIEWS: 1\nVIEW\nEYE: 0 0 5\nFORWARD: 0 0 -1\nUP 0 1 0\nENDVIEW\n");
    put("v.0.ppm", "NUM_VIEWS: 1\n" + view);  // a view file that view 0 of base name v would replace
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
        std::string err;
    };
    // Errors met while reading carry a second line with the place: file, line number and text, or
    // the system's reason when the file can't be opened. Errors in the arguments themselves have
    // no such place and stay at one line.
    const Row rows[] = {
        {"a scene line", {"--check", "bad.rt3", "out.ppm"},
         "Sphere #0: Couldn't read CENTER.\n  at bad.rt3:8: CENTER: 0 0\n"},
        {"a view line", {"--check", "scene.rt3", "bad.rtview", "walk"},
         "View #0: Can't read UP\n  at bad.rtview:5: UP 0 1 0\n"},
        {"a missing scene", {"--check", "missing.rt3", "out.ppm"},
         "Cannot open input file: missing.rt3\n  at missing.rt3: No such file or directory\n"},
        {"an output that would replace the scene", {"--check", "scene.rt3", "scene.rt3"},
         "Output file is an input file: scene.rt3\n"},
        {"a view's output that would replace the view file", {"--check", "scene.rt3", "v.0.ppm", "v"},
         "Output file is an input file: v.0.ppm\n"},
        {"a view option without a view file", {"--check", "--views=0", "scene.rt3", "out.ppm"},
         "Option --views needs a view file\n"},
    };
    const std::set<std::string> files_before = test_support::files_in(folder);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const test_support::ProgramResult result = test_support::run_program(row.arguments, folder);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, row.err);
        // A failed check leaves standard output empty, so a caller never takes part of a summary
        // for a result.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(test_support::files_in(folder), files_before);
    }
    // A summary that standard output cannot take (a full disk) fails the check.
    test_support::ProgramSetup full;
    // Linux opens /dev/full normally but fails each write with "no space left", so the error
    // appears only once the summary is written out.
    full.standard_output = open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Stops the test where the device can't be opened, rather than running the program with
    // descriptor -1.
    ASSERT_GE(full.standard_output, 0) << "/dev/full";
    const test_support::ProgramResult unwritten =
        test_support::run_program({"--check", "scene.rt3", "out.ppm"}, folder, full);
    // The descriptor belongs to the test and has to stay open until the run is over.
    close(full.standard_output);
    EXPECT_EQ(unwritten.status, 1);
    // The scene is a good one, so the failure can only come from the writing; "-" is the name for
    // standard output, as on the command line.
    EXPECT_EQ(unwritten.err, "Couldn't write -.\n");
    // Like every other run form, a wrong count of names gives the usage text.
    const test_support::ProgramResult usage = test_support::run_program({"--check", "scene.rt3"}, folder);
    EXPECT_EQ(usage.status, 1);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix and leaves the rest of the usage text open.
    EXPECT_EQ(usage.err.rfind("usage: \n", 0), 0u);
}
