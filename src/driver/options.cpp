#include "driver/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "geometry/diagnostics.h"

std::string usage_text(const char *program) {
    const std::string name = program;
    return "usage: \n   " + name + " <infile.rt3> <outfile.ppm>\n or\n   " + name +
           " <infile.rt3> <infile.rtview> <outfilebasename>\n";
}

namespace {
int parse_thread_count(const char *text) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 1 || value > 4096)
        fail("Invalid thread count: %s\n", text);
    return static_cast<int>(value);
}
}  // namespace

Options parse_options(int argc, char **argv) {
    Options options;
    const char *program = argc > 0 ? argv[0] : "raytrace";
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (std::strncmp(argument, "--", 2) != 0) {
            options.positional.emplace_back(argument);
        } else if (std::strcmp(argument, "--threads") == 0) {
            if (i + 1 >= argc) fail("Missing value for --threads\n");
            options.threads = parse_thread_count(argv[++i]);
        } else if (std::strncmp(argument, "--threads=", 10) == 0) {
            options.threads = parse_thread_count(argument + 10);
        } else if (std::strcmp(argument, "--literal") == 0) {
            options.literal = true;
        } else if (std::strcmp(argument, "--help") == 0) {
            options.help = true;
        } else if (std::strcmp(argument, "--version") == 0) {
            options.version = true;
        } else {
            fail("Unknown option: %s\n%s", argument, usage_text(program).c_str());
        }
    }
    return options;
}
