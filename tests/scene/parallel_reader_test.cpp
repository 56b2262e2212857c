// The sphere section read by several threads against the one pass, on many random and broken
// scene files: the same spheres to the bit, the same failure for the same block, and the same
// place and line for the reading that follows.
#include "scene/parallel_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "geometry/diagnostics.h"
#include "scene/line_reader.h"
#include "scene/scene.h"
#include "scene/scene_reader.h"
#include "scene/sphere_block.h"
#include "support/temp_dir.h"

namespace {
std::string bits(double value) {
    std::uint64_t word;
    std::memcpy(&word, &value, sizeof word);
    char text[20];
    std::snprintf(text, sizeof text, "%016llx ", static_cast<unsigned long long>(word));
    return text;
}
std::string bits(Vec3 v) { return bits(v.x) + bits(v.y) + bits(v.z); }
std::string bits(const Primitive &p) {
    return bits(p.diffuse_color) + bits(p.diffuse_coefficient) + bits(p.specular_color) +
           bits(p.specular_coefficient) + bits(p.specular_exponent) + bits(p.transmission_color) +
           bits(p.transmission_coefficient) + bits(p.refraction_index);
}
std::string bits(const Sphere &s) { return bits(s.center) + bits(s.radius) + bits(static_cast<const Primitive &>(s)); }

// Every value of the scene as its bits, one line per element, and how the lists hang together.
std::string describe(const Scene &s) {
    std::string out = std::to_string(s.width) + " " + std::to_string(s.height) + " " + bits(s.field_of_view) +
                      bits(s.background) + std::to_string(s.max_bounces) + " lights " + std::to_string(s.light_count) +
                      " spheres " + std::to_string(s.sphere_count) + " cylinders " + std::to_string(s.cylinder_count) + "\n";
    for (const Light &l : s.lights)
        out += bits(l.position) + bits(l.direction) + bits(l.intensity) + bits(l.cutoff) + bits(l.cos_half_cutoff) +
               bits(l.exponent) + "\n";
    for (const Sphere &p : s.spheres) out += bits(p) + "\n";
    for (const Cylinder &c : s.cylinders)
        out += bits(c.base_center) + bits(c.radius) + bits(c.length) + std::to_string(c.axis) +
               std::to_string(c.caps) + bits(static_cast<const Primitive &>(c)) + "\n";
    return out + (s.has_unbounded ? "unbounded" : "");
}

struct Outcome {
    std::string message;  // empty when the scene was read
    std::string detail;   // where it stopped, the file's name replaced by "FILE"
    std::string scene;    // describe() of what the reader left, also after a failure
};

Outcome read_with(const std::string &path, const ReadOptions &options) {
    auto scene = std::make_unique<Scene>();
    Outcome outcome;
    try {
        read_scene(*scene, path.c_str(), options);
    } catch (const Failure &failure) {
        outcome.message = failure.message;
        outcome.detail = failure.detail;
        const std::size_t name = outcome.detail.find(path);
        if (name != std::string::npos) outcome.detail.replace(name, path.size(), "FILE");
    }
    outcome.scene = describe(*scene);
    return outcome;
}

// Random scene files: a header, lights, a sphere section whose count may be wrong, maybe
// cylinders and text after them, written in every spelling the reader accepts, with comment
// and blank lines anywhere (some naming SPHERE or CENTER, to mislead a guess at where a block
// begins), CRLF ends and lines longer than a read.
class SceneWriter {
public:
    explicit SceneWriter(std::uint32_t seed) : random_(seed) {}

