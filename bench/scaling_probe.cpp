// How far this machine itself scales: the same fixed amount of floating-point work per thread
// (independent multiply-adds, then square roots and divisions, nothing shared and nothing in
// memory) on 1 thread and on N threads at once, alternating, three times. Prints, as JSON, the
// speed-up N threads give over one for each kind, as a ratio of medians like the benchmark's:
// about the most a renderer can hope for on this machine.
//
// usage: raytrace_scaling_probe THREADS [SECONDS_PER_RUN]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {
volatile double sink;

double multiply_adds(long rounds) {
    double a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (long i = 0; i < rounds; ++i) {
        for (double &v : a) v = v * 1.0000001 + 1e-9;
    }
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

double roots(long rounds) {
    double a[4] = {1, 2, 3, 4};
    for (long i = 0; i < rounds; ++i) {
        for (double &v : a) v = std::sqrt(v + 2.0) / 1.0000001;
    }
    return (a[0] + a[1]) + (a[2] + a[3]);
}

double seconds(int threads, double (*work)(long), long rounds) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([work, rounds] { sink = work(rounds); });
    for (std::thread &thread : pool) thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds that take about the given time on one thread.
long calibrate(double (*work)(long), double target) {
    long rounds = 1 << 16;
    for (;;) {
        const double taken = seconds(1, work, rounds);
        if (taken > target / 4) return static_cast<long>(rounds * (target / taken));
        rounds *= 4;
    }
}
}  // namespace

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
    struct Kind {
        const char *name;
        double (*work)(long);
    };
    const Kind kinds[] = {{"multiply_adds", multiply_adds}, {"roots", roots}};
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
