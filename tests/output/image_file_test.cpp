// Image files: PNG and OpenEXR decoded with their own libraries, and the safe replacement of a
// file when its write fails or its rename is refused.
#include "output/image_file.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "accel/ray_index.h"
#include "geometry/diagnostics.h"
#include "output/encoders.h"
#include "render/render.h"
#include "scene/camera.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"
#include "support/decoded_image.h"
#include "support/temp_dir.h"

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {
std::string failure_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const Failure &failure) {
        return failure.message;
    }
    return "";
}

std::set<std::string> names_in(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Channels across the whole range the tracer can return, one pixel each: inside [0, 1], past
// both ends, infinite, not a number, and too large for a float.
const Vec3 colours[] = {{0.0, 0.5, 1.0},   {0.99, 1.0 / 255.0, 0.2}, {1.7, -0.3, 3.25},
                        {nan, -nan, 0.75}, {inf, -inf, 1e300},       {0.1, 0.2, 0.3}};
constexpr int colour_count = sizeof colours / sizeof colours[0];

Image image_of_colours(bool keep_linear) {
    Image image = make_image(3, 2, keep_linear);
    for (int i = 0; i < colour_count; ++i) set_pixel(image, i % 3, i / 3, colours[i]);
    return image;
}

[[maybe_unused]] float expected_float(double channel) {
    if (std::isnan(channel)) return 0.0f;
    if (std::fabs(channel) > std::numeric_limits<float>::max())
        return channel > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(channel);
}
}  // namespace

TEST(PngFile, DecodesToThePpmBytes) {
    const TempDir dir;
    const Image image = image_of_colours(false);
    write_image_file(image, ImageFormat::png, (dir / "colours.png").c_str());
    write_image_file(image, ImageFormat::ppm, (dir / "colours.ppm").c_str());
    const test_support::DecodedPng png = test_support::decode_png(dir / "colours.png");
    ASSERT_TRUE(png.ok);
    EXPECT_TRUE(png.rgb8);
    EXPECT_EQ(png.width, 3);
    EXPECT_EQ(png.height, 2);
    const std::string ppm = read_file(dir / "colours.ppm");
    const std::string header = "P6\n3 2\n255\n";
    ASSERT_EQ(ppm.substr(0, header.size()), header);
    EXPECT_EQ(png.pixels, ppm.substr(header.size()));
}

// Every compression setting the benchmark compares still gives the same pixels.
TEST(PngFile, EverySettingDecodesToTheSameBytes) {
    const TempDir dir;
    const Image image = image_of_colours(false);
    const std::string bytes(reinterpret_cast<const char *>(image.pixels.get()), image.byte_count());
    for (int level : {0, 1, 6, 9}) {
        for (int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_PAETH, PNG_ALL_FILTERS}) {
            SCOPED_TRACE("level " + std::to_string(level) + " filters " + std::to_string(filters));
            PngSettings settings = default_png_settings();
            settings.compression_level = level;
            settings.filters = filters;
            const std::string name = dir / "setting.png";
            std::FILE *file = std::fopen(name.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            EXPECT_TRUE(encode_png(image, file, settings));
            std::fclose(file);
            EXPECT_EQ(test_support::decode_png(name).pixels, bytes);
        }
    }
}

TEST(PngFile, AnImageWithoutPixelsIsRefused) {
    const TempDir dir;
    const std::string name = dir / "empty.png";
    write_file(name, "old");
    EXPECT_EQ(failure_of([&] { write_image_file(make_image(0, 5), ImageFormat::png, name.c_str()); }),
              "Couldn't write " + name + ".\n");
    EXPECT_EQ(read_file(name), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"empty.png"});
}

TEST(ExrFile, HoldsTheUnclampedColoursAsFloats) {
    if (!exr_supported()) GTEST_SKIP() << "this build has no OpenEXR library (libopenexr-dev)";
#ifdef RAYTRACE_HAVE_OPENEXR
    const TempDir dir;
    const std::string name = dir / "colours.exr";
    write_image_file(image_of_colours(true), ImageFormat::exr, name.c_str());
    const test_support::DecodedExr exr = test_support::decode_exr(name);
    ASSERT_TRUE(exr.ok);
    EXPECT_TRUE(exr.float_rgb_zip);
    EXPECT_EQ(exr.width, 3);
    EXPECT_EQ(exr.height, 2);
    ASSERT_EQ(exr.pixels.size(), static_cast<std::size_t>(colour_count) * 3);
    for (int i = 0; i < colour_count; ++i) {
        const double channels[] = {colours[i].x, colours[i].y, colours[i].z};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE("pixel " + std::to_string(i) + " channel " + std::to_string(k));
            EXPECT_EQ(exr.pixels[static_cast<std::size_t>(i) * 3 + k], expected_float(channels[k]));
        }
    }
