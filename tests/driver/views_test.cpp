// The view file reader, the numbered output names and the order of the multi-view run.
#include "driver/views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "accel/ray_index.h"
#include "geometry/diagnostics.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"
#include "support/temp_dir.h"

namespace {
// Neither forward here is scaled or squared up by the reader: the second one is longer than 1 and
// not at right angles to anything special, and 0.2 has no exact binary form. The tests expect
// these numbers back unchanged, so a reader that normalised them or went through float would be
// caught.
const char *const two_views = R"(NUM_VIEWS: 2
VIEW
EYE: 0 0 5
FORWARD: 0 0 -1
UP: 0 1 0
ENDVIEW
VIEW
EYE: 5 0 0
FORWARD: -1 0 0.2
UP: 0 1 0
ENDVIEW
)";

std::string describe(const std::vector<View> &views, int view_count) {
    std::string out = std::to_string(view_count) + "\n";
    char text[320];
    for (const View &v : views) {
        // 17 significant digits are enough to tell any two doubles apart, so equal texts mean
        // equal coordinates to the last bit. The longest number takes 24 characters, and nine of
        // them with separators and newline make 229, which fits the buffer.
        std::snprintf(text, sizeof text, "%.17g %.17g %.17g / %.17g %.17g %.17g / %.17g %.17g %.17g\n",
                      v.eye.x, v.eye.y, v.eye.z, v.forward.x, v.forward.y, v.forward.z, v.up.x, v.up.y,
                      v.up.z);
        out += text;
    }
    return out;
}

// Feeds the text to the FILE overload of read_views from memory. An empty result means success;
// otherwise it is the message of the Failure that was thrown. The text is taken by value because
// fmemopen wants a writable buffer, and that copy must outlive the stream.
std::string read_text(std::string text, std::vector<View> &views, int &view_count) {
    std::FILE *file = fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
    if (file == nullptr) return "fmemopen failed";
    std::string message;
    try {
        read_views(file, views, view_count);
    } catch (const Failure &failure) {
        message = failure.message;
    }
    std::fclose(file);
    return message;
}
}  // namespace

