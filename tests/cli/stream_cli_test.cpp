// The output name "-" end to end: images on standard output (one, or every view's in order),
// the same bytes the files get; refused on a terminal; a reader that quits; a video made by
// ffmpeg from the stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cli/program.h"
#include "cli/scenes.h"
#include "output/image_format.h"

using test_support::files_in;
using test_support::read_file;
using test_support::run_program;
using test_support::TempDir;
using test_support::write_file;

namespace {
const std::string small_scene = test_support::lit_sphere_scene(9, 6);

// count views stepping sideways along x, all looking down -z at the sphere.
std::string walk(int count) {
    std::string text = "NUM_VIEWS: " + std::to_string(count) + "\n";
    for (int i = 0; i < count; ++i)
        text += "VIEW\nEYE: " + std::to_string(0.2 * i - 1) + " 0 0\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n";
    return text;
}

// Splits a stream of P6 images into whole images, as a reader of the stream must: the header's
// size says where each ends. Anything that does not parse fails the test.
std::vector<std::string> ppm_frames(const std::string &stream) {
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at < stream.size()) {
        int width = -1;
        int height = -1;
        int consumed = 0;
        const std::string head = stream.substr(at, 64);
        if (std::sscanf(head.c_str(), "P6\n%d %d\n255\n%n", &width, &height, &consumed) != 2 || consumed == 0) {
            ADD_FAILURE() << "no PPM header at byte " << at;
            break;
        }
        const std::size_t size = static_cast<std::size_t>(consumed) + static_cast<std::size_t>(width) * height * 3;
        if (at + size > stream.size()) {
            ADD_FAILURE() << "image at byte " << at << " is cut short";
            break;
        }
        frames.push_back(stream.substr(at, size));
        at += size;
    }
    return frames;
}

std::uint32_t big_endian(const std::string &bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
    return value;
}

// The same for PNG: the signature, then chunks (length, type, data, CRC) up to IEND.
std::vector<std::string> png_frames(const std::string &stream) {
    static const std::string signature = "\x89PNG\r\n\x1a\n";
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at < stream.size()) {
        if (stream.compare(at, signature.size(), signature) != 0) {
            ADD_FAILURE() << "no PNG signature at byte " << at;
            break;
        }
        std::size_t end = at + signature.size();
        bool complete = false;
        while (!complete && end + 8 <= stream.size()) {
            const std::size_t length = big_endian(stream, end);
            complete = stream.compare(end + 4, 4, "IEND") == 0;
            end += 12 + length;
        }
        if (!complete || end > stream.size()) {
            ADD_FAILURE() << "image at byte " << at << " is cut short";
            break;
        }
        frames.push_back(stream.substr(at, end - at));
        at = end;
    }
    return frames;
}

std::string joined(const std::vector<std::string> &arguments) {
    std::string text;
    for (const std::string &word : arguments) text += word + " ";
    return text;
}
}  // namespace

