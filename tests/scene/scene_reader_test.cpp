// The scene file reader, in-process through its stream overload: exact failure messages, the
// end-of-file rule, and the spellings that read exactly like the plain file.
#include "scene/scene_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "geometry/diagnostics.h"
#include "scene/scene.h"
#include "scene/scene_fixtures.h"
#include "support/temp_dir.h"

using scene_fixtures::base_scene;
using scene_fixtures::cut_after;
using scene_fixtures::replace_once;

namespace {
// Feeds scene text held in memory to the reader and compares what comes back, either a failure
// message or the filled scene. Tests derive their text mostly from base_scene by replacing,
// cutting or rewriting lines, then pass it through read_text, which turns a thrown Failure into a
// string so that "" means success. Accepted scenes are checked field by field or flattened by
// describe, which makes two scenes comparable as one string. A scene is created anew for each
// reading, so nothing carries over from one case to the next.
std::unique_ptr<Scene> new_scene() { return std::make_unique<Scene>(); }

// Reads text as a scene file; returns the failure message, or "" when the scene was read.
std::string read_text(Scene &scene, const std::string &text) {
    // The stream reads the string's own storage, so text must outlive it. Mode "r" never writes
    // there, which is what makes the const_cast acceptable. The size leaves out the terminating
    // null, so the file ends right after the last character, with or without a line feed.
    std::FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // This text equals no expected message and is not "", so a stream that cannot be opened fails
    // the calling test instead of looking like a successful read.
    if (file == nullptr) return "fmemopen failed";
    std::string message;
    try {
        read_scene(scene, file);
    } catch (const Failure &failure) {
        message = failure.message;
        // A Failure without text would otherwise return "", which callers take as success.
        if (message.empty()) message = "empty failure message";
    }
    // Reached after success and after a Failure alike, because the catch block only records the
    // message.
    std::fclose(file);
    return message;
}

// For tests that need just the message: the scene, possibly half filled, is dropped on return. A
// text that reads without failure gives "".
std::string failure_of(const std::string &text) {
    const auto scene = new_scene();
    return read_text(*scene, text);
}

// Seventeen significant digits tell any two different finite doubles apart, and -0 prints
// differently from 0, so comparing the text is an exact comparison. A double takes at most 24
// characters in this form, so three with their punctuation need 77 bytes including the null.
std::string vec(Vec3 v) {
    char text[96];
    std::snprintf(text, sizeof text, "(%.17g %.17g %.17g)", v.x, v.y, v.z);
    return text;
}

// Spheres and cylinders share these fields through Primitive, so one function serves both. The
// five numbers take at most 140 characters with their labels, which fits the buffer; the colours
// are joined as strings outside it.
std::string material(const Primitive &p) {
    char text[192];
    std::snprintf(text, sizeof text, " dc %.17g sc %.17g se %.17g tc %.17g ri %.17g",
                  p.diffuse_coefficient, p.specular_coefficient, p.specular_exponent,
                  p.transmission_coefficient, p.refraction_index);
    return vec(p.diffuse_color) + vec(p.specular_color) + vec(p.transmission_color) + text;
}

// Every field the reader fills, one per line, so that two scenes compare as text and a
// difference shows where it is.
std::string describe(const Scene &s) {
    // One buffer serves all elements in turn, so its content must be appended to out before the
    // next snprintf overwrites it.
    char text[256];
    std::snprintf(text, sizeof text, "res %d %d fov %.17g bounces %d lights %d spheres %d cylinders %d\n",
                  s.width, s.height, s.field_of_view, s.max_bounces, s.light_count, s.sphere_count,
                  s.cylinder_count);
    std::string out = text + vec(s.background) + "\n";
    for (const Light &l : s.lights) {
        // This piece goes last on the light's line and brings its own line feed; the sphere and
        // cylinder pieces stand in the middle, so their line feed is added after the material.
        std::snprintf(text, sizeof text, " cutoff %.17g cos %.17g exponent %.17g\n", l.cutoff,
                      l.cos_half_cutoff, l.exponent);
        out += "light " + vec(l.position) + vec(l.direction) + vec(l.intensity) + text;
    }
    for (const Sphere &p : s.spheres) {
        std::snprintf(text, sizeof text, " r %.17g", p.radius);
        out += "sphere " + vec(p.center) + text + material(p) + "\n";
    }
    for (const Cylinder &c : s.cylinders) {
        std::snprintf(text, sizeof text, " axis %d caps %d r %.17g length %.17g", c.axis, c.caps,
                      c.radius, c.length);
        out += "cylinder " + vec(c.base_center) + text + material(c) + "\n";
    }
    out += s.has_unbounded ? "unbounded\n" : "bounded\n";
    return out;
}

// Applies f to every line of text (each without its line feed).
template <typename F>
std::string map_lines(const std::string &text, F f) {
    // The text must end in a line feed, as base_scene does. Then find succeeds for each line and
    // start finally equals text.size(), which ends the loop; without it, npos + 1 would wrap to 0
    // and start over. The line feed is not put back, so f has to supply the line end it wants.
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out += f(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
}  // namespace

TEST(SceneReader, ReadsTheFileAsWritten) {
    const auto scene = new_scene();
    ASSERT_EQ(read_text(*scene, base_scene), "");
    EXPECT_EQ(scene->width, 4);
    EXPECT_EQ(scene->height, 3);
    EXPECT_EQ(scene->max_bounces, 3);
    // The size checks are ASSERTs because the lines after them index the vectors; a short vector
    // must stop the test before that.
    ASSERT_EQ(scene->lights.size(), 2u);
    // DIRECTION 0 0 -2 normalises exactly; the cone threshold is cos(45 degrees).
    EXPECT_EQ(vec(scene->lights[1].direction), vec({0, 0, -1}));
    // CUTOFF: 90 is halved to 45 degrees before the cosine is taken. The comparison allows a few
    // units in the last place, since a cosine and a square root may round differently.
    EXPECT_DOUBLE_EQ(scene->lights[1].cos_half_cutoff, std::sqrt(0.5));
    ASSERT_EQ(scene->spheres.size(), 2u);
    // Without its transmission group a sphere gets colour 0, coefficient 0 and index 1.
    EXPECT_EQ(vec(scene->spheres[0].transmission_color), vec({0, 0, 0}));
    EXPECT_EQ(scene->spheres[0].transmission_coefficient, 0.0);
    EXPECT_EQ(scene->spheres[0].refraction_index, 1.0);
    EXPECT_EQ(scene->spheres[1].refraction_index, 1.5);
    ASSERT_EQ(scene->cylinders.size(), 2u);
    // The axis letters are stored as numbers, Y as 1 and Z as 2, and the caps letters as 1 for Y
    // and 0 for N.
    EXPECT_EQ(scene->cylinders[0].axis, 1);
    EXPECT_EQ(scene->cylinders[0].caps, 1);
    EXPECT_EQ(scene->cylinders[1].axis, 2);
    EXPECT_EQ(scene->cylinders[1].caps, 0);
    EXPECT_FALSE(scene->has_unbounded);
}

TEST(SceneReader, EveryFailureMessage) {
    for (const scene_fixtures::BadScene &row : scene_fixtures::bad_scenes) {
        SCOPED_TRACE(row.name);
        const std::string text = replace_once(base_scene, row.from, row.to);
        // replace_once returns "" for a piece that is absent or occurs twice. Without this check
        // the first row would pass by accident, as an empty file also gives "Error reading
        // RESOLUTION".
        ASSERT_FALSE(text.empty()) << "the fixture line is not unique: " << row.from;
        EXPECT_EQ(failure_of(text), row.message);
    }
}

TEST(SceneReader, MissingFileNamesTheFile) {
    const auto scene = new_scene();
    const test_support::TempDir dir;
    const std::string name = dir / "no such scene.rt3";
    try {
        read_scene(*scene, name.c_str());
        // Reached only when read_scene returns normally; without it the test would pass although
        // nothing was thrown.
        ADD_FAILURE() << "no failure";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message, "Cannot open input file: " + name + "\n");
    }
}

// After the end of the file every read leaves the last physical line in the buffer, and each
// item still expected is tested against it.
TEST(SceneReader, EndOfFileIsJudgedByTheLastLine) {
    struct Row {
        const char *name;
        std::string text;
        const char *message;
    };
    // The count still says 2 but the file ends with the first block's ENDSPHERE. That line
    // contains SPHERE, so it passes as the opening of block 1 and CENTER is the first item to
    // fail.
    const std::string one_sphere_of_two = cut_after(base_scene, "SPECULAR_EXPONENT: 8\nENDSPHERE");
    // The rows that append to one_sphere_of_two show that comments and blank lines count as last
    // lines too. After "# end" the opening itself fails, since the line lacks SPHERE, whereas "#
    // last SPHERE" passes as an opening and moves the failure on to CENTER. In the last row the
    // file does not end early: a # counts as a comment mark only in the first column.
    const Row rows[] = {
        {"empty file", "", "Error reading RESOLUTION\n"},
        {"only comments and blank lines", "# a scene\n\n  \t\r\n#RESOLUTION: 4 3\n",
         "Error reading RESOLUTION\n"},
        {"no line feed after the last line", "RESOLUTION: 4 3", "Error reading FIELD_OF_VIEW\n"},
        {"a negative size fails before the next line", "RESOLUTION: -1 -2\n", "Invalid RESOLUTION: -1 -2\n"},
        {"ends after the background", cut_after(base_scene, "BACKGROUND: 0 0 0.3"),
         "Error reading NUM_LIGHTS\n"},
        {"ends after NUM_LIGHTS 0", "RESOLUTION: 1 1\nFIELD_OF_VIEW: 60\nBACKGROUND: 0 0 0\nNUM_LIGHTS: 0\n",
         "Couldn't read NUM_SPHERES\n"},
        {"a second light opens on ENDLIGHT", cut_after(base_scene, "CUTOFF: 180\nENDLIGHT"),
         "Light #1: Can't read POSITION\n"},
        {"a second sphere opens on ENDSPHERE", one_sphere_of_two, "Sphere #1: Couldn't read CENTER.\n"},
        {"a closing comment is the last line", one_sphere_of_two + "# end\n",
         "Sphere #1: Couldn't read SPHERE.\n"},
        {"a closing comment that names SPHERE", one_sphere_of_two + "# last SPHERE\n",
         "Sphere #1: Couldn't read CENTER.\n"},
        {"a closing blank line", one_sphere_of_two + "  \n", "Sphere #1: Couldn't read SPHERE.\n"},
        {"the first cylinder opens on NUM_CYLINDERS", cut_after(base_scene, "NUM_CYLINDERS: 2"),
         "Cylinder #0: Couldn't read AXIS.\n"},
        {"an indented # line is content", replace_once(base_scene, "CENTER: 0 0 -5", "  # centre\nCENTER: 0 0 -5"),
         "Sphere #0: Couldn't read CENTER.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failure_of(row.text), row.message);
    }
}

// Ways of writing the same file: each must read to exactly the same scene.
TEST(SceneReader, SpellingsThatReadLikeThePlainFile) {
    const auto plain = new_scene();
    ASSERT_EQ(read_text(*plain, base_scene), "");
    const std::string expected = describe(*plain);

    struct Row {
        const char *name;
        std::string text;
    };
    const Row rows[] = {
        {"CRLF line ends", map_lines(base_scene, [](const std::string &l) { return l + "\r\n"; })},
        {"comments and blank lines before and between all lines",
         "# scene\n\n" + map_lines(base_scene, [](const std::string &l) {
             // Each line is followed by a commented copy of itself, so a reader that failed to
             // skip comments would meet "#SPHERE" where it expects CENTER.
             return l + "\n#" + l + "\n\n \t \r\n\t\n";
         })},
        {"indented keys, no blank after the colon, words after the values",
         map_lines(base_scene, [](const std::string &l) {
             // Splitting at colon + 1 and colon + 2 drops just the blank: "RADIUS: 1" becomes
             // "RADIUS:1 units # remark" behind an indent. Lines without ": " are the block
             // delimiters and stay as they are.
             const std::size_t colon = l.find(": ");
             if (colon == std::string::npos) return l + "\n";
             return " \t " + l.substr(0, colon + 1) + l.substr(colon + 2) + " units # remark\n";
         })},
        {"tabs and many blanks between values",
         map_lines(base_scene, [](const std::string &l) {
             std::string out;
             // The blank after the colon is widened too, not just those between values.
             for (char c : l) out += c == ' ' ? std::string("\t  ") : std::string(1, c);
             return out + "\n";
         })},
        {"delimiters found anywhere in their line", map_lines(base_scene, [](const std::string &l) {
             // The returns build std::string explicitly because a lambda with a deduced return
             // type needs the same type from each of them.
             if (l == "LIGHT") return std::string("ENDLIGHT\n");  // contains LIGHT
             if (l == "SPHERE") return std::string("   SPHERE number one\n");
             if (l == "CYLINDER") return std::string("ENDCYLINDER\n");
             if (l == "ENDLIGHT") return std::string("--ENDLIGHT 7--\n");
             if (l == "ENDSPHERE") return std::string("ENDSPHERES\n");
             return l + "\n";
         })},
        {"text after the last block is never read",
         std::string(base_scene) + "NUM_SPHERES: broken\nSPHERE\n"},
        {"numbers in other decimal forms",
         replace_once(replace_once(base_scene, "FIELD_OF_VIEW: 60", "FIELD_OF_VIEW: +6e1"),
                      "RADIUS: 0.75", "RADIUS: .75")},
        {"an axis word beginning with Y", replace_once(base_scene, "AXIS: Y", "AXIS: Yes")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A replacement that did not match gives "", also through the nested call, because nothing
        // can be found in an empty text.
        ASSERT_FALSE(row.text.empty());
        const auto scene = new_scene();
        ASSERT_EQ(read_text(*scene, row.text), "");
        EXPECT_EQ(describe(*scene), expected);
    }
}

TEST(SceneReader, OptionalItemsTakeTheirDefaults) {
    const std::string header = "RESOLUTION: 2 2\nFIELD_OF_VIEW: 60\nBACKGROUND: 0 0 0\n";
    {
        SCOPED_TRACE("the smallest scene: no bounces line, no lights, no spheres, no cylinder line");
        const auto scene = new_scene();
        // The file ends where NUM_CYLINDERS could follow, so the line tested for it is still
        // "NUM_SPHERES: 0". It does not match, and a missing cylinder section is no failure.
        ASSERT_EQ(read_text(*scene, header + "NUM_LIGHTS: 0\nNUM_SPHERES: 0\n"), "");
        EXPECT_EQ(scene->max_bounces, 0);
        EXPECT_EQ(scene->light_count, 0);
        EXPECT_EQ(scene->cylinder_count, 0);
        EXPECT_TRUE(scene->spheres.empty());
        EXPECT_TRUE(scene->cylinders.empty());
        EXPECT_FALSE(scene->has_unbounded);
    }
    {
        SCOPED_TRACE("negative counts are kept but add nothing");
        const auto scene = new_scene();
        ASSERT_EQ(read_text(*scene, header + "NUM_LIGHTS: -3\nNUM_SPHERES: -1\nNUM_CYLINDERS: -2\nSPHERE\n"), "");
        // The count fields keep the number from the file, so they may be negative and cannot stand
        // in for the size of the vectors.
        EXPECT_EQ(scene->light_count, -3);
        EXPECT_EQ(scene->sphere_count, -1);
        EXPECT_EQ(scene->cylinder_count, -2);
        EXPECT_TRUE(scene->lights.empty());
        EXPECT_TRUE(scene->spheres.empty());
        EXPECT_TRUE(scene->cylinders.empty());
    }
    {
        SCOPED_TRACE("a line that is not NUM_CYLINDERS ends the scene");
        // Without its colon the line does not match, so the two complete cylinder blocks after it
        // stay unread and no failure is raised. The same slip in a required line, such as
        // FIELD_OF_VIEW, is an error.
        const std::string text =
            replace_once(base_scene, "NUM_CYLINDERS: 2", "NUM_CYLINDERS 2");
        const auto scene = new_scene();
        ASSERT_EQ(read_text(*scene, text), "");
        EXPECT_EQ(scene->cylinder_count, 0);
        EXPECT_EQ(scene->spheres.size(), 2u);
        EXPECT_TRUE(scene->cylinders.empty());
    }
}

TEST(SceneReader, NegativeLengthMakesTheCylinderUnbounded) {
    struct Row {
        const char *length;
        int caps;
        bool unbounded;
    };
    // The rows fix the test as strictly below zero: -1e-300 counts however small it is, while -0
    // equals 0 and nan compares false, so both keep their caps. An unbounded cylinder loses the
    // caps its file line asked for.
    const Row rows[] = {
        {"-1", 0, true}, {"-1e-300", 0, true}, {"-0", 1, false}, {"0", 1, false}, {"nan", 1, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.length);
        const auto scene = new_scene();
        // Only the first cylinder changes; the second keeps LENGTH: 3, so the scene-wide flag
        // depends on this row alone.
        ASSERT_EQ(read_text(*scene, replace_once(base_scene, "LENGTH: 2", std::string("LENGTH: ") + row.length)), "");
        EXPECT_EQ(scene->cylinders[0].caps, row.caps);  // CAPS: Y was read before it
        EXPECT_EQ(scene->has_unbounded, row.unbounded);
        EXPECT_EQ(is_unbounded(scene->cylinders[0]), row.unbounded);
    }
}

TEST(SceneReader, ZeroLightDirectionWarnsAndReadingGoesOn) {
    const auto scene = new_scene();
    testing::internal::CaptureStderr();
    const std::string message =
        read_text(*scene, replace_once(base_scene, "DIRECTION: 1 -1 -1", "DIRECTION: 0 0 0"));
    // The capture is ended before the first ASSERT, which could leave the function with stderr
    // still redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(message, "");
    EXPECT_EQ(err, "Warning: Cannot normalize 0 vector!\n");
    // The direction stays zero instead of becoming nan through a division by the zero length.
    EXPECT_EQ(vec(scene->lights[0].direction), vec({0, 0, 0}));
    EXPECT_EQ(scene->spheres.size(), 2u);
}

// A read takes at most 255 characters; the rest of a longer line is read as lines of its own.
TEST(SceneReader, LongLinesAreReadInPieces) {
    // The base scene without its first line; each case below supplies RESOLUTION in its own way.
    const std::string rest = std::string(base_scene).substr(std::string("RESOLUTION: 4 3\n").size());
    {
        SCOPED_TRACE("the tail of a 300-character comment is a content line");
        const std::string tail = "RESOLUTION: 7 5";  // characters 256 on of the physical line
        // The # and 254 letters fill the first read of 255 characters exactly, so the tail opens
        // the second read and has no # in front of it. With its 15 characters and 30 blanks the
        // line reaches 300.
        const std::string comment = "#" + std::string(254, 'c') + tail + std::string(45 - tail.size(), ' ');
        ASSERT_EQ(comment.size(), 300u);
        const auto scene = new_scene();
        ASSERT_EQ(read_text(*scene, comment + "\n" + rest), "");
        EXPECT_EQ(scene->width, 7);
        EXPECT_EQ(scene->height, 5);
    }
    {
        SCOPED_TRACE("a key line whose tail after 255 characters is the next item");
        std::string line = "RESOLUTION: 4 3";
        // Padding to 255 puts the F of FIELD_OF_VIEW at the start of the second read.
        line += std::string(255 - line.size(), ' ') + "FIELD_OF_VIEW: 60";
        // The ordinary FIELD_OF_VIEW line is taken out, so the value can only come from the tail;
        // left in, it would be met where BACKGROUND is expected.
        const std::string text = line + "\n" + replace_once(rest, "FIELD_OF_VIEW: 60\n", "");
        const auto scene = new_scene();
        ASSERT_EQ(read_text(*scene, text), "");
        EXPECT_EQ(scene->field_of_view, 60.0);
    }
    {
        SCOPED_TRACE("a tail of blanks is a blank line");
        // The line has 415 characters before its line end: the first read takes the key and 240
        // blanks, and the other 160 blanks form a line that is skipped.
        const std::string text = "RESOLUTION: 4 3" + std::string(400, ' ') + "\r\n" + rest;
        EXPECT_EQ(failure_of(text), "");
    }
}

TEST(SceneReader, HugeCountsInAShortFile) {
    for (const scene_fixtures::HugeCount &row : scene_fixtures::huge_counts()) {
        SCOPED_TRACE(row.name);
        // Whether so large an array can be had depends on the machine, so the test asks first and
        // expects the message that fits the answer.
        const bool fits = test_support::can_allocate(scene_fixtures::huge_count, row.element_size);
        const auto scene = new_scene();
        EXPECT_EQ(read_text(*scene, row.text), fits ? row.block_message : row.allocation_message);
        // Holds for both outcomes: a refused allocation adds nothing, and a granted one only
        // reserves room, with the first block failing before its element is added.
        EXPECT_TRUE(scene->lights.empty() && scene->spheres.empty() && scene->cylinders.empty());
    }
}
