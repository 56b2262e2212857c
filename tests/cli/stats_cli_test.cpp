// --stats end to end: ray counts worked out by hand, the block's lines, and its absence.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/program.h"

using test_support::read_file;
using test_support::run_program;
using test_support::TempDir;
using test_support::write_file;

namespace {
// The eye sits at the centre of a sphere of radius 10, so every primary ray hits it from inside
// head on, and every mirror ray runs back through the centre to the opposite side: a ray of
// depth d hits the half facing the view when d is even and the other half when d is odd. Below
// the depth limit each hit casts a mirror ray (the specular coefficient is positive) and, where
// the sphere transmits, a transmitted ray that, with index 1, runs straight on, leaves the
// sphere and hits nothing. Three lights:
//   - at the centre: faces every hit and its cone is everything, one shadow ray per hit;
//   - far ahead of the view, 100 along -z: faces only the hits on the half behind the eye
//     (odd depths in a view along -z); the others have it behind their surface;
//   - at the centre with a 20-degree cone about +y: faces every hit but holds none in its cone,
//     since every hit lies within 30 degrees of the z axis.
// A crowd of small spheres far above, where no ray goes, brings the primitive count to where
// the fast index is built instead of the plain tree.
std::string enclosing_scene(int max_bounces, double transmission, int width = 8, int height = 6) {
    std::string text = "RESOLUTION: " + std::to_string(width) + " " + std::to_string(height) +
                       "\nFIELD_OF_VIEW: 60\nBACKGROUND: 0.2 0.3 0.4\nMAX_BOUNCES: " +
                       std::to_string(max_bounces) + "\nNUM_LIGHTS: 3\n";
    const char *const lights[][4] = {
        {"0 0 0", "0 1 0", "1 1 1", "360"},
        {"0 0 -100", "0 0 1", "0.5 0.5 0.5", "360"},
        {"0 0 0", "0 1 0", "1 1 1", "20"},
    };
    for (const auto &light : lights) {
        text += std::string("LIGHT\nPOSITION: ") + light[0] + "\nDIRECTION: " + light[1] + "\nINTENSITY: " +
                light[2] + "\nEXPONENT: 0\nCUTOFF: " + light[3] + "\nENDLIGHT\n";
    }
    const int crowd = 70;
    text += "NUM_SPHERES: " + std::to_string(1 + crowd) + "\n";
    auto sphere = [&text](const std::string &center, double radius, double specular, double transmitted) {
        text += "SPHERE\nCENTER: " + center + "\nRADIUS: " + std::to_string(radius) +
                "\nDIFFUSE_COLOR: 0.8 0.6 0.4\nDIFFUSE_COEFFICIENT: 0.5\nSPECULAR_COLOR: 1 1 1\n"
                "SPECULAR_COEFFICIENT: " + std::to_string(specular) + "\nSPECULAR_EXPONENT: 8\n"
                "TRANSMISSION_COLOR: 1 1 1\nTRANSMISSION_COEFFICIENT: " + std::to_string(transmitted) +
                "\nREFRACTION_INDEX: 1\nENDSPHERE\n";
    };
    sphere("0 0 0", 10.0, 0.5, transmission);
    for (int i = 0; i < crowd; ++i)
        sphere(std::to_string(i % 7) + " " + std::to_string(1000 + 2 * (i / 7)) + " 0", 0.5, 0.0, 0.0);
    return text;
}

// Two cameras at the centre: one along -z, one along +z, which sees the other half first.
const char *const two_views = "NUM_VIEWS: 2\n"
                              "VIEW\nEYE: 0 0 0\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n"
                              "VIEW\nEYE: 0 0 0\nFORWARD: 0 0 1\nUP: 0 1 0\nENDVIEW\n";

const std::vector<std::string> block_labels = {
    "views",          "read",        "build index",   "render", "write", "primary rays", "reflected rays",
    "refracted rays", "shadow rays", "all rays",      "index",  "peak memory",
};

// The block's lines by label: each line is two spaces, the label in 16 columns, a space, the
// figure. Fails the test when the text is not the block alone, every label once, in order.
std::map<std::string, std::string> parse_block(const std::string &err) {
    std::map<std::string, std::string> figures;
    EXPECT_EQ(err.rfind("stats:\n", 0), 0u) << err;
    std::vector<std::string> labels;
    std::size_t start = err.find('\n') + 1;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "the block does not end with a new line: " << err;
            break;
        }
        const std::string line = err.substr(start, end - start);
        start = end + 1;
        if (line.size() < 20 || line.compare(0, 2, "  ") != 0 || line[18] != ' ') {
            ADD_FAILURE() << "not a line of the block: '" << line << "'";
            continue;
        }
        std::string label = line.substr(2, 16);
        label.erase(label.find_last_not_of(' ') + 1);
        labels.push_back(label);
        figures[label] = line.substr(19);
    }
    EXPECT_EQ(labels, block_labels);
    return figures;
}