#endif
}

// A rendered scene: keeping the floats changes no byte, and the floats are the traced colours,
// over 1 where the light is bright, that the bytes clamp.
TEST(ExrFile, RenderKeepsTheTracedColoursBesideTheSameBytes) {
    if (!exr_supported()) GTEST_SKIP() << "this build has no OpenEXR library (libopenexr-dev)";
#ifdef RAYTRACE_HAVE_OPENEXR
    const TempDir dir;
    write_file(dir / "bright.rt3", R"(RESOLUTION: 16 12
FIELD_OF_VIEW: 60
BACKGROUND: 0.1 0.2 0.3
NUM_LIGHTS: 1
LIGHT
POSITION: 0 4 0
DIRECTION: 0 -1 -1
INTENSITY: 4 3 2
EXPONENT: 0
CUTOFF: 180
ENDLIGHT
NUM_SPHERES: 1
SPHERE
CENTER: 0.5 0 -4
RADIUS: 1
DIFFUSE_COLOR: 1 0.5 0.25
DIFFUSE_COEFFICIENT: 0.9
SPECULAR_COLOR: 1 1 1
SPECULAR_COEFFICIENT: 0
SPECULAR_EXPONENT: 1
ENDSPHERE
)");
    Scene scene;
    read_scene(scene, (dir / "bright.rt3").c_str());
    const auto index = build_index(scene.spheres, scene.cylinders, IndexChoice::fast);
    RenderOptions options;
    options.threads = 2;
    const Image bytes_only = render(scene, default_camera(), *index, options);
    options.keep_linear = true;
    const Image with_floats = render(scene, default_camera(), *index, options);
    ASSERT_TRUE(with_floats.linear);
    EXPECT_FALSE(bytes_only.linear);
    EXPECT_EQ(std::memcmp(bytes_only.pixels.get(), with_floats.pixels.get(), bytes_only.byte_count()), 0);

    const std::string name = dir / "bright.exr";
    write_image_file(with_floats, ImageFormat::exr, name.c_str());
    const test_support::DecodedExr exr = test_support::decode_exr(name);
    ASSERT_TRUE(exr.ok);
    ASSERT_EQ(exr.pixels.size(), with_floats.byte_count());
    int background = 0;
    int over_one = 0;
    for (std::size_t i = 0; i < exr.pixels.size(); i += 3) {
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(exr.pixels[i + k], with_floats.linear[i + k]);
        if (exr.pixels[i] == 0.1f && exr.pixels[i + 1] == 0.2f && exr.pixels[i + 2] == 0.3f) {
            ++background;
            EXPECT_EQ(with_floats.pixels[i], 25);  // 0.1 * 255 = 25.5
        }
        if (exr.pixels[i] > 1.0f) {
            ++over_one;
            EXPECT_EQ(with_floats.pixels[i], 255);
        }
    }
    EXPECT_GT(background, 0);
    EXPECT_GT(over_one, 0);
#endif
}

