// How far this machine itself scales: the same fixed amount of floating-point work per thread
// (the kinds of scaling_work.h: multiply-adds and square roots that wait on their units' latency,
// and multiply-adds that keep the units busy; nothing shared and nothing in memory) on 1 thread
// and on N threads at once, alternating, three times. Prints, as JSON, the speed-up N threads give
// over one for each kind, as a ratio of medians like the benchmark's: about the most a renderer
// can hope for on this machine, with work that leaves a core's units idle or keeps them busy.
//
// With --each-processor it runs each kind instead on one thread pinned to each processor in
// turn, with nothing else of its own running, THREADS times over, and prints each processor's
// time and the slowest over the fastest: how evenly the processors serve one thread of each
// kind. On a virtual machine whose processors share their cores' units with other guests' work,
// work that keeps the units busy runs at very different speeds from processor to processor and
// from moment to moment, while work that waits on latency does not.
//
// usage: raytrace_scaling_probe THREADS [SECONDS_PER_RUN]
//        raytrace_scaling_probe --each-processor ROUNDS [SECONDS_PER_RUN]
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scaling_work.h"

using namespace scaling_work;

namespace {
int each_processor(int rounds, double target) {
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    long work_rounds[sizeof kinds / sizeof kinds[0]];
    for (const Kind &kind : kinds) work_rounds[&kind - kinds] = calibrate(kind.work, target);
    for (int round = 0; round < rounds; ++round) {
        for (const Kind &kind : kinds) {
            std::printf("%-19s", kind.name);
            double fastest = 1e300, slowest = 0;
            for (int p = 0; p < processors; ++p) {
                double taken = 0;
                std::thread pinned([&] {
                    cpu_set_t set;
                    CPU_ZERO(&set);
                    CPU_SET(p, &set);
                    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
                    const auto start = std::chrono::steady_clock::now();
                    sink = kind.work(work_rounds[&kind - kinds]);
                    taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                });
                pinned.join();
                fastest = std::min(fastest, taken);
                slowest = std::max(slowest, taken);
                std::printf(" %.3f", taken);
            }
            std::printf("  slowest/fastest %.2f\n", slowest / fastest);
        }
    }
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--each-processor") == 0) {
        const int rounds = std::atoi(argv[2]);
        const double target = argc > 3 ? std::atof(argv[3]) : 0.1;
        if (rounds >= 1 && target > 0.0) return each_processor(rounds, target);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s THREADS [SECONDS_PER_RUN] | --each-processor ROUNDS [SECONDS_PER_RUN]\n", argv[0]);
        return 1;
    }
    const int threads = std::atoi(argv[1]);
    const double target = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (threads < 1 || !(target > 0.0)) {
        std::fprintf(stderr, "usage: %s THREADS [SECONDS_PER_RUN] | --each-processor ROUNDS [SECONDS_PER_RUN]\n", argv[0]);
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
