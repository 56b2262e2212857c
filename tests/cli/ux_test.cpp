// The program as a person meets it: --help, --version, unknown options, and the progress line
// that appears on a terminal and nowhere else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "driver/progress.h"
#include "support/temp_dir.h"

using test_support::read_file;
using test_support::write_file;

namespace {
struct Output {
    int status = -1;  // exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;  // under a terminal: everything the terminal received
};


std::vector<char *> argument_vector(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

int exit_status(pid_t pid) {
    int raw = 0;
    if (pid < 0 || waitpid(pid, &raw, 0) != pid) return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Runs the program with standard output and standard error going to files.
Output run_redirected(std::vector<std::string> arguments, const std::string &folder) {
    const std::string out_path = folder + "stdout.txt";
    const std::string err_path = folder + "stderr.txt";
    arguments.insert(arguments.begin(), RAYTRACE_EXE);
    std::vector<char *> argv = argument_vector(arguments);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Output output;
    output.status = exit_status(pid);
    output.out = read_file(out_path);
    output.err = read_file(err_path);
    return output;
}

// Runs the program with standard error (and output) on a pseudo-terminal of the given width
// (0: the terminal does not say) and collects every byte the terminal receives.
Output run_on_terminal(std::vector<std::string> arguments, unsigned short columns = 0) {
    arguments.insert(arguments.begin(), RAYTRACE_EXE);
    std::vector<char *> argv = argument_vector(arguments);
    int terminal = -1;
    winsize size{};
    size.ws_col = columns;
    size.ws_row = columns > 0 ? 24 : 0;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    Output output;
    if (pid < 0) return output;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(terminal, buffer, sizeof buffer);
        if (count > 0) {
            output.err.append(buffer, static_cast<std::size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program has closed its side
        }
    }
    close(terminal);
    output.status = exit_status(pid);
    return output;
}

using test_support::have_pseudo_terminals;

// What is left on the screen after a terminal has shown the text: carriage return, line
// feed and "erase to end of line" act as on a terminal, every other byte is written at the
// cursor.
std::string screen_after(const std::string &text) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string &line = lines.back();
        if (text[i] == '\r') {
            column = 0;
        } else if (text[i] == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (text.compare(i, 3, "\x1b[K") == 0) {
            if (line.size() > column) line.resize(column);
            i += 2;
        } else {
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = text[i];
        }
    }
    std::string screen;
    for (std::size_t i = 0; i < lines.size(); ++i) screen += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    return screen;
}

std::string usage(const std::string &program) {
    return "usage: \n   " + program + " <infile.rt3> <outfile.ppm>\n or\n   " + program +
           " <infile.rt3> <infile.rtview> <outfilebasename>\n";
}

// Glass and mirror spheres with deep bounces, on one thread: the first finished row is shown at
// once, with its rate and the time left, long before the last row is in.
const char *const slow_scene = R"(RESOLUTION: 640 480
FIELD_OF_VIEW: 60
BACKGROUND: 0.1 0.1 0.2
MAX_BOUNCES: 12
NUM_LIGHTS: 1
LIGHT
POSITION: 0 5 0
DIRECTION: 0 -1 -1
INTENSITY: 1 1 1
EXPONENT: 0
CUTOFF: 180
ENDLIGHT
NUM_SPHERES: 3
SPHERE
CENTER: -1.1 0 -5
RADIUS: 1
DIFFUSE_COLOR: 0.2 0.2 0.2
DIFFUSE_COEFFICIENT: 0.2
SPECULAR_COLOR: 1 1 1
SPECULAR_COEFFICIENT: 0.6
SPECULAR_EXPONENT: 20
TRANSMISSION_COLOR: 1 1 1
TRANSMISSION_COEFFICIENT: 0.6
REFRACTION_INDEX: 1.5
ENDSPHERE
SPHERE
CENTER: 1.1 0 -5
RADIUS: 1
DIFFUSE_COLOR: 0.2 0.2 0.2
DIFFUSE_COEFFICIENT: 0.2
SPECULAR_COLOR: 1 1 1
SPECULAR_COEFFICIENT: 0.6
SPECULAR_EXPONENT: 20
TRANSMISSION_COLOR: 1 1 1
TRANSMISSION_COEFFICIENT: 0.6
REFRACTION_INDEX: 1.5
ENDSPHERE
SPHERE
CENTER: 0 -101 -5
RADIUS: 100
DIFFUSE_COLOR: 0.8 0.8 0.8
DIFFUSE_COEFFICIENT: 0.8
SPECULAR_COLOR: 1 1 1
SPECULAR_COEFFICIENT: 0.5
SPECULAR_EXPONENT: 10
ENDSPHERE
)";

// The second view looks up into the empty sky and is quick.
const char *const two_views = R"(NUM_VIEWS: 2
VIEW
EYE: 0 0 0
FORWARD: 0 0 -1
UP: 0 1 0
ENDVIEW
VIEW
EYE: 0 0 0
FORWARD: 0 1 0.2
UP: 0 0 -1
ENDVIEW
)";