// Rows encoded as a render hands them on, in steps of any size (none, one row, more than a
// compressed block, the rest), make the same file as the whole image at once, in every format.
// The writer takes them so into a temporary file of its own, except for OpenEXR files (which
// are compressed on every core once the image is there); a file written in place (here, one of
// two hard links) takes no row before the whole image is there: a render that fails would
// leave nothing of it.
TEST(ImageWriter, RowsAsTheyComeMakeTheWholeImagesFile) {
    const TempDir dir;
    Image image = make_image(37, 45, true);
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 37; ++x) set_pixel(image, x, y, {x / 36.0, y / 44.0, ((x * 7 + y * 3) % 11) / 5.0});
    std::vector<ImageFormat> formats{ImageFormat::ppm, ImageFormat::png};
    if (exr_supported()) formats.push_back(ImageFormat::exr);
    for (const ImageFormat format : formats) {
        SCOPED_TRACE(format_extension(format));
        const std::string whole = dir / (std::string("whole") + format_extension(format));
        write_image_file(image, format, whole.c_str());
        const std::string by_rows = dir / (std::string("rows") + format_extension(format));
        {
            std::FILE *stream = std::fopen(by_rows.c_str(), "wb");
            ASSERT_NE(stream, nullptr);
            std::unique_ptr<RowEncoder> encoder;
            switch (format) {
            case ImageFormat::ppm: encoder = ppm_rows(stream); break;
            case ImageFormat::png: encoder = png_rows(stream, default_png_settings()); break;
            case ImageFormat::exr: encoder = exr_rows(stream); break;
            }
            for (const int rows : {0, 1, 1, 2, 19, 36, 40}) EXPECT_TRUE(encoder->write_rows(image, rows));
            EXPECT_TRUE(encoder->finish(image));
            encoder.reset();
            std::fclose(stream);
        }
        EXPECT_EQ(read_file(by_rows), read_file(whole));
        {
            OutputFile file;
            open_output(file, by_rows);
            EXPECT_EQ(ImageWriter(format, file).takes_rows(), format != ImageFormat::exr);
        }

        const std::string linked = dir / (std::string("linked") + format_extension(format));
        write_file(linked, "");
        ASSERT_EQ(link(linked.c_str(), (dir / "other link").c_str()), 0);
        {
            OutputFile file;
            open_output(file, linked);
            ImageWriter writer(format, file);
            EXPECT_FALSE(writer.takes_rows());
            writer.write_rows(image, 45);
            std::fflush(file.stream);
            EXPECT_EQ(read_file(linked), "");
            writer.finish(image);
        }
        EXPECT_EQ(read_file(linked), read_file(whole));
        std::filesystem::remove(dir / "other link");
    }
}

// While the image is written only the temporary file exists, beside the name and named after
// it; the name appears once the image is complete.
TEST(OutputFile, TemporaryBesideTheNameUntilCommitted) {
    const TempDir dir;
    const std::string name = dir / "walk.07.ppm";
    OutputFile file;
    open_output(file, name);
    const std::set<std::string> during = names_in(dir.path());
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during.begin()->rfind(".walk.07.ppm.", 0), 0u) << *during.begin();
    EXPECT_EQ(during.begin()->size(), std::string(".walk.07.ppm.XXXXXX").size());
    write_image(image_of_colours(false), ImageFormat::ppm, file);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"walk.07.ppm"});
}

// Rows reach a temporary file a band at a time while the image renders; they collect in its
// stream's buffer, several bands' worth (a few writes, not one per block of the file system),
// and all of them reach the file when it is committed.
TEST(OutputFile, TemporaryFileCollectsBandsBeforeWritingThem) {
    const TempDir dir;
    const std::string name = dir / "wide.ppm";
    OutputFile file;
    open_output(file, name);
    const std::string band(8 * 3000 * 3 / 4, 'x');  // a quarter of 8 rows 3,000 pixels wide
    for (int k = 0; k < 10; ++k) ASSERT_EQ(std::fwrite(band.data(), 1, band.size(), file.stream), band.size());
    struct stat status {};
    ASSERT_EQ(fstat(fileno(file.stream), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    commit_output(file);
    std::string all;
    for (int k = 0; k < 10; ++k) all += band;
    EXPECT_TRUE(read_file(name) == all);
}

TEST(OutputFile, ReplacedFileKeepsItsPermissionBits) {
    const TempDir dir;
    const mode_t old_mask = umask(022);
    struct Row {
        const char *name;
        int existing_mode;  // -1: no file of that name yet
        mode_t expected;
    };
    const Row rows[] = {{"group readable", 0640, 0640},
                        {"odd bits", 0705, 0705},
                        {"new file, umask 022", -1, 0644}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = dir / "out.ppm";
        std::filesystem::remove(name);
        if (row.existing_mode >= 0) {
            write_file(name, "old");
            chmod(name.c_str(), static_cast<mode_t>(row.existing_mode));
        }
        write_ppm(make_image(1, 1), name.c_str());
        struct stat status {};
        ASSERT_EQ(stat(name.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, row.expected);
        EXPECT_EQ(read_file(name).substr(0, 2), "P6");
    }
    umask(old_mask);
}

// A file this user may not write is not replaced either, though the folder would allow the
// rename. Root may write anything, so as root the test acts as the user nobody for a while.
TEST(OutputFile, FileThatMayNotBeWrittenIsLeftAlone) {
    const TempDir dir;
    chmod(dir.path().c_str(), 0777);
    const std::string name = dir / "theirs.ppm";
    write_file(name, "old");
    chmod(name.c_str(), 0444);
    const bool as_root = geteuid() == 0;
    constexpr uid_t nobody = 65534;
    if (as_root && seteuid(nobody) != 0) GTEST_SKIP() << "cannot act as another user here";
    const std::string message = failure_of([&] { write_ppm(make_image(1, 1), name.c_str()); });
    if (as_root) {
        ASSERT_EQ(seteuid(0), 0);
    }
    EXPECT_EQ(message, "Couldn't open " + name + " for writing.\n");
    EXPECT_EQ(read_file(name), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"theirs.ppm"});
}

// The directory that takes the name while the image is written makes the rename fail: the
// temporary file goes, and what holds the name stays as it was.
TEST(OutputFile, RefusedRenameRemovesTheTemporaryFile) {
    const TempDir dir;
    const std::string name = dir / "out.ppm";
    OutputFile file;
    open_output(file, name);
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    write_file(name + "/kept", "kept");
    EXPECT_EQ(failure_of([&] { write_image(image_of_colours(false), ImageFormat::ppm, file); }),
              "Couldn't write " + name + ".\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.ppm"});
    EXPECT_EQ(read_file(name + "/kept"), "kept");
}

namespace {
// A folder on a tmpfs of 64 KiB, mounted where the system allows it (root in most containers).
struct SmallDevice {
    std::string path;
    bool mounted = false;
    explicit SmallDevice(const std::string &folder) : path(folder) {
        mkdir(path.c_str(), 0755);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallDevice() {
        if (mounted) umount(path.c_str());
    }
};

// Lets this process write files of at most limit bytes; a write beyond fails with EFBIG.
struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = SIG_DFL;
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &old);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
};
}  // namespace