// What "-" receives is what the files of the same run receive: one image, or each selected
// view's in order, read back image by image; and no file (temporary or not) appears.
TEST(StandardOutput, CarriesTheImagesTheFilesGet) {
    const TempDir dir;
    write_file(dir / "scene.rt3", small_scene);
    write_file(dir / "walk.rtview", walk(5));
    struct Row {
        std::string format;
        std::vector<std::string> options;
        std::vector<std::string> files;  // what the same run writes with names, in view order
    };
    const Row rows[] = {
        {"ppm", {}, {"one.ppm"}},
        {"png", {}, {"one.png"}},
        {"exr", {}, {"one.exr"}},
        {"ppm", {"walk.rtview"}, {"walk.0.ppm", "walk.1.ppm", "walk.2.ppm", "walk.3.ppm", "walk.4.ppm"}},
        {"png", {"walk.rtview"}, {"walk.0.png", "walk.1.png", "walk.2.png", "walk.3.png", "walk.4.png"}},
        {"exr", {"walk.rtview"}, {"walk.0.exr", "walk.1.exr", "walk.2.exr", "walk.3.exr", "walk.4.exr"}},
        {"ppm", {"--views=1-2,4", "walk.rtview"}, {"walk.1.ppm", "walk.2.ppm", "walk.4.ppm"}},
        {"ppm", {"--shard=1/2", "walk.rtview"}, {"walk.1.ppm", "walk.3.ppm"}},
        {"png", {"--size=5x7", "walk.rtview"}, {"walk.0.png", "walk.1.png", "walk.2.png", "walk.3.png", "walk.4.png"}},
    };
    for (const Row &row : rows) {
        const bool views = row.files.size() > 1 || row.files[0].rfind("walk", 0) == 0;
        std::vector<std::string> arguments = row.options;
        if (views) arguments.pop_back();
        arguments.insert(arguments.begin(), "--format=" + row.format);
        arguments.push_back("scene.rt3");
        if (views) arguments.push_back("walk.rtview");
        std::vector<std::string> named = arguments;
        named.push_back(views ? "walk" : row.files[0]);
        arguments.push_back("-");
        SCOPED_TRACE(joined(arguments));
        const test_support::ProgramResult streamed = run_program(arguments, dir.path());
        if (row.format == "exr" && !exr_supported()) {
            EXPECT_EQ(streamed.status, 1);
            EXPECT_EQ(streamed.err, "This build cannot write OpenEXR files: -\n");
            continue;
        }
        ASSERT_EQ(streamed.status, 0) << streamed.err;
        EXPECT_EQ(streamed.err, "");
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"scene.rt3", "walk.rtview"}));
        ASSERT_EQ(run_program(named, dir.path()).status, 0);
        std::string files;
        for (const std::string &name : row.files) files += read_file(dir / name);
        if (row.format == "exr") {
            EXPECT_EQ(streamed.out, files);  // no framing of our own to read EXR by
        } else {
            const std::vector<std::string> frames =
                row.format == "ppm" ? ppm_frames(streamed.out) : png_frames(streamed.out);
            ASSERT_EQ(frames.size(), row.files.size());
            for (std::size_t i = 0; i < frames.size(); ++i)
                EXPECT_EQ(frames[i], read_file(dir / row.files[i])) << row.files[i];
        }
        for (const std::string &name : row.files) std::filesystem::remove(dir / name);
    }
    // A file that is really called "-" is named with its folder.
    const test_support::ProgramResult file = run_program({"scene.rt3", "./-"}, dir.path());
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, "");
    EXPECT_EQ(read_file(dir / "-").substr(0, 9), "P6\n9 6\n25");
}