// A camera with no forward direction: three warnings while the camera is set, then one for
// each of the four pixels once they are rendered.
const char *const tiny_scene = R"(RESOLUTION: 2 2
FIELD_OF_VIEW: 60
BACKGROUND: 0 0 0
NUM_LIGHTS: 0
NUM_SPHERES: 0
)";
const char *const degenerate_view = R"(NUM_VIEWS: 1
VIEW
EYE: 0 0 0
FORWARD: 0 0 0
UP: 0 1 0
ENDVIEW
)";
std::string warnings(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "Warning: Cannot normalize 0 vector!\n";
    return text;
}
}  // namespace

TEST(ProgressText, ShowsViewShareRateAndTimeLeft) {
    struct Row {
        const char *name;
        ProgressFigures figures;
        std::string expected;
    };
    const Row rows[] = {
        {"single image at the start", {0, 0, 0, 0, 0, 0.0, 0.0}, "  0%"},
        {"first view at the start", {0, 24, 0, 0, 0, 0.0, 0.0}, "view 1/24    0%"},
        // Half of one image in 2 s: 2 s more.
        {"single image half done", {0, 0, 50, 100, 3000000, 2.0, 2.0}, " 50%  1.50M rays/s  0:02 left"},
        // 3/24 views and a half in 70 s: 3.5/24 of the run, so 70 * 20.5 / 3.5 = 410 s.
        {"fourth view half done", {3, 24, 60, 120, 1500, 2.0, 70.0}, "view 4/24   50%  750 rays/s  6:50 left"},
        // Rounded down, never 100 % before the last row.
        {"almost done", {0, 0, 999, 1000, 25000, 10.0, 10.0}, " 99%  2.5k rays/s  0:01 left"},
        {"hours left", {0, 0, 1, 1000, 2000000000, 0.5, 10.0}, "  0%  4.00G rays/s  2:46:30 left"},
        {"no row done yet has no estimate", {1, 2, 0, 100, 0, 0.5, 3.0}, "view 2/2    0%"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(progress_text(row.figures), row.expected);
    }
}

TEST(ProgressLine, ShownOnTerminalDuringEachViewAndClearedAfter) {
    if (!have_pseudo_terminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    // A folder of its own: tests of other builds on this machine may run at the same time.
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    write_file(folder + "scene.rt3", slow_scene);
    write_file(folder + "walk.rtview", two_views);
    const Output terminal =
        run_on_terminal({"--threads=1", folder + "scene.rt3", folder + "walk.rtview", folder + "tty"});
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    const std::string &shown = terminal.err;
    EXPECT_NE(shown.find("\rview 1/2    0%"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\rview 2/2    0%"), std::string::npos) << shown;
    // At least one redraw while rows were traced, with a rate and an estimate.
    EXPECT_NE(shown.find(" rays/s  "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" left\x1b[K"), std::string::npos) << shown;
    // View 1's line is cleared before view 2's appears, and the last bytes clear the line.
    EXPECT_LT(shown.find("\r\x1b[K"), shown.find("view 2/2"));
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K");
    EXPECT_EQ(screen_after(shown), "");

    // The line changes nothing in the images.
    const Output redirected =
        run_redirected({"--threads=4", folder + "scene.rt3", folder + "walk.rtview", folder + "file"},
                       folder);
    ASSERT_EQ(redirected.status, 0);
    EXPECT_EQ(redirected.err, "");
    EXPECT_EQ(redirected.out, "");
    for (const char *index : {"0", "1"}) {
        SCOPED_TRACE(index);
        const std::string image = read_file(folder + "tty." + index + ".ppm");
        EXPECT_EQ(image.compare(0, 12, "P6\n640 480\n2"), 0);
        EXPECT_EQ(image, read_file(folder + "file." + index + ".ppm"));
    }
}

TEST(ProgressLine, WarningsStartOnACleanLine) {
    if (!have_pseudo_terminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    write_file(folder + "scene.rt3", tiny_scene);
    write_file(folder + "zero.rtview", degenerate_view);
    const std::vector<std::string> arguments{folder + "scene.rt3", folder + "zero.rtview",
                                             folder + "out"};
    const Output terminal = run_on_terminal(arguments);
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    EXPECT_NE(terminal.err.find("view 1/1"), std::string::npos) << terminal.err;
    // The terminal turns each line feed into a carriage return and a line feed; what remains
    // on the screen is the warnings and nothing of the progress line.
    EXPECT_EQ(screen_after(terminal.err), warnings(7)) << terminal.err;
}

// The line counts the views this run renders, not those of the file: of three views, one
// already written and one left out, the run shows "view 1/1".
TEST(ProgressLine, CountsOnlyTheViewsThisRunRenders) {
    if (!have_pseudo_terminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    write_file(folder + "scene.rt3", tiny_scene);
    std::string three_views = "NUM_VIEWS: 3\n";
    for (int i = 0; i < 3; ++i) three_views += "VIEW\nEYE: 0 0 0\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n";
    write_file(folder + "walk.rtview", three_views);
    write_file(folder + "out.1.ppm", "done");
    const Output terminal = run_on_terminal({"--skip-existing", "--views=1-", folder + "scene.rt3",
                                             folder + "walk.rtview", folder + "out"});
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    EXPECT_NE(terminal.err.find("\rview 1/1    0%"), std::string::npos) << terminal.err;
    EXPECT_EQ(terminal.err.find("/3"), std::string::npos) << terminal.err;
    EXPECT_EQ(terminal.err.find("/2"), std::string::npos) << terminal.err;
    EXPECT_EQ(screen_after(terminal.err), "");
    EXPECT_FALSE(test_support::exists(folder + "out.0.ppm"));
    EXPECT_EQ(read_file(folder + "out.1.ppm"), "done");
    EXPECT_TRUE(test_support::exists(folder + "out.2.ppm"));
}

TEST(ProgressLine, FitsANarrowTerminal) {
    if (!have_pseudo_terminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    write_file(folder + "scene.rt3", tiny_scene);
    write_file(folder + "walk.rtview", two_views);
    const Output terminal =
        run_on_terminal({folder + "scene.rt3", folder + "walk.rtview", folder + "out"}, 12);
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    // "view 2/2    0%" cut to 11 characters: a wrapped line could not be redrawn in place.
    EXPECT_NE(terminal.err.find("\rview 2/2   \x1b[K"), std::string::npos) << terminal.err;
    std::size_t start = 0;
    while ((start = terminal.err.find('\r', start)) != std::string::npos) {
        const std::size_t stop = terminal.err.find("\x1b[K", start);
        ASSERT_NE(stop, std::string::npos);
        EXPECT_LE(stop - start - 1, 11u) << terminal.err.substr(start + 1, stop - start - 1);
        start = stop;
    }
    EXPECT_EQ(screen_after(terminal.err), "");
}

TEST(ProgressLine, RedirectedStandardErrorHoldsOnlyTheMessages) {
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    write_file(folder + "scene.rt3", tiny_scene);
    write_file(folder + "zero.rtview", degenerate_view);
    write_file(folder + "slow.rt3", slow_scene);
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    const Row rows[] = {
        {"warnings of a view and its pixels",
         {folder + "scene.rt3", folder + "zero.rtview", folder + "out"}, 0, warnings(7)},
        {"a single image", {"--threads=2", folder + "slow.rt3", folder + "slow.ppm"}, 0, ""},
        {"an output file that cannot be written",
         {folder + "scene.rt3", folder + "missing/out.ppm"}, 1,
         "Couldn't open " + folder + "missing/out.ppm for writing.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Output output = run_redirected(row.arguments, folder);
        EXPECT_EQ(output.status, row.status);
        EXPECT_EQ(output.err, row.err);
        EXPECT_EQ(output.out, "");
    }
}

// A write that fails after the render clears the line before its message. A name that cannot
// be written fails before the render: the line, drawn right before each render, never appears.
TEST(ProgressLine, ClearedBeforeAFailureMessage) {
    if (!have_pseudo_terminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    write_file(folder + "scene.rt3", tiny_scene);
    write_file(folder + "slow.rt3", slow_scene);
    write_file(folder + "walk.rtview", two_views);
    // The second view's name is taken by a folder; the first view's image is written.
    std::filesystem::create_directory(folder + "taken.1.ppm");
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
        std::string shown;      // "" when no render starts at all
        std::string not_shown;  // the line of a render that must not start
        std::string message;
    };
    const Row rows[] = {
        {"a full device", {folder + "scene.rt3", "/dev/full"}, "  0%", "", "Couldn't write /dev/full.\n"},
        {"a missing folder", {folder + "slow.rt3", folder + "missing/out.png"}, "", "",
         "Couldn't open " + folder + "missing/out.png for writing.\n"},
        {"a missing folder, views", {folder + "slow.rt3", folder + "walk.rtview", folder + "missing/walk"},
         "", "", "Couldn't open " + folder + "missing/walk.0.ppm for writing.\n"},
        {"a folder name", {folder + "slow.rt3", folder}, "", "", "Couldn't open " + folder + " for writing.\n"},
        {"the second view's name", {folder + "scene.rt3", folder + "walk.rtview", folder + "taken"},
         "view 1/2", "view 2/2", "Couldn't open " + folder + "taken.1.ppm for writing.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Output terminal = run_on_terminal(row.arguments);
        EXPECT_EQ(terminal.status, 1);
        if (row.shown.empty()) {
            EXPECT_EQ(terminal.err.find('%'), std::string::npos) << terminal.err;
        } else {
            EXPECT_NE(terminal.err.find(row.shown), std::string::npos) << terminal.err;
        }
        if (!row.not_shown.empty()) {
            EXPECT_EQ(terminal.err.find(row.not_shown), std::string::npos) << terminal.err;
        }
        EXPECT_EQ(screen_after(terminal.err), row.message);
    }
    EXPECT_EQ(read_file(folder + "taken.0.ppm").substr(0, 7), "P6\n2 2\n");
}

namespace {
// Runs the program on a pseudo-terminal until its progress line shows that the render has
// begun, sends it the signal, and returns its raw wait status; everything the terminal
// received is in shown.
int interrupt_on_terminal(std::vector<std::string> arguments, int signal_number, std::string &shown) {
    arguments.insert(arguments.begin(), RAYTRACE_EXE);
    std::vector<char *> argv = argument_vector(arguments);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    bool sent = false;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(terminal, buffer, sizeof buffer);
        if (count > 0) {
            shown.append(buffer, static_cast<std::size_t>(count));
            if (!sent && shown.find("%") != std::string::npos) {
                kill(pid, signal_number);
                sent = true;
            }
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(terminal);
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) return -1;
    return raw;
}
}  // namespace

// Interrupted mid-render, the program removes its temporary file, leaves the old image alone,
// clears its line and dies of the signal it was sent, so the shell or scheduler can tell.
TEST(ProgressLine, InterruptedRenderLeavesTheOldImage) {
    if (!have_pseudo_terminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    // Seconds of work on one thread: the signal always arrives long before the write.
    std::string big_scene = slow_scene;
    big_scene.replace(big_scene.find("640 480"), 7, "2560 1920");
    write_file(folder + "scene.rt3", big_scene);
    write_file(folder + "walk.rtview", two_views);
    write_file(folder + "out.ppm", "old image");
    write_file(folder + "walk.0.png", "old view");
    struct Row {
        const char *name;
        int signal_number;
        std::vector<std::string> arguments;
    };
    const Row rows[] = {
        {"SIGTERM", SIGTERM, {"--threads=1", folder + "scene.rt3", folder + "out.ppm"}},
        {"SIGINT", SIGINT, {"--threads=1", folder + "scene.rt3", folder + "out.ppm"}},
        {"SIGHUP, views", SIGHUP,
         {"--threads=1", "--format=png", folder + "scene.rt3", folder + "walk.rtview", folder + "walk"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string shown;
        const int raw = interrupt_on_terminal(row.arguments, row.signal_number, shown);
        ASSERT_TRUE(WIFSIGNALED(raw)) << "status " << raw << ", terminal: " << shown;
        EXPECT_EQ(WTERMSIG(raw), row.signal_number);
        EXPECT_EQ(screen_after(shown), "") << shown;
        EXPECT_EQ(read_file(folder + "out.ppm"), "old image");
        EXPECT_EQ(read_file(folder + "walk.0.png"), "old view");
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"scene.rt3", "walk.rtview", "out.ppm", "walk.0.png"}));
    }
}

// A scene typed at a terminal: the reader takes each line as it is entered, so a bad first line
// is reported at once, before the input ends.
TEST(SceneOnTerminal, EachLineIsJudgedWhenEntered) {
    if (!have_pseudo_terminals()) GTEST_SKIP() << "no pseudo-terminals here";
    const test_support::TempDir scratch;
    const std::string image = scratch.path() + "/typed.ppm";
    std::vector<std::string> arguments{RAYTRACE_EXE, "/dev/stdin", image};
    std::vector<char *> argv = argument_vector(arguments);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    const std::string typed = "RESOLUTION: wide\n";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string seen;
    bool reported = false;
    for (int waited = 0; waited < 100 && !reported; ++waited) {  // up to 10 seconds
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char buffer[512];
            const ssize_t count = read(terminal, buffer, sizeof buffer);
            if (count <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(count));
        }
        reported = seen.find("Error reading RESOLUTION") != std::string::npos;
    }
    const char end_of_input = 4;  // Control-D, in case the program is still waiting
    if (!reported) {
        ASSERT_EQ(write(terminal, &end_of_input, 1), 1);
    }
    const int status = exit_status(pid);
    close(terminal);
    EXPECT_TRUE(reported) << "terminal showed: " << seen;
    EXPECT_EQ(status, 1);
}

TEST(HelpAndVersion, PrintToStandardOutputAndSucceed) {
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    write_file(folder + "scene.rt3", tiny_scene);
    const std::string exe = RAYTRACE_EXE;
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
    };
    // Help wins over file names, and nothing is rendered.
    const Row help_rows[] = {
        {"alone", {"--help"}},
        {"with a scene and an output", {folder + "scene.rt3", "--help", folder + "help.ppm"}},
        {"with the wrong count of names", {"--help", "a", "b", "c", "d"}},
    };
    for (const Row &row : help_rows) {
        SCOPED_TRACE(row.name);
        const Output output = run_redirected(row.arguments, folder);
        EXPECT_EQ(output.status, 0);
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(output.out.compare(0, usage(exe).size(), usage(exe)), 0) << output.out;
        for (const char *topic : {"--threads", "--version", "RESOLUTION:", "MAX_BOUNCES:",
                                  "ENDCYLINDER", "NUM_VIEWS:", "ENDVIEW", "Exit status"}) {
            EXPECT_NE(output.out.find(topic), std::string::npos) << topic;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "help.ppm"));

    const Output version = run_redirected({"--version"}, folder);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("raytrace ") + RAYTRACE_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    // Text that standard output cannot take (a full disk) ends in the write failure.
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        test_support::ProgramSetup full;
        full.standard_output = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full.standard_output, 0) << "/dev/full";
        const test_support::ProgramResult unwritten = test_support::run_program({option}, folder, full);
        close(full.standard_output);
        EXPECT_EQ(unwritten.status, 1);
        EXPECT_EQ(unwritten.err, "Couldn't write -.\n");
    }
}

TEST(Options, UnknownOptionPrintsItsNameAndTheUsage) {
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    write_file(folder + "scene.rt3", tiny_scene);
    const std::string exe = RAYTRACE_EXE;
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
        const char *option;
    };
    const Row rows[] = {
        {"alone", {"--verbose"}, "--verbose"},
        {"before a valid run", {"--fast", folder + "scene.rt3", folder + "out.ppm"}, "--fast"},
        {"after help", {"--help", "--Help"}, "--Help"},
        {"a bare double dash", {folder + "scene.rt3", "--", folder + "out.ppm"}, "--"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Output output = run_redirected(row.arguments, folder);
        EXPECT_EQ(output.status, 1);
        EXPECT_EQ(output.err, std::string("Unknown option: ") + row.option + "\n" + usage(exe));
        EXPECT_EQ(output.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "out.ppm"));
}

TEST(Options, AreNotCountedAsFileNames) {
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    write_file(folder + "scene.rt3", tiny_scene);
    const std::string exe = RAYTRACE_EXE;
    // One name and an option is still one name; a single dash is a name, not an option.
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--threads=2", folder + "scene.rt3"},
          std::vector<std::string>{"-h"},
          std::vector<std::string>{"a", "--threads", "3", "b", "c", "d"}}) {
        SCOPED_TRACE(arguments.front());
        const Output output = run_redirected(arguments, folder);
        EXPECT_EQ(output.status, 1);
        EXPECT_EQ(output.err, usage(exe));
    }
    const Output rendered =
        run_redirected({folder + "scene.rt3", "--threads", "2", folder + "out.ppm"}, folder);
    EXPECT_EQ(rendered.status, 0);
    EXPECT_EQ(rendered.err, "");
    EXPECT_EQ(read_file(folder + "out.ppm").size(), std::string("P6\n2 2\n255\n").size() + 12);
}

namespace {
// Runs tools/flythrough.py with the arguments; standard output and error go to files.
Output run_flythrough(const std::string &arguments, const std::string &folder) {
    const std::string command = "python3 " RAYTRACE_SOURCE_DIR "/tools/flythrough.py " + arguments +
                                " >" + folder + "fly_out.txt 2>" + folder + "fly_err.txt";
    const int raw = std::system(command.c_str());
    Output output;
    output.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    output.out = read_file(folder + "fly_out.txt");
    output.err = read_file(folder + "fly_err.txt");
    return output;
}

bool have_python() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }
}  // namespace

TEST(Flythrough, WritesViewFilesThatTheProgramRenders) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const test_support::TempDir scratch;
    const std::string folder = scratch.path() + "/";
    struct Row {
        const char *name;
        std::string arguments;
        std::string expected;
    };
    const auto view = [](const char *eye, const char *forward) {
        return std::string("VIEW\nEYE: ") + eye + "\nFORWARD: " + forward + "\nUP: 0 1 0\nENDVIEW\n";
    };
    const Row rows[] = {
        // The first view on the +z side, then anticlockwise seen from above, always facing the
        // centre; four views cover the circle without repeating the first.
        {"orbit", "orbit --center 1 0 -5 --radius 4 --height 2 --frames 4",
         "NUM_VIEWS: 4\n" + view("1 2 -1", "0 -2 -4") + view("5 2 -5", "-4 -2 0") +
             view("1 2 -9", "0 -2 4") + view("-3 2 -5", "4 -2 0")},
        // Both cameras exactly, and equal steps between them.
        {"line turning", "line --from-eye 0 0 0 --to-eye 0.3 0 -0.3 --from-forward 0 0 -1 "
                         "--to-forward 1 0 0 --frames 4",
         "NUM_VIEWS: 4\n" + view("0 0 0", "0 0 -1") + view("0.1 0 -0.1", "0.333333 0 -0.666667") +
             view("0.2 0 -0.2", "0.666667 0 -0.333333") + view("0.3 0 -0.3", "1 0 0")},
        {"line looking at a point", "line --from-eye 0 0 0 --to-eye 2 0 0 --look-at 1 0 -4 --frames 2",
         "NUM_VIEWS: 2\n" + view("0 0 0", "1 0 -4") + view("2 0 0", "-1 0 -4")},
    };
    write_file(folder + "scene.rt3", tiny_scene);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Output made = run_flythrough(row.arguments, folder);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.out, row.expected);
        write_file(folder + "path.rtview", made.out);
        const Output rendered =
            run_redirected({folder + "scene.rt3", folder + "path.rtview", folder + "frame"}, folder);
        EXPECT_EQ(rendered.status, 0);
        EXPECT_EQ(rendered.err, "");
    }
    EXPECT_TRUE(std::filesystem::exists(folder + "frame.3.ppm"));

    // A camera that looks at its own eye has no direction: refused before any view is written.
    const Output refused =
        run_flythrough("line --from-eye 0 0 0 --to-eye 2 0 0 --look-at 2 0 0 --frames 3", folder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "flythrough.py: view 2: the eye is at the point it looks at\n");

    // A file that cannot be written is a message and status 1, not a traceback.
    const Output unwritable =
        run_flythrough("orbit --center 0 0 0 --radius 1 --frames 2 -o " + folder + "missing/path.rtview", folder);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err,
              "flythrough.py: cannot write " + folder + "missing/path.rtview: No such file or directory\n");
}