// A write that fails part way (a full device, a file size limit) leaves the old file whole and
// no temporary file, for each format.
TEST(OutputFile, FailedWriteLeavesTheOldFile) {
    const TempDir dir;
    // 90 kB of noise, which no format compresses below either limit.
    Image image = make_image(200, 150, true);
    unsigned state = 12345;
    const auto noise = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 8 & 0xffff) / 65535.0;
    };
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x) set_pixel(image, x, y, {noise(), noise(), noise()});
    const std::string old_contents(40000, 'o');
    std::vector<ImageFormat> formats{ImageFormat::ppm, ImageFormat::png};
    if (exr_supported()) formats.push_back(ImageFormat::exr);

    SmallDevice device(dir / "small");
    if (!device.mounted) {
        std::printf("No tmpfs could be mounted (%s): the full device is not tried, the size limit is\n",
                    std::strerror(errno));
    }
    for (const bool full_device : {true, false}) {
        if (full_device && !device.mounted) continue;
        const std::string folder = full_device ? device.path : dir / "limited";
        mkdir(folder.c_str(), 0755);
        for (const ImageFormat format : formats) {
            SCOPED_TRACE(std::string(full_device ? "full device, " : "file size limit, ") +
                         format_extension(format));
            const std::string name = folder + "/old" + format_extension(format);
            // Whole, or rows at a time as a render hands them on: then the write fails while
            // rows are still to come.
            for (const bool by_rows : {false, true}) {
                SCOPED_TRACE(by_rows ? "by rows" : "whole");
                write_file(name, old_contents);
                std::string message;
                {
                    std::unique_ptr<FileSizeLimit> limit;
                    if (!full_device) limit = std::make_unique<FileSizeLimit>(50000);
                    message = failure_of([&] {
                        if (!by_rows) {
                            write_image_file(image, format, name.c_str());
                            return;
                        }
                        OutputFile file;
                        open_output(file, name);
                        ImageWriter writer(format, file);
                        for (int rows = 10; rows < 150; rows += 10) writer.write_rows(image, rows);
                        writer.finish(image);
                        ADD_FAILURE() << "the image was written";
                    });
                }
                EXPECT_EQ(message, "Couldn't write " + name + ".\n");
                EXPECT_EQ(read_file(name), old_contents);
                EXPECT_EQ(names_in(folder), std::set<std::string>{"old" + std::string(format_extension(format))});
            }
            std::filesystem::remove(name);
        }
    }
}
