// read_scene: fills a Scene from a scene file and indexes it.
#pragma once
#include <cstdio>

struct Scene;

// Reads the file named file_name into scene (whose camera the caller has set), builds the
// primitive list and, unless a cylinder is unbounded, the octree. Throws a Failure with the
// message of the first item that is not valid.
void read_scene(Scene &scene, const char *file_name);

// The same, from a stream that is already open (the fuzzers feed memory through it).
void read_scene(Scene &scene, std::FILE *file);