// The help's recipe is one to copy: a single % in the frame pattern, and a video that ordinary
// players accept.
TEST(Flythrough, HelpShowsAPlayableRecipe) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const test_support::TempDir scratch;
    const Output help = run_flythrough("--help", scratch.path() + "/");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("-i out.%02d.png -pix_fmt yuv420p out.mp4"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("%%"), std::string::npos) << help.out;
}

namespace {
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The man page's lines as a reader sees them: font changes dropped, escaped characters plain.
std::vector<std::string> man_page_lines() {
    std::string text = read_file(RAYTRACE_SOURCE_DIR "/docs/raytrace.1");
    for (const char *font : {"\\fB", "\\fI", "\\fR", "\\fP", "\\&"}) text = replace_all(text, font, "");
    text = replace_all(replace_all(text, "\\(aq", "'"), "\\-", "-");
    std::vector<std::string> lines;
    std::istringstream stream(replace_all(text, "\\e", "\\"));
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The contents of the ordinary string literals of a C++ source file, escapes as written.
// Comments, character literals and raw strings are skipped.
std::vector<std::string> string_literals(const std::string &source) {
    std::vector<std::string> literals;
    std::size_t i = 0;
    while (i < source.size()) {
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
        } else if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i);
            if (i != std::string::npos) i += 2;
        } else if (source.compare(i, 2, "R\"") == 0) {
            const std::size_t open = source.find('(', i);
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            i = source.find(close, open);
            if (i != std::string::npos) i += close.size();
        } else if (source[i] == '\'' || source[i] == '"') {
            const char quote = source[i];
            std::size_t end = i + 1;
            while (end < source.size() && source[end] != quote) end += source[end] == '\\' ? 2 : 1;
            if (quote == '"') literals.push_back(source.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            ++i;
        }
    }
    return literals;
}