// With no files there is nothing to skip: the run is refused, before anything is read.
TEST(StandardOutput, SkipExistingIsRefused) {
    const TempDir dir;
    const test_support::ProgramResult result =
        run_program({"--skip-existing", "missing.rt3", "missing.rtview", "-"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Option --skip-existing needs output files\n");
    EXPECT_EQ(result.out, "");
}

// Standard output appended to the scene file or the view file (">> scene.rt3"): refused
// before anything is rendered, and the file keeps exactly what it held.
TEST(StandardOutput, AppendedToAnInputFileIsRefused) {
    const TempDir dir;
    write_file(dir / "scene.rt3", small_scene);
    write_file(dir / "walk.rtview", walk(2));
    struct Row {
        std::string appended_to;
        std::vector<std::string> arguments;
    };
    const Row rows[] = {
        {"scene.rt3", {"scene.rt3", "-"}},
        {"scene.rt3", {"scene.rt3", "walk.rtview", "-"}},
        {"walk.rtview", {"scene.rt3", "walk.rtview", "-"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(joined(row.arguments) + ">> " + row.appended_to);
        const std::string before = read_file(dir / row.appended_to);
        test_support::ProgramSetup appending;
        appending.standard_output = open((dir / row.appended_to).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(appending.standard_output, 0);
        const test_support::ProgramResult result = run_program(row.arguments, dir.path(), appending);
        close(appending.standard_output);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Output file is an input file: -\n");
        EXPECT_EQ(read_file(dir / row.appended_to), before);
    }
}

namespace {
// Runs the program with standard output on the write end of a pipe, reads keep bytes from the
// other end, closes it (the reader quits) and waits. Standard error goes to a file.
test_support::ProgramResult run_into_quitting_reader(const std::vector<std::string> &arguments,
                                                     const std::string &cwd, std::size_t keep) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    // As small as a pipe gets, so that the images never fit into it whole.
    fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
    test_support::ProgramSetup setup;
    setup.standard_output = pipe_ends[1];
    std::string received;
    test_support::ProgramResult result = run_program(arguments, cwd, setup, [&] {
        close(pipe_ends[1]);
        pipe_ends[1] = -1;
        test_support::read_into(pipe_ends[0], received, keep);
        close(pipe_ends[0]);  // the reader quits
        pipe_ends[0] = -1;
    });
    for (const int end : pipe_ends)
        if (end >= 0) close(end);
    result.out = received;
    return result;
}
}  // namespace

// The reader quits before, or in the middle of, the images: the write fails, the run ends with
// the message and status 1 instead of being killed by SIGPIPE.
TEST(StandardOutput, ReaderThatQuitsEndsTheRun) {
    const TempDir dir;
    // Each image is larger than a pipe holds, so the program is still writing when the reader quits.
    write_file(dir / "scene.rt3", test_support::lit_sphere_scene(200, 150));
    write_file(dir / "walk.rtview", walk(6));
    struct Row {
        std::string format;
        std::size_t keep;  // bytes read before the reader quits
        bool views;
    };
    const Row rows[] = {
        {"ppm", 0, false}, {"ppm", 1000, false}, {"png", 0, false}, {"exr", 0, false},
        {"ppm", 0, true},  {"ppm", 100000, true}, {"png", 100, true}, {"exr", 100, true},
    };
    for (const Row &row : rows) {
        std::vector<std::string> arguments{"--format", row.format, "scene.rt3"};
        if (row.views) arguments.push_back("walk.rtview");
        arguments.push_back("-");
        SCOPED_TRACE(joined(arguments) + "after " + std::to_string(row.keep) + " bytes");
        if (row.format == "exr" && !exr_supported()) continue;  // refused before writing: another test
        const test_support::ProgramResult result = run_into_quitting_reader(arguments, dir.path(), row.keep);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Couldn't write -.\n");
        EXPECT_EQ(result.out.size(), row.keep);
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"scene.rt3", "walk.rtview"}));
    }
}

// Standard output on a terminal: refused before any file is read (the scene named does not
// exist), and nothing reaches the terminal. Standard error is a file, so the text is exact.
TEST(StandardOutput, RefusedOnATerminal) {
    if (!test_support::have_pseudo_terminals()) GTEST_SKIP() << "no pseudo-terminals on this machine";
    const TempDir dir;
    write_file(dir / "scene.rt3", small_scene);
    const std::vector<std::string> rows[] = {
        {"missing.rt3", "-"},
        {"--format=png", "missing.rt3", "missing.rtview", "-"},
        {"scene.rt3", "-"},
    };
    for (const std::vector<std::string> &arguments : rows) {
        SCOPED_TRACE(joined(arguments));
        const test_support::ProgramResult result =
            test_support::run_on_terminal(arguments, dir.path(), test_support::Stream::standard_output);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");  // not one byte reached the terminal
        EXPECT_EQ(result.err, "Refusing to write an image to a terminal\n");
    }
    // --check writes its summary there and no image, so it is not refused.
    const test_support::ProgramResult checked =
        test_support::run_on_terminal({"--check", "scene.rt3", "-"}, dir.path(), test_support::Stream::standard_output);
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out.rfind("resolution: 9x6\n", 0), 0u) << checked.out;
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"scene.rt3"}));
}

// The stream form made for it: ffmpeg reads the images from the pipe as they come and makes a
// video of them, no file in between; decoded again, the video has every view as a frame.
TEST(StandardOutput, FfmpegMakesAVideoFromTheStream) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed: the video made from the stream is not tested";
    const TempDir dir;
    write_file(dir / "scene.rt3", small_scene);
    const int views = 12;
    write_file(dir / "walk.rtview", walk(views));
    const std::string folder = "'" + dir.path() + "/'";
    const std::string video = "cd " + folder + " && set -o pipefail && '" RAYTRACE_EXE "' --size=32x24 " +
                              "scene.rt3 walk.rtview - 2>raytrace.err | ffmpeg -nostdin -loglevel error " +
                              "-f image2pipe -framerate 24 -i - -pix_fmt yuv420p walk.mp4 2>ffmpeg.err";
    ASSERT_EQ(std::system(("bash -c \"" + video + "\"").c_str()), 0)
        << read_file(dir / "raytrace.err") << read_file(dir / "ffmpeg.err");
    EXPECT_EQ(read_file(dir / "raytrace.err"), "");
    const std::string decode = "cd " + folder + " && ffmpeg -nostdin -loglevel error -i walk.mp4 " +
                               "-f image2pipe -c:v ppm frames.ppm 2>ffmpeg.err";
    ASSERT_EQ(std::system(("bash -c \"" + decode + "\"").c_str()), 0) << read_file(dir / "ffmpeg.err");
    const std::vector<std::string> frames = ppm_frames(read_file(dir / "frames.ppm"));
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(views));
    for (const std::string &frame : frames) EXPECT_EQ(frame.substr(0, 13), "P6\n32 24\n255\n");
}