    std::string scene() {
        lines_.clear();
        line("RESOLUTION: 4 3");
        line("FIELD_OF_VIEW: " + number());
        line("BACKGROUND: " + numbers(3));
        if (chance(0.5)) line("MAX_BOUNCES: 2");
        const int lights = pick(0, 2);
        line("NUM_LIGHTS: " + std::to_string(lights));
        for (int i = 0; i < lights; ++i) {
            line("LIGHT");
            line("POSITION: " + numbers(3));
            line("DIRECTION: " + numbers(3));
            line("INTENSITY: " + numbers(3));
            line("EXPONENT: " + number());
            line("CUTOFF: " + number());
            line("ENDLIGHT");
        }
        const int spheres = pick(0, 3) == 0 ? pick(0, 5) : pick(20, 400);
        const int stated = chance(0.8) ? spheres : spheres + pick(-3, 3);
        line("NUM_SPHERES: " + std::to_string(stated));
        for (int i = 0; i < spheres; ++i) {
            line(pick(0, 9) == 0 ? "ENDSPHERE" : "SPHERE");
            line("CENTER: " + numbers(3));
            line("RADIUS: " + number());
            line("DIFFUSE_COLOR: " + numbers(3));
            line("DIFFUSE_COEFFICIENT: " + number());
            line("SPECULAR_COLOR: " + numbers(3));
            line("SPECULAR_COEFFICIENT: " + number());
            // A key line naming SPHERE before a closing line that begins with CENTER: looks
            // like the opening of a block to a reader that does not know where blocks begin.
            const std::string decoy = chance(0.2) ? " SPHERE" : "";
            if (chance(0.3)) {
                line("SPECULAR_EXPONENT: " + number());
                line("TRANSMISSION_COLOR: " + numbers(3));
                line("TRANSMISSION_COEFFICIENT: " + number());
                line("REFRACTION_INDEX: " + number() + decoy);
            } else {
                line("SPECULAR_EXPONENT: " + number() + decoy);
            }
            line(chance(0.2) ? "CENTER: ENDSPHERE" : "ENDSPHERE");
        }
        if (chance(0.5)) {
            const int cylinders = pick(0, 3);
            line("NUM_CYLINDERS: " + std::to_string(cylinders));
            for (int i = 0; i < cylinders; ++i) {
                line("CYLINDER");
                line(std::string("AXIS: ") + "XYZ"[pick(0, 2)]);
                line(std::string("CAPS: ") + "YN"[pick(0, 1)]);
                line("BASE_CENTER: " + numbers(3));
                line("RADIUS: " + number());
                line("LENGTH: " + number());
                line("DIFFUSE_COLOR: " + numbers(3));
                line("DIFFUSE_COEFFICIENT: " + number());
                line("SPECULAR_COLOR: " + numbers(3));
                line("SPECULAR_COEFFICIENT: " + number());
                line("SPECULAR_EXPONENT: " + number());
                line("TRANSMISSION_COLOR: " + numbers(3));
                line("TRANSMISSION_COEFFICIENT: " + number());
                line("REFRACTION_INDEX: " + number());
                line("ENDCYLINDER");
            }
        }
        if (chance(0.3)) line("SPHERE");
        std::string text;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            text += lines_[i];
            if (i + 1 < lines_.size() || chance(0.8)) text += chance(0.1) ? "\r\n" : "\n";
        }
        return text;
    }

    // Breaks the file in one of several ways, once or twice, so that a file often fails in a
    // late block and sometimes in an early one as well.
    std::string broken(std::string text) {
        for (int times = pick(1, 2); times > 0 && !text.empty(); --times) {
            const std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
            switch (pick(0, 5)) {
            case 0: text.resize(at); break;                                         // ends early
            case 1: text.insert(at, 1, '\0'); break;                                // a zero byte
            case 2: text.erase(at, text.find('\n', at) - at + 1); break;            // a line lost
            case 3: text.insert(text.find('\n', at) + 1, "RADIUS: 1\n"); break;     // a line too many
            case 4: text.insert(at, "x"); break;                                    // a key misspelt
            default: text.insert(at, std::string(pick(250, 600), ' ') + "#"); break;  // split in reads
            }
        }
        return text;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p; }