// Whether some line of the man page holds the message line, each %s standing for any text
// (so "%s #%d: Couldn't read RADIUS." is found as the sphere's or the cylinder's message).
bool described(const std::vector<std::string> &man, const std::string &message) {
    for (const std::string &line : man) {
        std::size_t at = 0;
        std::size_t start = 0;
        bool found = true;
        while (found) {
            const std::size_t stop = message.find("%s", start);
            const std::string part = message.substr(start, stop == std::string::npos ? stop : stop - start);
            at = line.find(part, at);
            found = at != std::string::npos;
            if (stop == std::string::npos) break;
            at += part.size();
            start = stop + 2;
        }
        if (found) return true;
    }
    return false;
}
}  // namespace

// Every text the program can print that ends a line is in docs/raytrace.1: a message added
// to the program without a word in the man page fails here.
TEST(ManPage, DescribesEveryMessage) {
    const std::vector<std::string> man = man_page_lines();
    ASSERT_FALSE(man.empty());
    EXPECT_EQ(man[0].rfind(".TH RAYTRACE 1 ", 0), 0u) << man[0];
    EXPECT_NE(man[0].find("\"raytrace " RAYTRACE_VERSION "\""), std::string::npos)
        << man[0] << ": the man page's version differs from the project's";
    int lines_checked = 0;
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(RAYTRACE_SOURCE_DIR "/src")) {
        if (!entry.is_regular_file()) continue;
        for (std::string text : string_literals(read_file(entry.path().string()))) {
            if (text.find("\\n") == std::string::npos) continue;
            text = replace_all(text, "\\\"", "\"");
            std::size_t start = 0;
            for (;;) {
                const std::size_t stop = text.find("\\n", start);
                std::string line = text.substr(start, stop == std::string::npos ? stop : stop - start);
                const std::size_t first = line.find_first_not_of(' ');
                const std::size_t last = line.find_last_not_of(' ');
                line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
                if (!line.empty() && line != "%s") {
                    SCOPED_TRACE(entry.path().filename().string() + ": " + line);
                    EXPECT_TRUE(described(man, line)) << "describe it in docs/raytrace.1";
                    ++lines_checked;
                }
                if (stop == std::string::npos) break;
                start = stop + 2;
            }
        }
    }
    // The scan itself found the program's messages.
    EXPECT_GT(lines_checked, 50);
}

