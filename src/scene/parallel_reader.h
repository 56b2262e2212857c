// read_sphere_section: the sphere blocks of a large regular scene file, read by several threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/sphere.h"
#include "scene/line_reader.h"

struct SphereSectionReading {
    int threads = 1;                  // at least 1
    std::size_t piece_bytes = 1 << 21;  // how much of the file each thread takes at a time
    bool fast_scanning = true;        // scan_doubles rather than sscanf (the same values)
};

// Reads the count (at least 1) sphere blocks of the regular file open as descriptor that
// begin at file offset start, and gives exactly what one pass with a LineReader from there
// would: the same spheres appended to spheres (which holds none yet and has room for count),
// and the same Failure, for the same block, when a block is not valid. line is the reader's
// line buffer: on entry the line it holds (the NUM_SPHERES line, still tested when the file
// ends at once); on return what that pass would have left in it. place is where that line
// stands, on entry and on return, and also when a block fails: the place of the line it failed
// on. Returns the offset at which that pass would go on reading.
std::uint64_t read_sphere_section(int descriptor, std::uint64_t start, int count, const SphereSectionReading &how,
                                  char *line, LinePlace &place, std::vector<Sphere> &spheres);