    std::string number() {
        static const char *const odd[] = {"1e300", "-0", "0x1.8p3", "inf", "nan", "+.5", "1e-320",
                                          "123456789012345678901234567890", "7.", "-2.5E+2"};
        if (chance(0.05)) return odd[pick(0, 9)];
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", pick(0, 6), std::uniform_real_distribution<double>(-50, 50)(random_));
        return text;
    }
    std::string numbers(int count) {
        std::string out = number();
        for (int i = 1; i < count; ++i) out += (chance(0.1) ? "\t " : " ") + number();
        return out;
    }

    void line(std::string text) {
        static const char *const interludes[] = {"# SPHERE", "#", "", "  \t", "# a remark", "#CENTER: 1 2 3",
                                                 "\r"};
        while (chance(0.05)) lines_.push_back(interludes[pick(0, 6)]);
        if (chance(0.02)) {
            // Longer than a read: a comment whose further pieces are comments too, or trailing
            // blanks that read as blank lines of their own.
            if (chance(0.5)) lines_.push_back("#" + std::string(254, 'c') + "#" + std::string(pick(0, 300), 'c'));
            else text += std::string(pick(260, 700), ' ');
        }
        if (chance(0.1)) text = "  " + text;
        lines_.push_back(text);
    }

    std::mt19937 random_;
    std::vector<std::string> lines_;
};

// The one pass over the sphere section from offset start, as the reader makes it.
struct Pass {
    std::string failure;
    std::vector<std::string> spheres;
    std::uint64_t end = 0;
    std::string line;  // left in the buffer, also after a failure
    LinePlace place;   // where that line stands
};

void expect_same_place(const LinePlace &got, const LinePlace &expected) {
    EXPECT_EQ(got.read, expected.read);
    EXPECT_EQ(got.after_end, expected.after_end);
    EXPECT_EQ(got.offset, expected.offset);
    EXPECT_EQ(got.length, expected.length);
}

Pass one_pass(int descriptor, std::uint64_t start, int count, const char *line_before, const LinePlace &place_before) {
    LineReader lines(descriptor, start);
    char line[line_buffer_size];
    std::memcpy(line, line_before, line_buffer_size);
    Pass pass;
    const auto finish = [&] {
        pass.line = line;
        pass.place = lines.place().read ? lines.place() : place_before;
    };
    for (int i = 0; i < count; ++i) {
        Sphere sphere;
        const SphereItem failed = read_sphere_block(lines, line, true, sphere);
        if (failed != SphereItem::none) {
            try {
                fail_sphere(failed, i);
            } catch (const Failure &failure) {
                pass.failure = failure.message;
            }
            finish();
            return pass;
        }
        pass.spheres.push_back(bits(sphere));
    }
    pass.end = lines.position();
    finish();
    return pass;
}

Pass shared_pass(int descriptor, std::uint64_t start, int count, const char *line_before,
                 const LinePlace &place_before, const SphereSectionReading &how) {
    char line[line_buffer_size];
    std::memcpy(line, line_before, line_buffer_size);
    std::vector<Sphere> spheres;
    spheres.reserve(static_cast<std::size_t>(count));
    Pass pass;
    pass.place = place_before;
    try {
        pass.end = read_sphere_section(descriptor, start, count, how, line, pass.place, spheres);
    } catch (const Failure &failure) {
        pass.failure = failure.message;
    }
    pass.line = line;
    for (const Sphere &sphere : spheres) pass.spheres.push_back(bits(sphere));
    return pass;
}
}  // namespace

