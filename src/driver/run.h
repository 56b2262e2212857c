// run: the whole program but for the last catch.
#pragma once

// Checks the command line, reads the scene and renders one image or one per view. Returns the
// exit status; throws a Failure for every error.
int run(int argc, char **argv);
