// A scene file with two blocks in each section, and the ways to break each of its lines, shared
// by the in-process reader tests and the end-to-end tests of the program.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "scene/scene.h"

namespace scene_fixtures {

// Every line that a test replaces is unique in the file, so one substring names it. The second
// block of each section differs from the first, so a message with the wrong number is caught.
inline const char *const base_scene = R"(RESOLUTION: 4 3
FIELD_OF_VIEW: 60
BACKGROUND: 0 0 0.3
MAX_BOUNCES: 3
NUM_LIGHTS: 2
LIGHT
POSITION: -10 10 10
DIRECTION: 1 -1 -1
INTENSITY: 1 1 1
EXPONENT: 0
CUTOFF: 180
ENDLIGHT
LIGHT
POSITION: 10 10 10
DIRECTION: 0 0 -2
INTENSITY: 0.5 0.5 0.5
EXPONENT: 2
CUTOFF: 90
ENDLIGHT
NUM_SPHERES: 2
SPHERE
CENTER: 0 0 -5
RADIUS: 1
DIFFUSE_COLOR: 1 0 0
DIFFUSE_COEFFICIENT: 0.7
SPECULAR_COLOR: 1 1 1
SPECULAR_COEFFICIENT: 0.3
SPECULAR_EXPONENT: 8
ENDSPHERE
SPHERE
CENTER: 2 0 -6
RADIUS: 0.75
DIFFUSE_COLOR: 0 0 1
DIFFUSE_COEFFICIENT: 0.6
SPECULAR_COLOR: 0.5 0.5 0.5
SPECULAR_COEFFICIENT: 0.2
SPECULAR_EXPONENT: 4
TRANSMISSION_COLOR: 1 1 1
TRANSMISSION_COEFFICIENT: 0.5
REFRACTION_INDEX: 1.5
ENDSPHERE
NUM_CYLINDERS: 2
CYLINDER
AXIS: Y
CAPS: Y
BASE_CENTER: 2 -1 -6
RADIUS: 0.5
LENGTH: 2
DIFFUSE_COLOR: 0 1 0
DIFFUSE_COEFFICIENT: 0.8
SPECULAR_COLOR: 0.9 0.9 0.9
SPECULAR_COEFFICIENT: 0.25
SPECULAR_EXPONENT: 16
TRANSMISSION_COLOR: 0 0 0
TRANSMISSION_COEFFICIENT: 0
REFRACTION_INDEX: 1
ENDCYLINDER
CYLINDER
AXIS: Z
CAPS: N
BASE_CENTER: -2 0 -9
RADIUS: 0.4
LENGTH: 3
DIFFUSE_COLOR: 0.6 0.3 0.8
DIFFUSE_COEFFICIENT: 0.65
SPECULAR_COLOR: 0.8 0.8 0.8
SPECULAR_COEFFICIENT: 0.4
SPECULAR_EXPONENT: 40
TRANSMISSION_COLOR: 0.8 0.5 1
TRANSMISSION_COEFFICIENT: 0.4
REFRACTION_INDEX: 1.2
ENDCYLINDER
)";

