// Where a reader stopped: the line under its message when standard error is a terminal, and
// not one byte of it when standard error is a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace {
// Writes a folder of broken and sound scene and view files, then runs the program on them twice
// for each table row, first with standard error on a pseudo-terminal and then with it going to a
// file. Both runs must exit with status 1 and give the same message; the terminal run must add the
// row's detail line after it. The folder's listing is taken before the first run and compared
// after each pair, so an output file left by a failed run shows up.
const std::string header = "RESOLUTION: 4 3\nFIELD_OF_VIEW: 60\nBACKGROUND: 0 0 0\nNUM_LIGHTS: 0\n";
// Built from header, so it must stay below it: strings in one file are initialised in the order
// they are defined. It is a complete scene, which lets the view-file rows get past the scene and
// fail on their second argument.
const std::string good_scene = header + "NUM_SPHERES: 0\n";

// Gives count blocks of nine lines each, numbered from 0; the block whose index equals bad_radius
// gets a radius that is not a number. An index outside the range, such as -1, leaves every block
// valid.
std::string sphere_blocks(int count, int bad_radius) {
    std::string blocks;
    for (int i = 0; i < count; ++i)
        blocks += "SPHERE\nCENTER: " + std::to_string(i) + " 0 -5\n" + (i == bad_radius ? "RADIUS: x\n" : "RADIUS: 1\n") +
                  "DIFFUSE_COLOR: 1 0 0\nDIFFUSE_COEFFICIENT: 0.5\nSPECULAR_COLOR: 1 1 1\n"
                  "SPECULAR_COEFFICIENT: 0.1\nSPECULAR_EXPONENT: 8\nENDSPHERE\n";
    return blocks;
}
}  // namespace

