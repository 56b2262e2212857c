// The entry point: every failure reaches the user here, as one message and status 1.
#include <cstdio>
#include <new>
#include <unistd.h>

#include "driver/run.h"
#include "geometry/diagnostics.h"

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const Failure &failure) {
        std::fputs(failure.message.c_str(), stderr);
        // Where a reader stopped is for a person at a terminal; redirected, standard error
        // carries the message and nothing more.
        if (isatty(STDERR_FILENO) == 1) std::fputs(failure.detail.c_str(), stderr);
        return 1;
    } catch (const std::bad_alloc &) {
        std::fputs("Out of memory\n", stderr);
        return 1;
    }
}
