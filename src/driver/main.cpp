// The entry point: every failure reaches the user here, as one message and status 1.
#include <cstdio>
#include <new>

#include "driver/run.h"
#include "geometry/diagnostics.h"

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const Failure &failure) {
        std::fputs(failure.message.c_str(), stderr);
        return 1;
    } catch (const std::bad_alloc &) {
        std::fputs("Out of memory\n", stderr);
        return 1;
    }
}