// The section alone: from where NUM_SPHERES was read, the shared reading must hand the one
// pass's spheres, failure, offset and line buffer back, whatever the pieces and threads.
TEST(ParallelReader, SphereSectionAsOnePassReadsIt) {
    const test_support::TempDir dir;
    SceneWriter writer(20261222);
    std::mt19937 random(7);
    for (int file_index = 0; file_index < 300; ++file_index) {
        const std::string good = writer.scene();
        std::string text = file_index % 3 == 0 ? good : writer.broken(good);
        // Now and then the file ends with the count line, which is then tested as the opening
        // of the first block (NUM_SPHERES contains SPHERE).
        if (file_index % 50 == 1) text = good.substr(0, good.find('\n', good.find("NUM_SPHERES")));
        const std::string path = dir / ("scene" + std::to_string(file_index) + ".rt3");
        test_support::write_file(path, text);
        // Read up to and including the NUM_SPHERES line as the reader does.
        std::FILE *file = std::fopen(path.c_str(), "r");
        ASSERT_NE(file, nullptr);
        LineReader lines(file);
        char line[line_buffer_size] = {};
        int count = 0;
        while (lines.read_content_line(line, line_buffer_size) != nullptr &&
               std::sscanf(line, " NUM_SPHERES: %d", &count) != 1) {
        }
        const std::uint64_t start = lines.position();
        const LinePlace place = lines.place();
        std::fclose(file);
        if (count < 1) continue;
        const int descriptor = open(path.c_str(), O_RDONLY);
        ASSERT_GE(descriptor, 0);
        const Pass expected = one_pass(descriptor, start, count, line, place);
        for (int trial = 0; trial < 3; ++trial) {
            SphereSectionReading how;
            how.threads = std::uniform_int_distribution<int>(1, 6)(random);
            how.piece_bytes = static_cast<std::size_t>(std::uniform_int_distribution<int>(1, 3000)(random));
            SCOPED_TRACE("file " + std::to_string(file_index) + ", " + std::to_string(how.threads) + " threads, pieces of " +
                         std::to_string(how.piece_bytes));
            const Pass got = shared_pass(descriptor, start, count, line, place, how);
            ASSERT_EQ(got.failure, expected.failure);
            ASSERT_EQ(got.spheres.size(), expected.spheres.size());
            for (std::size_t i = 0; i < got.spheres.size(); ++i) ASSERT_EQ(got.spheres[i], expected.spheres[i]) << i;
            EXPECT_EQ(got.end, expected.end);
            EXPECT_EQ(got.line, expected.line);
            expect_same_place(got.place, expected.place);
        }
        close(descriptor);
    }
}

// The whole reader: any thread count and piece size gives the scene and the message of one
// pass, and a pipe (read in one pass however it is asked) gives them too.
TEST(ParallelReader, SceneAndMessageAsOnePass) {
    const test_support::TempDir dir;
    SceneWriter writer(1222);
    std::mt19937 random(11);
    for (int file_index = 0; file_index < 150; ++file_index) {
        const std::string good = writer.scene();
        const std::string text = file_index % 3 == 0 ? good : writer.broken(good);
        const std::string path = dir / "scene.rt3";
        test_support::write_file(path, text);
        ReadOptions one_thread;
        one_thread.threads = 1;
        const Outcome expected = read_with(path, one_thread);
        ReadOptions shared;
        shared.threads = std::uniform_int_distribution<int>(2, 8)(random);
        shared.piece_bytes = static_cast<std::size_t>(std::uniform_int_distribution<int>(1, 2000)(random));
        SCOPED_TRACE("file " + std::to_string(file_index) + ": " + expected.message);
        const Outcome got = read_with(path, shared);
        EXPECT_EQ(got.message, expected.message);
        EXPECT_EQ(got.detail, expected.detail);
        EXPECT_EQ(got.scene, expected.scene);
        if (file_index % 10 == 0) {
            const std::string fifo = dir / "scene.fifo";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            // The reader stops at its first failure and closes the pipe on a writer still writing.
            const auto previous = std::signal(SIGPIPE, SIG_IGN);
            std::thread feeder([&] { test_support::write_file(fifo, text); });
            const Outcome piped = read_with(fifo, shared);
            feeder.join();
            std::signal(SIGPIPE, previous);
            unlink(fifo.c_str());
            EXPECT_EQ(piped.message, expected.message);
            EXPECT_EQ(piped.detail, expected.detail);  // its lines counted as read, not afterwards
            EXPECT_EQ(piped.scene, expected.scene);
        }
    }
}

