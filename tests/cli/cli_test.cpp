// Runs the built program end to end: exact messages, exit statuses and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {
struct Result {
    int status = -1;
    std::string err;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Result run_program(const std::string &arguments) {
    const std::string err_path = testing::TempDir() + "cli_stderr.txt";
    const std::string command = std::string(RAYTRACE_EXE) + " " + arguments + " 2>" + err_path;
    const int raw = std::system(command.c_str());
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.err = read_file(err_path);
    return result;
}
}  // namespace

TEST(CommandLine, WrongArgumentCountsPrintUsage) {
    const std::string exe = RAYTRACE_EXE;
    const std::string usage = "usage: \n   " + exe + " <infile.rt3> <outfile.ppm>\n or\n   " + exe +
                              " <infile.rt3> <infile.rtview> <outfilebasename>\n";
    for (const char *arguments : {"", "a", "a b c d", "a b c d e"}) {
        SCOPED_TRACE(arguments);
        const Result result = run_program(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, usage);
    }
}