// A table of broken inputs for both readers. Lines are counted from 1: the header takes lines 1
// to 4, NUM_SPHERES line 5, and sphere block n lines 6 + 9n to 14 + 9n.
TEST(LineDetail, ShownOnATerminalAndNeverWhenRedirected) {
    // run_on_terminal fails the test when it can't open a terminal, so the lack of one has to be
    // caught here first.
    if (!test_support::have_pseudo_terminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    const test_support::TempDir scratch;
    const std::string folder = scratch / "work";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const auto put = [&](const std::string &name, const std::string &text) {
        test_support::write_file(folder + "/" + name, text);
    };
    put("good.rt3", good_scene);
    put("crlf.rt3", "RESOLUTION: 4 3\r\nFIELD_OF_VIEW:\tsixty\r\n");
    // The escape and bell bytes must come out as visible text. In the expected line the quoted
    // part is 80 characters: 27 for the key and escaped controls, 50 of the 100 x's, and 3 dots.
    put("hostile.rt3", "RESOLUTION:\x1b]0;owned\x07" + std::string(100, 'x') + "\n");
    put("ends.rt3", header + "NUM_SPHERES: 1\nSPHERE\n  CENTER: 0 0 -5\n\n");
    put("empty.rt3", "");
    ASSERT_EQ(mkdir((folder + "/scenes").c_str(), 0700), 0);
    put("walk.rtview", "NUM_VIEWS: 2\nVIEW\nEYE: 0 0 5\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n# end\n");
    put("bad.rtview", "# two views\nNUM_VIEWS: 2\nVIEW\nEYE: 0 0 5\nFORWARD: 0 0\nUP: 0 1 0\nENDVIEW\n");
    // Large enough (about 6 MB) that its sphere blocks are shared out to threads.
    put("big.rt3", header + "NUM_SPHERES: 40000\n" + sphere_blocks(40000, 15000));
    put("big_short.rt3", header + "NUM_SPHERES: 40001\n" + sphere_blocks(40000, -1));
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
        const char *message;
        // A std::string, so that message + detail below concatenates; two plain character pointers
        // could not be added.
        std::string detail;
    };
    // The bad radius is the third line of block 15000: 6 + 9 * 15000 + 2 = 135008, expected alike
    // from the threaded and the --literal run.
    const Row rows[] = {
        {"a key line, CRLF ends and a tab", {"crlf.rt3", "out.ppm"}, "Error reading FIELD_OF_VIEW\n",
         "  at crlf.rt3:2: FIELD_OF_VIEW:\\tsixty\n"},
        {"terminal controls, cut to width", {"hostile.rt3", "out.ppm"}, "Error reading RESOLUTION\n",
         "  at hostile.rt3:1: RESOLUTION:\\x1b]0;owned\\x07" + std::string(50, 'x') + "...\n"},
        {"the end of the file, after a blank line", {"ends.rt3", "out.ppm"}, "Sphere #0: Couldn't read RADIUS.\n",
         "  at ends.rt3:8: end of file after: (blank line)\n"},
        {"an empty file", {"empty.rt3", "out.ppm"}, "Error reading RESOLUTION\n", "  at empty.rt3: empty file\n"},
        {"a directory", {"scenes/", "out.ppm"}, "Error reading RESOLUTION\n", "  at scenes/: is a directory\n"},
        {"a scene file that is not there", {"missing.rt3", "out.ppm"}, "Cannot open input file: missing.rt3\n",
         "  at missing.rt3: No such file or directory\n"},
        {"a view file in the scene's place", {"walk.rtview", "out.ppm"}, "Error reading RESOLUTION\n",
         "  at walk.rtview:1: NUM_VIEWS: 2 (a view file, not a scene file)\n"},
        {"a large file read on threads", {"--threads=4", "big.rt3", "out.ppm"},
         "Sphere #15000: Couldn't read RADIUS.\n", "  at big.rt3:135008: RADIUS: x\n"},
        {"the same file read in one pass", {"--literal", "big.rt3", "out.ppm"},
         "Sphere #15000: Couldn't read RADIUS.\n", "  at big.rt3:135008: RADIUS: x\n"},
        {"a large file that ends early, on threads", {"--threads=4", "big_short.rt3", "out.ppm"},
         "Sphere #40000: Couldn't read CENTER.\n", "  at big_short.rt3:360005: end of file after: ENDSPHERE\n"},
        {"a view line", {"good.rt3", "bad.rtview", "out"}, "View #0: Can't read FORWARD\n",
         "  at bad.rtview:5: FORWARD: 0 0\n"},
        {"a view file that ends early", {"good.rt3", "walk.rtview", "out"}, "View #1: Can't read VIEW\n",
         "  at walk.rtview:7: end of file after: # end\n"},
        {"a scene file in the view file's place", {"good.rt3", "good.rt3", "out"}, "Error reading NUM_VIEWS\n",
         "  at good.rt3:1: RESOLUTION: 4 3 (a scene file, not a view file)\n"},
        {"a view file that is not there", {"good.rt3", "missing.rtview", "out"},
         "Cannot open view file: missing.rtview\n", "  at missing.rtview: No such file or directory\n"},
        {"an empty view file", {"good.rt3", "empty.rt3", "out"}, "Error reading NUM_VIEWS\n",
         "  at empty.rt3: empty file\n"},
        {"a directory in the view file's place", {"good.rt3", "scenes/", "out"}, "Error reading NUM_VIEWS\n",
         "  at scenes/: is a directory\n"},
    };
    // Must follow the last file written above. Captured output streams live in a separate
    // temporary folder, so they don't disturb the comparison.
    const std::set<std::string> files_before = test_support::files_in(folder);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const test_support::ProgramResult shown =
            test_support::run_on_terminal(row.arguments, folder, test_support::Stream::standard_error);
        // A run killed by a signal has status -1, so this also rules out a crash.
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(shown.err, row.message + row.detail);
        const test_support::ProgramResult redirected = test_support::run_program(row.arguments, folder);
        EXPECT_EQ(redirected.status, 1);
        EXPECT_EQ(redirected.err, row.message);  // exactly the message: not one byte more
        EXPECT_EQ(test_support::files_in(folder), files_before);
    }
}
