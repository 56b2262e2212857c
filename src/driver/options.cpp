/*
 * Turns the command line into an Options value in one pass from left to right. Arguments that
 * begin with "--" are matched one after another against the known names, their values parsed and
 * checked by helpers, and the others collected in order as positional. A bad value or an unknown
 * name ends the pass at once through fail. How options fit together, and how many file names there
 * must be, is left to run.
 */
#include "driver/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "geometry/diagnostics.h"
#include "render/image.h"

std::string usage_text(const char *program) {
    const std::string name = program;
    return "usage: \n   " + name + " <infile.rt3> <outfile.ppm>\n or\n   " + name +
           " <infile.rt3> <infile.rtview> <outfilebasename>\n";
}

namespace {
int parse_thread_count(const char *text) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would reject
    // a good number.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // "8x" leaves end at the x and "" leaves it at the start, so both are refused. So is 0, which
    // keeps 0 in Options free to mean that no count was given.
    if (end == text || *end != '\0' || errno != 0 || value < 1 || value > 4096)
        fail("Invalid thread count: %s\n", text);
    return static_cast<int>(value);
}

// The value of an option written "--name VALUE" or "--name=VALUE"; nullptr when argument is
// not that option. Advances i past a separate value.
const char *option_value(const char *name, int argc, char **argv, int &i) {
    const char *argument = argv[i];
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0) return nullptr;
    // "--threads=" yields an empty string, not nullptr, so the option still counts as matched and
    // its parser judges the value.
    if (argument[length] == '=') return argument + length + 1;
    if (argument[length] != '\0') return nullptr;
    if (i + 1 >= argc) fail("Missing value for %s\n", name);
    return argv[++i];
}

// One run of decimal digits, nothing before or after it, no sign; false past INT_MAX.
bool parse_dimension(const char *&text, int &value) {
    if (*text < '0' || *text > '9') return false;
    long long number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        number = number * 10 + (*text - '0');
        // Tested after each digit, so number is at most INT_MAX before the next step and the
        // product cannot overflow long long.
        if (number > INT_MAX) return false;
    }
    value = static_cast<int>(number);
    return true;
}

// "WxH", both at least 1, of a size the image can be made at.
void set_size(Options &options, const char *text) {
    const char *rest = text;
    int width = 0;
    int height = 0;
    // The tests run left to right and move rest along: for "640x480" it stands at the x, then at
    // the 4, then at the end.
    const bool valid = parse_dimension(rest, width) && *rest++ == 'x' && parse_dimension(rest, height) &&
                       *rest == '\0' && width > 0 && height > 0 && image_size_representable(width, height);
    if (!valid) fail("Invalid size: %s\n", text);
    options.size_given = true;
    options.width = width;
    options.height = height;
}

void note_view_file_option(Options &options, const char *name) {
    if (options.view_file_option.empty()) options.view_file_option = name;
}

void set_format(Options &options, const char *text) {
    if (!parse_format(text, options.format)) fail("Invalid image format: %s\n", text);
    // Tells an explicit ppm from the default one; without it, run lets a single image's name
    // choose.
    options.format_given = true;
}
}  // namespace

Options parse_options(int argc, char **argv) {
    Options options;
    const char *program = argc > 0 ? argv[0] : "raytrace";
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (std::strncmp(argument, "--", 2) != 0) {
            options.positional.emplace_back(argument);
        } else if (const char *count = option_value("--threads", argc, argv, i)) {
            options.threads = parse_thread_count(count);
        } else if (const char *list = option_value("--views", argc, argv, i)) {
            if (!parse_view_list(list, options.selection.ranges)) fail("Invalid view list: %s\n", list);
            note_view_file_option(options, "--views");
        } else if (const char *shard = option_value("--shard", argc, argv, i)) {
            if (!parse_shard(shard, options.selection.shard_index, options.selection.shard_count))
                fail("Invalid shard: %s\n", shard);
            note_view_file_option(options, "--shard");
        } else if (std::strcmp(argument, "--skip-existing") == 0) {
            options.selection.skip_existing = true;
            note_view_file_option(options, "--skip-existing");
        } else if (const char *format = option_value("--format", argc, argv, i)) {
            set_format(options, format);
        } else if (const char *size = option_value("--size", argc, argv, i)) {
            set_size(options, size);
        } else if (std::strcmp(argument, "--literal") == 0) {
            options.literal = true;
        } else if (std::strcmp(argument, "--check") == 0) {
            options.check = true;
        } else if (std::strcmp(argument, "--stats") == 0) {
            options.stats = true;
        } else if (std::strcmp(argument, "--help") == 0) {
            options.help = true;
        } else if (std::strcmp(argument, "--version") == 0) {
            options.version = true;
        } else {
            // "--help" does not end the loop, so an unknown option after it still fails.
            fail("Unknown option: %s\n%s", argument, usage_text(program).c_str());
        }
    }
    return options;
}