namespace {
// The option names ("--size", "--skip-existing") that a text mentions.
std::set<std::string> options_named(const std::string &text) {
    std::set<std::string> names;
    const std::regex option("--[a-z][a-z-]*");
    for (auto match = std::sregex_iterator(text.begin(), text.end(), option); match != std::sregex_iterator();
         ++match)
        names.insert(match->str());
    return names;
}

// How many of the entries (each the heading of one option's description) name the option.
int entries_naming(const std::vector<std::string> &entries, const std::string &option) {
    int count = 0;
    for (const std::string &entry : entries) count += static_cast<int>(options_named(entry).count(option));
    return count;
}
}  // namespace

// Every option the parser takes has exactly one entry in --help, one row in the README's table
// and one entry under the man page's OPTIONS, and none of them names an option it does not take.
TEST(Documentation, EveryOptionHasOneEntryInEachPlace) {
    std::set<std::string> options;  // the parser's own names: "--threads=" is --threads
    for (const std::string &text : string_literals(read_file(RAYTRACE_SOURCE_DIR "/src/driver/options.cpp")))
        if (text.rfind("--", 0) == 0) {
            const std::set<std::string> named = options_named(text);
            options.insert(named.begin(), named.end());
        }
    for (const char *known : {"--threads", "--size", "--check", "--stats", "--version"})
        ASSERT_EQ(options.count(known), 1u) << known << ": the parser's names were not found";

    // --help: an entry is a line that starts "  --", up to the gap before its description.
    const test_support::TempDir scratch;
    const Output help = run_redirected({"--help"}, scratch.path() + "/");
    ASSERT_EQ(help.status, 0);
    std::vector<std::string> help_entries;
    std::istringstream help_lines(help.out);
    for (std::string line; std::getline(help_lines, line);)
        if (line.rfind("  --", 0) == 0) help_entries.push_back(line.substr(0, line.find("  ", 2)));
    // The README: the first cell of each row of the first "| option | meaning |" table.
    std::vector<std::string> readme_entries;
    std::istringstream readme_lines(read_file(RAYTRACE_SOURCE_DIR "/README.md"));
    bool in_table = false;
    for (std::string line; std::getline(readme_lines, line);) {
        if (line == "| option | meaning |") {
            in_table = readme_entries.empty();
        } else if (line.rfind('|', 0) != 0) {
            in_table = false;
        } else if (in_table && line.rfind("|--", 0) != 0) {
            readme_entries.push_back(line.substr(0, line.find('|', 1)));
        }
    }
    // The man page: the tag line after each .TP between ".SH OPTIONS" and the next section.
    std::vector<std::string> man_entries;
    const std::vector<std::string> man = man_page_lines();
    bool in_options = false;
    for (std::size_t i = 0; i + 1 < man.size(); ++i) {
        if (man[i].rfind(".SH", 0) == 0) in_options = man[i] == ".SH OPTIONS";
        if (in_options && man[i] == ".TP") man_entries.push_back(man[i + 1]);
    }

    const std::pair<const char *, const std::vector<std::string> *> places[] = {
        {"--help", &help_entries}, {"README.md", &readme_entries}, {"docs/raytrace.1", &man_entries}};
    for (const auto &[place, entries] : places) {
        SCOPED_TRACE(place);
        for (const std::string &option : options) EXPECT_EQ(entries_naming(*entries, option), 1) << option;
        for (const std::string &entry : *entries)
            for (const std::string &named : options_named(entry))
                EXPECT_EQ(options.count(named), 1u) << named << " is no option of the program: " << entry;
    }
}
