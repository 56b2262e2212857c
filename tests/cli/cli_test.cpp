// Runs the built program end to end: exact messages, exit statuses and files.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/program.h"

using test_support::run_program;

TEST(CommandLine, WrongArgumentCountsPrintUsage) {
    const test_support::TempDir dir;
    const std::string exe = RAYTRACE_EXE;
    const std::string usage = "usage: \n   " + exe + " <infile.rt3> <outfile.ppm>\n or\n   " + exe +
                              " <infile.rt3> <infile.rtview> <outfilebasename>\n";
    // Real file names: nothing is read or written before the count is checked.
    test_support::write_file(dir / "scene.rt3", "RESOLUTION: 1 1\n");
    const std::vector<std::vector<std::string>> argument_lists = {
        {}, {"scene.rt3"}, {"scene.rt3", "out.ppm", "views", "walk"}, {"a", "b", "c", "d", "e"}};
    for (const auto &arguments : argument_lists) {
        SCOPED_TRACE(arguments.size());
        const test_support::ProgramResult result = run_program(arguments, dir.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, usage);
        EXPECT_EQ(test_support::files_in(dir.path()), std::set<std::string>{"scene.rt3"});
    }
}