std::uint64_t count_of(const std::map<std::string, std::string> &figures, const std::string &label) {
    std::uint64_t count = 0;
    const auto found = figures.find(label);
    if (found == figures.end() || std::sscanf(found->second.c_str(), "%" SCNu64, &count) != 1)
        ADD_FAILURE() << "no count for " << label;
    return count;
}

double seconds_of(const std::map<std::string, std::string> &figures, const std::string &label) {
    double seconds = -1.0;
    char unit[4] = {};
    const auto found = figures.find(label);
    if (found == figures.end() || std::sscanf(found->second.c_str(), "%lf %3s", &seconds, unit) != 2 ||
        std::string(unit) != "s")
        ADD_FAILURE() << "no time for " << label;
    return seconds;
}

struct Counts {
    std::uint64_t views, primary, reflected, refracted, shadow;
};

void expect_counts(const std::map<std::string, std::string> &figures, const Counts &expected) {
    EXPECT_EQ(count_of(figures, "views"), expected.views);
    EXPECT_EQ(count_of(figures, "primary rays"), expected.primary);
    EXPECT_EQ(count_of(figures, "reflected rays"), expected.reflected);
    EXPECT_EQ(count_of(figures, "refracted rays"), expected.refracted);
    EXPECT_EQ(count_of(figures, "shadow rays"), expected.shadow);
    EXPECT_EQ(count_of(figures, "all rays"),
              expected.primary + expected.reflected + expected.refracted + expected.shadow);
}

// The index line: "<kind>, N nodes, M box nodes, B bytes, depth D".
struct IndexLine {
    std::string kind;
    unsigned long long nodes = 0, box_nodes = 0, bytes = 0;
    int depth = -1;
};

IndexLine index_line(const std::map<std::string, std::string> &figures) {
    IndexLine line;
    const std::string &text = figures.count("index") ? figures.at("index") : std::string();
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos ||
        std::sscanf(text.c_str() + comma, ", %llu nodes, %llu box nodes, %llu bytes, depth %d", &line.nodes,
                    &line.box_nodes, &line.bytes, &line.depth) != 4) {
        ADD_FAILURE() << "index line not understood: " << text;
        return line;
    }
    line.kind = text.substr(0, comma);
    return line;
}
}  // namespace

// 8 x 6 = 48 pixels; each primary ray starts a chain of max_bounces + 1 hits (depths 0 ...).
TEST(StatsOption, RayCountsAddUpOnEveryPathAndThreadCount) {
    struct Row {
        const char *name;
        std::string scene;
        Counts counts;
    };
    const std::uint64_t pixels = 48;
    const Row rows[] = {
        // Depth 0 faces the view: only the centre light casts a shadow ray.
        {"no bounces", enclosing_scene(0, 0.0), {1, pixels, 0, 0, pixels}},
        // Five hits a pixel, four mirror rays; the centre light 5 shadow rays, the far one 2 (depths 1, 3).
        {"mirror, four bounces", enclosing_scene(4, 0.0), {1, pixels, 4 * pixels, 0, 7 * pixels}},
        // As the mirror, plus a transmitted ray beside each mirror ray, each leaving the scene.
        {"glass, four bounces", enclosing_scene(4, 0.5), {1, pixels, 4 * pixels, 4 * pixels, 7 * pixels}},
        // The sphere behind the eye: every primary ray misses, nothing else is cast.
        {"every ray misses", "RESOLUTION: 8 6\nFIELD_OF_VIEW: 60\nBACKGROUND: 0 0 0\nMAX_BOUNCES: 4\n"
                             "NUM_LIGHTS: 1\nLIGHT\nPOSITION: 0 0 0\nDIRECTION: 0 0 -1\nINTENSITY: 1 1 1\n"
                             "EXPONENT: 0\nCUTOFF: 360\nENDLIGHT\nNUM_SPHERES: 1\nSPHERE\nCENTER: 0 0 20\n"
                             "RADIUS: 1\nDIFFUSE_COLOR: 1 1 1\nDIFFUSE_COEFFICIENT: 1\nSPECULAR_COLOR: 1 1 1\n"
                             "SPECULAR_COEFFICIENT: 1\nSPECULAR_EXPONENT: 1\nENDSPHERE\n",
         {1, pixels, 0, 0, 0}},
    };
    const std::vector<std::vector<std::string>> runs = {
        {"--threads", "1"}, {"--threads", "4"}, {"--literal", "--threads", "3"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir / "scene.rt3", row.scene);
        for (const std::vector<std::string> &options : runs) {
            SCOPED_TRACE(options[0] + " " + options.back());
            std::vector<std::string> arguments = options;
            arguments.insert(arguments.end(), {"--stats", "scene.rt3", "out.ppm"});
            const test_support::ProgramResult result = run_program(arguments, dir.path());
            ASSERT_EQ(result.status, 0) << result.err;
            expect_counts(parse_block(result.err), row.counts);
        }
    }
}

