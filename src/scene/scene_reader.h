// read_scene: fills a Scene from a scene file.
#pragma once
#include <cstddef>
#include <cstdio>

struct Scene;

// How the reader goes about it; every way reads the same values and the same failure.
struct ReadOptions {
    bool fast_scanning = true;  // numbers read by scan_doubles rather than sscanf
    // Threads that share the sphere blocks of a regular file longer than one piece; 0: every
    // hardware thread. A pipe or a terminal is read in one pass, as is everything else.
    int threads = 0;
    std::size_t piece_bytes = std::size_t{1} << 21;  // what a thread takes at a time
};

// Reads the file named file_name into scene. Throws a Failure with the message of the first
// item that is not valid, and in its detail the line it was found on.
void read_scene(Scene &scene, const char *file_name, const ReadOptions &options = {});

// The same, from a stream that is already open (the fuzzers feed memory through it); file_name
// is what the detail calls it.
void read_scene(Scene &scene, std::FILE *file, const ReadOptions &options = {}, const char *file_name = "(stream)");
