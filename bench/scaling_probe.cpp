// How far this machine itself scales: the same fixed amount of floating-point work per thread
// (the kinds of scaling_work.h: multiply-adds and square roots that wait on their units' latency,
// and multiply-adds that keep the units busy; nothing shared and nothing in memory) on 1 thread
// and on N threads at once, alternating, three times. Prints, as JSON, the speed-up N threads give
// over one for each kind, as a ratio of medians like the benchmark's: about the most a renderer
// can hope for on this machine, with work that leaves a core's units idle or keeps them busy.
//
// usage: raytrace_scaling_probe THREADS [SECONDS_PER_RUN]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "scaling_work.h"

using namespace scaling_work;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s THREADS [SECONDS_PER_RUN]\n", argv[0]);
        return 1;
    }
    const int threads = std::atoi(argv[1]);
    const double target = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (threads < 1 || !(target > 0.0)) {
        std::fprintf(stderr, "usage: %s THREADS [SECONDS_PER_RUN]\n", argv[0]);
        return 1;
    }
    std::printf("{");
    for (const Kind &kind : kinds) {
        const long rounds = calibrate(kind.work, target);
        double one[3];
        double all[3];
        for (int run = 0; run < 3; ++run) {
            one[run] = seconds(1, kind.work, rounds);
            all[run] = seconds(threads, kind.work, rounds);
        }
        std::sort(one, one + 3);
        std::sort(all, all + 3);
        std::printf("%s\"%s\": %.2f", &kind == kinds ? "" : ", ", kind.name, threads * one[1] / all[1]);
    }
    std::printf("}\n");
    return 0;
}
