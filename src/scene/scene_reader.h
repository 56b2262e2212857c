// read_scene: fills a Scene from a scene file.
#pragma once
#include <cstdio>

struct Scene;

// How the reader goes about it; every way reads the same values.
struct ReadOptions {
    bool fast_scanning = true;  // numbers read by scan_doubles rather than sscanf
};

// Reads the file named file_name into scene. Throws a Failure with the message of the first
// item that is not valid.
void read_scene(Scene &scene, const char *file_name, const ReadOptions &options = {});

// The same, from a stream that is already open (the fuzzers feed memory through it).
void read_scene(Scene &scene, std::FILE *file, const ReadOptions &options = {});