// Errors placed by hand: the first failing block wins wherever the pieces fall, and the
// file's last line is tested after its end in a late piece too.
TEST(ParallelReader, FirstFailureWins) {
    std::string blocks;
    for (int i = 0; i < 200; ++i)
        blocks += "SPHERE\nCENTER: " + std::to_string(i) +
                  " 0 0\nRADIUS: 1\nDIFFUSE_COLOR: 1 0 0\nDIFFUSE_COEFFICIENT: 0.5\nSPECULAR_COLOR: 1 1 1\n"
                  "SPECULAR_COEFFICIENT: 0.1\nSPECULAR_EXPONENT: 8\nENDSPHERE\n";
    const std::string header = "RESOLUTION: 4 3\nFIELD_OF_VIEW: 60\nBACKGROUND: 0 0 0\nNUM_LIGHTS: 0\nNUM_SPHERES: ";
    // The first key after the opening of block n (only an opening line is followed by CENTER).
    const auto nth = [&](int n, const std::string &key) {
        std::size_t at = 0;
        for (int i = 0; i <= n; ++i) at = blocks.find("SPHERE\nCENTER", i == 0 ? 0 : at + 1);
        return blocks.find(key, at);
    };
    const auto replaced = [&](std::string text, std::size_t at, std::size_t length, const std::string &by) {
        return text.replace(at, length, by);
    };
    const auto repeated = [](const std::string &text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    // Lines 1 to 5 are the header, block n takes lines 6 + 9n (SPHERE) to 14 + 9n (ENDSPHERE).
    struct Row {
        const char *name;
        std::string text;
        const char *message;
        const char *detail;
    };
    const Row rows[] = {
        {"an early and a late failure", header + "200\n" +
                                            replaced(replaced(blocks, nth(180, "RADIUS"), 6, "RADIUs"),
                                                     nth(7, "CENTER"), 6, "CENTRE"),
         "Sphere #7: Couldn't read CENTER.\n", "  at FILE:70: CENTRE: 7 0 0\n"},
        {"only a late failure", header + "200\n" + replaced(blocks, nth(190, "ENDSPHERE"), 9, "END"),
         "Sphere #190: Couldn't read ENDSPHERE.\n", "  at FILE:1724: END\n"},
        {"the count beyond the blocks, the file ending in a comment", header + "201\n" + blocks + "# end\n",
         "Sphere #200: Couldn't read SPHERE.\n", "  at FILE:1806: end of file after: # end\n"},
        {"the count beyond the blocks", header + "201\n" + blocks, "Sphere #200: Couldn't read CENTER.\n",
         "  at FILE:1805: end of file after: ENDSPHERE\n"},
        {"a block lost late in the file", header + "200\n" + replaced(blocks, nth(150, "SPHERE\n"), 7, ""),
         "Sphere #150: Couldn't read SPHERE.\n", "  at FILE:1356: CENTER: 150 0 0\n"},
        {"the count below the blocks", header + "150\n" + blocks + "NUM_CYLINDERS: x\n", "", ""},
        {"more blocks of short lines than valid blocks could fill", header + "1000\nSPHERE\n" + repeated("x\n", 3000),
         "Sphere #0: Couldn't read CENTER.\n", "  at FILE:7: x\n"},
    };
    const test_support::TempDir dir;
    const std::string path = dir / "scene.rt3";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        test_support::write_file(path, row.text);
        ReadOptions one_thread;
        one_thread.threads = 1;
        const Outcome expected = read_with(path, one_thread);
        EXPECT_EQ(expected.message, row.message);
        EXPECT_EQ(expected.detail, row.detail);
        for (std::size_t piece : {std::size_t{1}, std::size_t{97}, std::size_t{1000}}) {
            ReadOptions shared;
            shared.threads = 4;
            shared.piece_bytes = piece;
            const Outcome got = read_with(path, shared);
            EXPECT_EQ(got.message, expected.message) << "pieces of " << piece;
            EXPECT_EQ(got.detail, expected.detail) << "pieces of " << piece;
            EXPECT_EQ(got.scene, expected.scene) << "pieces of " << piece;
        }
    }
}