// base_scene with the one occurrence of from replaced by to; empty when from does not occur
// exactly once, which the tests reject, so a typo in a table cannot pass silently.
inline std::string replace_once(const std::string &text, const std::string &from,
                                const std::string &to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return "";
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// A file that stops right after the first occurrence of the given line, which then is its last
// physical line; empty when the line does not occur.
inline std::string cut_after(const std::string &text, const std::string &last_line) {
    const std::size_t at = text.find(last_line + "\n");
    if (at == std::string::npos) return "";
    return text.substr(0, at + last_line.size() + 1);
}

struct BadScene {
    const char *name;
    const char *from;  // a unique piece of base_scene ...
    const char *to;    // ... and what it becomes
    const char *message;
};

// One row per message of the reader, each for a file that triggers it. The allocation messages
// need counts too large to allocate and have their own tests.
inline const BadScene bad_scenes[] = {
    {"one resolution value", "RESOLUTION: 4 3", "RESOLUTION: 4", "Error reading RESOLUTION\n"},
    {"negative width", "RESOLUTION: 4 3", "RESOLUTION: -4 3", "Invalid RESOLUTION: -4 3\n"},
    {"negative height", "RESOLUTION: 4 3", "RESOLUTION: 4 -1", "Invalid RESOLUTION: 4 -1\n"},
    {"field of view without colon", "FIELD_OF_VIEW: 60", "FIELD_OF_VIEW 60",
     "Error reading FIELD_OF_VIEW\n"},
    {"background of two values", "BACKGROUND: 0 0 0.3", "BACKGROUND: 0 0",
     "Error reading BACKGROUND\n"},
    {"malformed MAX_BOUNCES stands for NUM_LIGHTS", "MAX_BOUNCES: 3", "MAX_BOUNCES: three",
     "Error reading NUM_LIGHTS\n"},
    {"lower-case NUM_LIGHTS", "NUM_LIGHTS: 2", "num_lights: 2", "Error reading NUM_LIGHTS\n"},
    {"light opening in lower case", "NUM_LIGHTS: 2\nLIGHT", "NUM_LIGHTS: 2\nlight",
     "Light #0: Can't read LIGHT\n"},
    {"light position of two values", "POSITION: 10 10 10", "POSITION: 10 10",
     "Light #1: Can't read POSITION\n"},
    {"light direction not a number", "DIRECTION: 1 -1 -1", "DIRECTION: 1 -1 z",
     "Light #0: Can't read DIRECTION\n"},
    {"blank before the colon", "INTENSITY: 0.5 0.5 0.5", "INTENSITY : 0.5 0.5 0.5",
     "Light #1: Can't read INTENSITY\n"},
    {"exponent without value", "EXPONENT: 0", "EXPONENT:", "Light #0: Can't read EXPONENT\n"},
    {"cutoff in words", "CUTOFF: 90", "CUTOFF: ninety", "Light #1: Can't read CUTOFF\n"},
    {"light closing missing", "CUTOFF: 90\nENDLIGHT", "CUTOFF: 90\nEND LIGHT",
     "Light #1: Can't read ENDLIGHT\n"},
    {"sphere count not a number", "NUM_SPHERES: 2", "NUM_SPHERES: two",
     "Couldn't read NUM_SPHERES\n"},
    {"sphere opening capitalised", "NUM_SPHERES: 2\nSPHERE", "NUM_SPHERES: 2\nSphere",
     "Sphere #0: Couldn't read SPHERE.\n"},
    {"sphere centre of two values", "CENTER: 0 0 -5", "CENTER: 0 0",
     "Sphere #0: Couldn't read CENTER.\n"},
    {"sphere radius in words", "RADIUS: 0.75", "RADIUS: big", "Sphere #1: Couldn't read RADIUS.\n"},
    {"sphere diffuse colour of two values", "DIFFUSE_COLOR: 1 0 0", "DIFFUSE_COLOR: 1 0",
     "Sphere #0: Couldn't read DIFFUSE_COLOR.\n"},
    {"sphere diffuse coefficient a dot", "DIFFUSE_COEFFICIENT: 0.6\n", "DIFFUSE_COEFFICIENT: .\n",
     "Sphere #1: Couldn't read DIFFUSE_COEFFICIENT.\n"},
    {"sphere specular colour lower case", "SPECULAR_COLOR: 1 1 1", "specular_color: 1 1 1",
     "Sphere #0: Couldn't read SPECULAR_COLOR.\n"},
    {"sphere specular coefficient missing", "SPECULAR_COEFFICIENT: 0.2\n", "",
     "Sphere #1: Couldn't read SPECULAR_COEFFICIENT.\n"},
    {"sphere specular exponent of another key", "SPECULAR_EXPONENT: 8", "SPECULAR_COEFFICIENT: 8",
     "Sphere #0: Couldn't read SPECULAR_EXPONENT.\n"},
    {"sphere transmission colour without coefficient", "TRANSMISSION_COEFFICIENT: 0.5\n", "",
     "Sphere #1: Couldn't read TRANSMISSION_COEFFICIENT.\n"},
    {"sphere refraction index not a number", "REFRACTION_INDEX: 1.5", "REFRACTION_INDEX: -",
     "Sphere #1: Couldn't read REFRACTION_INDEX.\n"},
    {"sphere closing missing", "SPECULAR_EXPONENT: 8\nENDSPHERE", "SPECULAR_EXPONENT: 8\nEND",
     "Sphere #0: Couldn't read ENDSPHERE.\n"},
    {"sphere coefficient without transmission colour", "TRANSMISSION_COLOR: 1 1 1\n", "",
     "Sphere #1: Couldn't read ENDSPHERE.\n"},
    {"cylinder opening lower case", "NUM_CYLINDERS: 2\nCYLINDER", "NUM_CYLINDERS: 2\ncylinder",
     "Cylinder #0: Couldn't read CYLINDER.\n"},
    {"axis without letter", "AXIS: Z", "AXIS:", "Cylinder #1: Couldn't read AXIS.\n"},
    {"axis lower case", "AXIS: Y", "AXIS: x", "Cylinder #0: Invalid axis [x].\n"},
    {"caps without colon", "CAPS: N", "CAPS N", "Cylinder #1: Couldn't read CAPS.\n"},
    {"caps lower case", "CAPS: Y", "CAPS: n", "Cylinder #0: Invalid caps [n].\n"},
    {"caps a digit", "CAPS: N", "CAPS: 1", "Cylinder #1: Invalid caps [1].\n"},
    {"base centre of two values", "BASE_CENTER: 2 -1 -6", "BASE_CENTER: 2 -1",
     "Cylinder #0: Couldn't read BASE_CENTER.\n"},
    {"cylinder radius missing", "RADIUS: 0.4\n", "", "Cylinder #1: Couldn't read RADIUS.\n"},
    {"length not a number", "LENGTH: 2", "LENGTH: two", "Cylinder #0: Couldn't read LENGTH.\n"},
    {"cylinder diffuse colour of two values", "DIFFUSE_COLOR: 0.6 0.3 0.8",
     "DIFFUSE_COLOR: 0.6 0.3", "Cylinder #1: Couldn't read DIFFUSE_COLOR.\n"},
    {"cylinder diffuse coefficient missing", "DIFFUSE_COEFFICIENT: 0.8\n", "",
     "Cylinder #0: Couldn't read DIFFUSE_COEFFICIENT.\n"},
    {"cylinder specular colour of one value", "SPECULAR_COLOR: 0.8 0.8 0.8", "SPECULAR_COLOR: 0.8",
     "Cylinder #1: Couldn't read SPECULAR_COLOR.\n"},
    {"cylinder specular coefficient lower case", "SPECULAR_COEFFICIENT: 0.25",
     "specular_coefficient: 0.25", "Cylinder #0: Couldn't read SPECULAR_COEFFICIENT.\n"},
    {"cylinder specular exponent in words", "SPECULAR_EXPONENT: 40", "SPECULAR_EXPONENT: forty",
     "Cylinder #1: Couldn't read SPECULAR_EXPONENT.\n"},
    {"cylinder without transmission lines",
     "TRANSMISSION_COLOR: 0 0 0\nTRANSMISSION_COEFFICIENT: 0\nREFRACTION_INDEX: 1\n", "",
     "Cylinder #0: Couldn't read TRANSMISSION_COLOR.\n"},
    {"cylinder transmission coefficient of another key", "TRANSMISSION_COEFFICIENT: 0.4",
     "REFRACTION_INDEX: 0.4", "Cylinder #1: Couldn't read TRANSMISSION_COEFFICIENT.\n"},
    {"cylinder refraction index without value", "REFRACTION_INDEX: 1.2", "REFRACTION_INDEX: ",
     "Cylinder #1: Couldn't read REFRACTION_INDEX.\n"},
    {"cylinder closing missing", "REFRACTION_INDEX: 1.2\nENDCYLINDER",
     "REFRACTION_INDEX: 1.2\nENDCYLINDRE", "Cylinder #1: Couldn't read ENDCYLINDER.\n"},
};

// Counts far too large for any file: the reader takes the whole array at once, so each fails at
// once exactly when that one allocation is refused. Otherwise no element exists before its
// block, and the short file ends with the block message: the count line, its last line, names
// the block, so the opening passes and the next item fails.
struct HugeCount {
    const char *name;
    std::string text;
    std::size_t element_size;
    const char *allocation_message;
    const char *block_message;
};
constexpr std::size_t huge_count = 2000000000;

inline std::vector<HugeCount> huge_counts() {
    const std::string header = "RESOLUTION: 2 2\nFIELD_OF_VIEW: 60\nBACKGROUND: 0 0 0\n";
    return {
        {"lights", header + "NUM_LIGHTS: 2000000000\n", sizeof(Light), "Can't allocate lights\n",
         "Light #0: Can't read POSITION\n"},
        {"spheres", header + "NUM_LIGHTS: 0\nNUM_SPHERES: 2000000000\n", sizeof(Sphere),
         "Couldn't allocate spheres.\n", "Sphere #0: Couldn't read CENTER.\n"},
        {"cylinders", header + "NUM_LIGHTS: 0\nNUM_SPHERES: 0\nNUM_CYLINDERS: 2000000000\n",
         sizeof(Cylinder), "Couldn't allocate cylinders.\n", "Cylinder #0: Couldn't read AXIS.\n"},
    };
}

}  // namespace scene_fixtures
