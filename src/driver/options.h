// Options: the arguments that begin with "--", and the positional arguments left after them.
#pragma once
#include <string>
#include <vector>

#include "driver/view_selection.h"
#include "output/image_format.h"

struct Options {
    std::vector<std::string> positional;  // counted exactly as if no option had been given
    int threads = 0;                      // 0: every hardware thread
    bool literal = false;                 // the plain octree walks (tests and benchmarks)
    bool stats = false;                   // what the run cost, on standard error at its end
    bool format_given = false;            // --format: format holds the choice
    ImageFormat format = ImageFormat::ppm;
    bool size_given = false;              // --size: width and height replace the file's
    int width = 0;
    int height = 0;
    bool check = false;                   // read the input, summarise it, render nothing
    bool help = false;
    bool version = false;
    ViewSelection selection;              // --views, --shard, --skip-existing
    std::string view_file_option;         // the first of those given, as named: "" for none
};

// Every argument after the program name that begins with "--" is an option; "--threads",
// "--views", "--shard", "--format" and "--size" take the next argument as their value, or the
// text after "=" ("--threads=N"); one given twice keeps the value given last. Throws a Failure
// for an unknown option (with the usage text) or a bad value, before any file is read.
Options parse_options(int argc, char **argv);

// The four-line usage text, with the program name as invoked.
std::string usage_text(const char *program);