// In a view along +z the far light is behind the eye, so it lights the even depths instead:
// 2 shadow rays a pixel from it in the first view, 3 in the second.
TEST(StatsOption, MultiViewRunAddsUpItsViews) {
    TempDir dir;
    write_file(dir / "scene.rt3", enclosing_scene(4, 0.0));
    write_file(dir / "views.rtview", two_views);
    const std::uint64_t pixels = 48;
    const Counts both{2, 2 * pixels, 8 * pixels, 0, (5 + 2) * pixels + (5 + 3) * pixels};
    for (const char *path : {"--threads=2", "--literal"}) {
        SCOPED_TRACE(path);
        const test_support::ProgramResult result =
            run_program({path, "--stats", "scene.rt3", "views.rtview", "walk"}, dir.path());
        ASSERT_EQ(result.status, 0) << result.err;
        expect_counts(parse_block(result.err), both);
        EXPECT_TRUE(test_support::exists(dir / "walk.0.ppm") && test_support::exists(dir / "walk.1.ppm"));
    }
    // Only the selected views count.
    const test_support::ProgramResult one =
        run_program({"--stats", "--views", "1", "scene.rt3", "views.rtview", "walk"}, dir.path());
    ASSERT_EQ(one.status, 0) << one.err;
    expect_counts(parse_block(one.err), {1, pixels, 4 * pixels, 0, (5 + 3) * pixels});
}

// The counts follow the size the run renders at, and the block stays on standard error when
// the images go to standard output.
TEST(StatsOption, FollowsTheSizeAndLeavesStreamedImagesAlone) {
    TempDir dir;
    write_file(dir / "scene.rt3", enclosing_scene(4, 0.5));
    write_file(dir / "views.rtview", two_views);
    const std::uint64_t pixels = 5 * 2;
    const test_support::ProgramResult sized =
        run_program({"--stats", "--size", "5x2", "scene.rt3", "out.ppm"}, dir.path());
    ASSERT_EQ(sized.status, 0) << sized.err;
    expect_counts(parse_block(sized.err), {1, pixels, 4 * pixels, 4 * pixels, 7 * pixels});

    const test_support::ProgramResult streamed =
        run_program({"--stats", "--size=5x2", "scene.rt3", "views.rtview", "-"}, dir.path());
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    expect_counts(parse_block(streamed.err), {2, 2 * pixels, 8 * pixels, 8 * pixels, 15 * pixels});
    const std::string image_header = "P6\n5 2\n255\n";
    EXPECT_EQ(streamed.out.size(), 2 * (image_header.size() + pixels * 3));
    EXPECT_EQ(streamed.out.rfind(image_header, 0), 0u);
}

