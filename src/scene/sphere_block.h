// read_sphere_block: one sphere block of a scene file, read the same way by the reader's one
// pass and by the threads that share a large sphere section.
#pragma once
#include "geometry/sphere.h"
#include "scene/line_reader.h"

// The first item of a block that is not valid, or none.
enum class SphereItem {
    none,
    opening,
    center,
    radius,
    diffuse_color,
    diffuse_coefficient,
    specular_color,
    specular_coefficient,
    specular_exponent,
    transmission_coefficient,
    refraction_index,
    closing,
};

// Reads one block through lines into line (a buffer of line_buffer_size that keeps the last
// line read, as the reader's does) and fills sphere. Returns the first item that is not valid;
// the lines after it are not read.
SphereItem read_sphere_block(LineReader &lines, char *line, bool fast_scanning, Sphere &sphere);

// Reads the lines of one block after its opening line, exactly as many as read_sphere_block
// would read for a block that is valid throughout, but checks nothing else: a block is 9
// content lines, or 12 when the 9th is a valid TRANSMISSION_COLOR line. Returns false when the
// file ended before the last of them.
bool skip_rest_of_sphere_block(LineReader &lines, char *line, bool fast_scanning);

// Throws the failure of sphere index for item (which is not none).
[[noreturn]] void fail_sphere(SphereItem item, int index);
