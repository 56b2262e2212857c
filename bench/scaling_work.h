// The machine's own yardstick for thread scaling: a fixed amount of floating-point work per
// thread (nothing shared and nothing in memory), run on 1 thread and on N threads at once. Shared
// by raytrace_scaling_probe and by raytrace_render_copies_probe --machine, which runs it between
// its renders. Three kinds:
//   multiply_adds:      8 independent chains of a multiply and an add. Each step waits for the
//                       last, so a core's floating-point units are mostly idle: two threads on one
//                       core's two hardware threads hardly slow each other.
//   roots:              4 chains of a square root and a division, waiting on the divider's latency.
//   wide_multiply_adds: the same steps in 32 independent chains, enough to keep a core's
//                       floating-point units busy, as well-vectorised rendering code does: a
//                       thread that shares its core's units with another hardware thread (of this
//                       machine or of a neighbour on the same host) runs at about half speed.
#pragma once
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace scaling_work {
inline volatile double sink;

inline double multiply_adds(long rounds) {
    double a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (long i = 0; i < rounds; ++i) {
        for (double &v : a) v = v * 1.0000001 + 1e-9;
    }
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

inline double roots(long rounds) {
    double a[4] = {1, 2, 3, 4};
    for (long i = 0; i < rounds; ++i) {
        for (double &v : a) v = std::sqrt(v + 2.0) / 1.0000001;
    }
    return (a[0] + a[1]) + (a[2] + a[3]);
}

inline double wide_multiply_adds(long rounds) {
    double a[32];
    for (int i = 0; i < 32; ++i) a[i] = i + 1;
    for (long i = 0; i < rounds; ++i) {
        for (double &v : a) v = v * 1.0000001 + 1e-9;
    }
    double sum = 0;
    for (const double v : a) sum += v;
    return sum;
}

struct Kind {
    const char *name;
    double (*work)(long);
};
inline constexpr Kind kinds[] = {
    {"multiply_adds", multiply_adds}, {"roots", roots}, {"wide_multiply_adds", wide_multiply_adds}};

// Wall seconds for `threads` threads each doing `rounds` of the work.
inline double seconds(int threads, double (*work)(long), long rounds) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([work, rounds] { sink = work(rounds); });
    for (std::thread &thread : pool) thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds that take about the given time on one thread.
inline long calibrate(double (*work)(long), double target) {
    long rounds = 1 << 16;
    for (;;) {
        const double taken = seconds(1, work, rounds);
        if (taken > target / 4) return static_cast<long>(rounds * (target / taken));
        rounds *= 4;
    }
}
}  // namespace scaling_work