// The times and the memory parse and are plausible; the index line names the build the run
// used, and the fast index, which copies the plain tree node for node, reports its nodes and
// depth.
TEST(StatsOption, TimesIndexAndMemory) {
    TempDir dir;
    write_file(dir / "scene.rt3", enclosing_scene(2, 0.0, 64, 48));
    write_file(dir / "unbounded.rt3", "RESOLUTION: 4 3\nFIELD_OF_VIEW: 60\nBACKGROUND: 0 0 0\nNUM_LIGHTS: 0\n"
                                      "NUM_SPHERES: 0\nNUM_CYLINDERS: 1\nCYLINDER\nAXIS: Y\nCAPS: N\n"
                                      "BASE_CENTER: 0 0 -5\nRADIUS: 1\nLENGTH: -1\nDIFFUSE_COLOR: 1 1 1\n"
                                      "DIFFUSE_COEFFICIENT: 1\nSPECULAR_COLOR: 0 0 0\nSPECULAR_COEFFICIENT: 0\n"
                                      "SPECULAR_EXPONENT: 1\nTRANSMISSION_COLOR: 0 0 0\n"
                                      "TRANSMISSION_COEFFICIENT: 0\nREFRACTION_INDEX: 1\nENDCYLINDER\n");
    const test_support::ProgramResult fast = run_program({"--stats", "scene.rt3", "fast.png"}, dir.path());
    const test_support::ProgramResult literal =
        run_program({"--stats", "--literal", "scene.rt3", "literal.png"}, dir.path());
    // An unbounded cylinder: the plain build is the full scan.
    const test_support::ProgramResult scan =
        run_program({"--stats", "--literal", "unbounded.rt3", "scan.ppm"}, dir.path());
    ASSERT_EQ(fast.status, 0) << fast.err;
    ASSERT_EQ(literal.status, 0) << literal.err;
    ASSERT_EQ(scan.status, 0) << scan.err;
    const auto fast_figures = parse_block(fast.err);
    const auto literal_figures = parse_block(literal.err);

    for (const char *label : {"read", "build index", "render", "write"}) {
        SCOPED_TRACE(label);
        const double seconds = seconds_of(fast_figures, label);
        EXPECT_GE(seconds, 0.0);
        EXPECT_LT(seconds, 600.0);
    }
    double peak = 0.0;
    ASSERT_EQ(std::sscanf(fast_figures.at("peak memory").c_str(), "%lf MiB", &peak), 1);
    EXPECT_GT(peak, 0.5);  // the program, its libraries and the image are in memory
    EXPECT_LT(peak, 4096.0);

    const IndexLine tree = index_line(literal_figures);
    const IndexLine flat = index_line(fast_figures);
    EXPECT_EQ(tree.kind, "octree");
    EXPECT_EQ(flat.kind, "fast index");
    EXPECT_GT(tree.nodes, 1u);
    EXPECT_EQ(flat.nodes, tree.nodes);
    EXPECT_EQ(flat.depth, tree.depth);
    EXPECT_GE(tree.depth, 2);
    EXPECT_EQ(tree.box_nodes, 0u);
    EXPECT_GT(flat.box_nodes, 0u);
    EXPECT_GT(tree.bytes, tree.nodes * 64);  // a node is larger than its bounding sphere alone
    EXPECT_GT(flat.bytes, 71u * 8);          // at least one entry for each of the 71 spheres

    const IndexLine full = index_line(parse_block(scan.err));
    EXPECT_EQ(full.kind, "full scan");
    EXPECT_EQ(full.nodes, 0u);
    EXPECT_EQ(full.depth, 0);
    EXPECT_GE(full.bytes, 8u);  // the one cylinder's entry
    EXPECT_EQ(read_file(dir / "fast.png"), read_file(dir / "literal.png"));
}

// Without the option standard error carries nothing, and the option changes no image byte;
// a run that fails prints its message and no block.
TEST(StatsOption, AbsentWithoutTheOptionAndAfterAFailure) {
    TempDir dir;
    write_file(dir / "scene.rt3", enclosing_scene(3, 0.5));
    write_file(dir / "views.rtview", two_views);
    const test_support::ProgramResult plain = run_program({"scene.rt3", "plain.ppm"}, dir.path());
    const test_support::ProgramResult counted = run_program({"--stats", "scene.rt3", "counted.ppm"}, dir.path());
    const test_support::ProgramResult views = run_program({"scene.rt3", "views.rtview", "walk"}, dir.path());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(views.status, 0);
    EXPECT_EQ(views.err, "");
    ASSERT_EQ(counted.status, 0);
    EXPECT_EQ(read_file(dir / "plain.ppm"), read_file(dir / "counted.ppm"));

    const test_support::ProgramResult missing = run_program({"--stats", "absent.rt3", "out.ppm"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Cannot open input file: absent.rt3\n");
    const test_support::ProgramResult bad_view =
        run_program({"--stats", "scene.rt3", "scene.rt3", "walk"}, dir.path());
    EXPECT_EQ(bad_view.status, 1);
    EXPECT_EQ(bad_view.err, "Error reading NUM_VIEWS\n");
}