TEST(ViewFileName, IndexPaddedToTheDigitsOfTheLastIndex) {
    struct Row {
        const char *base;
        int index;
        int view_count;
        const char *name;
    };
    // The width comes from view_count - 1, not from view_count: 10 views end at index 9 and need
    // one digit, 11 views end at 10 and need two. The last two rows check that the base is copied
    // literally, with its own dots and percent signs kept.
    const Row rows[] = {
        {"walk", 0, 1, "walk.0.ppm"},           {"walk", 1, 2, "walk.1.ppm"},
        {"walk", 9, 10, "walk.9.ppm"},          {"walk", 0, 11, "walk.00.ppm"},
        {"walk", 10, 11, "walk.10.ppm"},        {"walk", 7, 100, "walk.07.ppm"},
        {"walk", 0, 101, "walk.000.ppm"},       {"walk", 100, 101, "walk.100.ppm"},
        {"walk", 5, 2147483647, "walk.0000000005.ppm"},
        {"out/fly.v2", 3, 12, "out/fly.v2.03.ppm"}, {"%d %s", 0, 1, "%d %s.0.ppm"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(view_file_name(row.base, row.index, row.view_count), row.name);
    }
}

TEST(ReadViews, SpellingsThatReadLikeThePlainFile) {
    std::vector<View> plain;
    int plain_count = 0;
    ASSERT_EQ(read_text(two_views, plain, plain_count), "");
    const std::string expected = describe(plain, plain_count);
    // Pins the reference itself. Without this, a reader that made the same mistake on every
    // spelling would still agree with itself in the loop below.
    ASSERT_EQ(expected, "2\n0 0 5 / 0 0 -1 / 0 1 0\n5 0 0 / -1 0 0.20000000000000001 / 0 1 0\n");

    const std::string crlf = [] {
        std::string out;
        for (const char *c = two_views; *c != '\0'; ++c) out += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
        return out;
    }();
    struct Row {
        const char *name;
        std::string text;
    };
    // In the third row the line after the first footer is ENDVIEW, yet it serves as the second
    // view's header, because it contains VIEW. Tightening the header match to whole words would
    // break that row.
    const Row rows[] = {
        {"CRLF line ends", crlf},
        {"comments, blank lines, blanks before keys, words after the numbers",
         "# fly-through\n\n   NUM_VIEWS: 2 views\nVIEW\n#x\n\t\nEYE: 0 0 5 metres\n  FORWARD:0 0 -1\n"
         "UP: 0 1 0\n\nENDVIEW\n VIEW\nEYE: 5 0 0\nFORWARD: -1 0 0.2\nUP: 0 1 0\nENDVIEW\n"},
        {"headers and footers found anywhere in their line",
         "NUM_VIEWS: 2\nVIEW 7\nEYE: 0 0 5\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW here\nENDVIEW\n"
         "EYE: 5 0 0\nFORWARD: -1 0 0.2\nUP: 0 1 0\n--ENDVIEW--\n"},
        {"views beyond the count and text after the last footer are never read",
         std::string(two_views) + "VIEW\nEYE: broken\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<View> views;
        int view_count = 0;
        ASSERT_EQ(read_text(row.text, views, view_count), "");
        EXPECT_EQ(describe(views, view_count), expected);
    }
}

TEST(ReadViews, CountsBelowOneReadNoViews) {
    for (const char *count : {"0", "-4"}) {
        SCOPED_TRACE(count);
        std::vector<View> views;
        // Starts at a value no row expects, so a reader that leaves the count untouched fails. A
        // negative count is handed back as read, not clamped to 0, and the line after it must not
        // raise an error.
        int view_count = 99;
        ASSERT_EQ(read_text(std::string("NUM_VIEWS: ") + count + "\nnot a view\n", views, view_count), "");
        EXPECT_EQ(view_count, std::stoi(count));
        EXPECT_TRUE(views.empty());
    }
}

// Each image is on disk, complete, before the next view is rendered: when a view's render
// starts, the files of all earlier views exist and none of the later ones do.
TEST(RunViews, EachImageIsWrittenBeforeTheNextRender) {
    const test_support::TempDir dir;
    const std::string scene_file = dir / "scene.rt3";
    test_support::write_file(scene_file,
                             "RESOLUTION: 5 4\nFIELD_OF_VIEW: 60\nBACKGROUND: 0.2 0.3 0.4\n"
                             "NUM_LIGHTS: 0\nNUM_SPHERES: 0\n");
    // Twelve views make the last index 11, so the names have two digits and the run crosses from
    // 09 to 10, where ordering by unpadded text would differ from ordering by number.
    std::string views_text = "NUM_VIEWS: 12\n";
    for (int i = 0; i < 12; ++i)
        views_text += "VIEW\nEYE: " + std::to_string(i) + " 0 0\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n";
    const std::string views_file = dir / "walk.rtview";
    test_support::write_file(views_file, views_text);

    auto scene = std::make_unique<Scene>();
    read_scene(*scene, scene_file.c_str());
    const auto ray_index = build_index(scene->spheres, scene->cylinders, IndexChoice::fast);
    const std::string base = dir / "walk";
    // The header is 3 + 4 + 4 = 11 bytes and the pixels 5 * 4 * 3 = 60, so a finished image has 71
    // bytes. Comparing sizes tells a complete file from one that was merely created.
    const std::size_t image_size = std::string("P6\n5 4\n255\n").size() + 5 * 4 * 3;
    std::vector<int> started;
    // Handed to run_views, which calls it as each view starts. Position equals index only because
    // no view is skipped in this run.
    const auto check_files = [&](int index, int position, int count) {
        started.push_back(index);
        EXPECT_EQ(position, index);  // every view is rendered
        EXPECT_EQ(count, 12);
        for (int i = 0; i < 12; ++i) {
            const std::string name = view_file_name(base, i, 12);
            SCOPED_TRACE("view " + std::to_string(index) + " starts, file " + name);
            if (i < index) {
                EXPECT_EQ(test_support::read_file(name).size(), image_size);
            } else {
                EXPECT_FALSE(test_support::exists(name));
            }
        }
    };
    RenderOptions options;
    // More than one thread may work on a view, but the views themselves must still follow one
    // another.
    options.threads = 2;
    run_views(*scene, *ray_index, views_file.c_str(), ViewOutput{base, ImageFormat::ppm, scene_file}, options, {},
              check_files);
    // The checks inside the callback prove nothing if it is never called; this list shows that it
    // ran once per view, in ascending order.
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // No later view starts after the last one, so its file has to be looked for here.
    EXPECT_TRUE(test_support::exists(dir / "walk.11.ppm"));
}

// The bundled orbit: every camera stands outside the scene's objects and above its floor, and
// looks at the middle of the scene, so every frame shows it.
TEST(ShowcaseOrbit, EveryViewLooksAtTheScene) {
    std::vector<View> views;
    int view_count = 0;
    read_views(RAYTRACE_SOURCE_DIR "/scenes/showcase.rtview", views, view_count);
    // The assertion on the size guards the loop, which would pass without checking anything if the
    // list were empty.
    EXPECT_GE(view_count, 24);
    ASSERT_EQ(views.size(), static_cast<std::size_t>(view_count));
    const Vec3 middle{0.0, -0.3, -8.0};  // the objects lie within 6.5 of it across, above y = -1
    for (const View &v : views) {
        SCOPED_TRACE(v.eye.x);
        const Vec3 to_middle = middle - v.eye;
        // Distance across the floor only, ignoring height. With the objects inside 6.5, a camera
        // beyond 7 keeps at least 0.5 clear of them.
        EXPECT_GT(std::hypot(to_middle.x, to_middle.z), 7.0);
        EXPECT_GT(v.eye.y, -1.0);
        // Finds where the line of sight passes closest to the middle. Dividing by the squared
        // length of forward lets it have any length: with to_middle (0, 0, -10) and forward (0, 0,
        // -2), along is 20 / 4 = 5 and the miss is zero.
        const double along = dot(to_middle, v.forward) / dot(v.forward, v.forward);
        const Vec3 miss = to_middle - v.forward * along;
        // A camera facing directly away would also have a miss of zero, since the line extends
        // backwards; only the sign of along tells the two apart.
        EXPECT_GT(along, 0.0);
        EXPECT_LT(std::sqrt(dot(miss, miss)), 0.5);
    }
}
