// Golden images: the program renders the scenes listed in tests/golden/goldens.txt and must
// write exactly the committed pictures, through the fast walks and through --literal, on every
// thread count. tools/regenerate_goldens.sh rewrites the pictures after a deliberate change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace {
const std::string source_dir = RAYTRACE_SOURCE_DIR;
const std::string golden_dir = source_dir + "/tests/golden";
const char *const regenerate_hint = "tools/regenerate_goldens.sh rewrites the goldens after a deliberate change";

struct Golden {
    std::string name;
    std::string scene;        // relative to the source folder
    std::string resolution;   // "<width>x<height>", or "-" for the file's own
    std::string max_bounces;  // or "-"
    std::string views;        // a view file relative to the source folder, or "-"
};

void PrintTo(const Golden &golden, std::ostream *out) { *out << golden.name; }

std::vector<Golden> read_manifest() {
    std::vector<Golden> goldens;
    std::ifstream manifest(golden_dir + "/goldens.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Golden golden;
        fields >> golden.name >> golden.scene >> golden.resolution >> golden.max_bounces >> golden.views;
        // A short line keeps an empty field, which no scene file is named, so the test fails.
        goldens.push_back(golden);
    }
    return goldens;
}

// The scene text with its first line that starts with "KEY:" replaced by "KEY: value", as the
// regeneration script's sed does; false when there is no such line.
bool replace_line(std::string &text, const std::string &key, const std::string &value) {
    const std::string start = key + ":";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, start.size(), start) == 0) {
            text.replace(at, end - at, start + " " + value);
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The files of this entry: <name>.ppm, or <name>.<index>.ppm for each view.
bool belongs_to(const std::string &file, const std::string &name) {
    if (file.size() < name.size() + 4 || file.compare(0, name.size(), name) != 0) return false;
    const std::string rest = file.substr(name.size());
    if (rest == ".ppm") return true;
    if (rest.size() < 6 || rest[0] != '.' || rest.compare(rest.size() - 4, 4, ".ppm") != 0) return false;
    const std::string index = rest.substr(1, rest.size() - 5);
    return std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> ppm_files(const std::string &folder) {
    std::vector<std::string> names;
    for (const std::string &name : test_support::files_in(folder))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ppm") == 0) names.push_back(name);
    return names;
}

// Where two pictures first differ, in words; empty when they are equal.
std::string difference(const std::string &got, const std::string &want) {
    if (got == want) return "";
    std::size_t first = 0;
    while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
    std::size_t differing = got.size() > want.size() ? got.size() - want.size() : want.size() - got.size();
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) differing += got[i] != want[i];
    std::ostringstream text;
    text << differing << " of " << want.size() << " bytes differ (" << got.size()
         << " written), the first at byte " << first;
    // The committed file is a P6 image with its three header lines: name the pixel too.
    int width = 0;
    int height = 0;
    std::size_t header = 0;
    for (int line = 0; line < 3 && header != std::string::npos; ++line) header = want.find('\n', header) + 1;
    if (header > 0 && std::sscanf(want.c_str(), "P6\n%d %d", &width, &height) == 2 && width > 0 && first >= header) {
        const std::size_t pixel = (first - header) / 3;
        text << ", in the pixel at column " << pixel % width << ", row " << pixel / width;
    }
    return text.str();
}

class GoldenImage : public testing::TestWithParam<Golden> {};
}  // namespace

TEST_P(GoldenImage, EveryPathAndThreadCountWritesTheCommittedBytes) {
    const Golden &golden = GetParam();
    const test_support::TempDir folder;
    std::string scene = test_support::read_file(source_dir + "/" + golden.scene);
    ASSERT_FALSE(scene.empty()) << "no scene at " << golden.scene;
    if (golden.resolution != "-") {
        std::string size = golden.resolution;
        std::replace(size.begin(), size.end(), 'x', ' ');
        ASSERT_TRUE(replace_line(scene, "RESOLUTION", size)) << golden.scene;
    }
    if (golden.max_bounces != "-") {
        ASSERT_TRUE(replace_line(scene, "MAX_BOUNCES", golden.max_bounces)) << golden.scene;
    }
    const std::string scene_path = folder / "scene.rt3";
    test_support::write_file(scene_path, scene);

    std::vector<std::string> expected_files;
    for (const std::string &name : ppm_files(golden_dir))
        if (belongs_to(name, golden.name)) expected_files.push_back(name);
    ASSERT_FALSE(expected_files.empty()) << "no golden image for " << golden.name << " in tests/golden; "
                                         << regenerate_hint;

    int run = 0;
    for (const bool literal : {false, true}) {
        for (const int threads : {1, 3, 8}) {
            const std::string how = std::string(literal ? "--literal " : "") + "--threads=" + std::to_string(threads);
            SCOPED_TRACE(how);
            const std::string out = folder / ("run" + std::to_string(run++));
            std::filesystem::create_directory(out);
            std::vector<std::string> arguments{"--threads=" + std::to_string(threads)};
            if (literal) arguments.push_back("--literal");
            arguments.push_back(scene_path);
            if (golden.views == "-") {
                arguments.push_back(golden.name + ".ppm");
            } else {
                arguments.push_back(source_dir + "/" + golden.views);
                arguments.push_back(golden.name);
            }
            const test_support::ProgramResult result = test_support::run_program(arguments, out);
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(ppm_files(out), expected_files);
            for (const std::string &name : expected_files) {
                const std::string written = test_support::read_file(out + "/" + name);
                const std::string committed = test_support::read_file(golden_dir + "/" + name);
                EXPECT_EQ(difference(written, committed), "") << "tests/golden/" << name << "; " << regenerate_hint;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Listed, GoldenImage, testing::ValuesIn(read_manifest()),
                         [](const testing::TestParamInfo<Golden> &entry) { return entry.param.name; });

TEST(GoldenFiles, EveryCommittedImageIsListed) {
    const std::vector<Golden> goldens = read_manifest();
    ASSERT_FALSE(goldens.empty()) << "tests/golden/goldens.txt lists nothing";
    for (const std::string &name : ppm_files(golden_dir)) {
        const bool listed = std::any_of(goldens.begin(), goldens.end(),
                                        [&](const Golden &golden) { return belongs_to(name, golden.name); });
        EXPECT_TRUE(listed) << "tests/golden/" << name << " belongs to no line of goldens.txt";
    }
}
