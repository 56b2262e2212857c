// What this machine gives N workers that share nothing: the same fixed work as threads of one
// process and as separate processes (forked, each with its own memory), with the work split
// evenly in advance (static) or taken one small unit at a time from a shared counter (dynamic),
// optionally each worker pinned to its own processor. Two kinds of work: independent
// floating-point multiply-adds (nothing in memory) and a branchy walk down a binary search tree
// of 8,192 nodes (256 KiB, in the core's L2) that each worker builds in its own pages, like the
// inner loop of an index query. The modes run in turn, alternating with a one-worker run of the
// same work, for several rounds.
//
// Prints one JSON line per kind of work with, for each mode, the median over the rounds of
//   speedup: N x one worker's time / the N workers' wall time (first start to last finish),
//   busy:    a worker's median busy time / one worker's time, the slowdown of the work itself
//            (static modes only: with dynamic sharing every worker is busy to the end).
// When threads and processes give the same figures, a program's threads can expect what its
// separate copies get; the gap to N is the machine's (its load, its processors' sharing).
//
// usage: raytrace_machine_probe THREADS [--seconds S] [--rounds R] [--pin]
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);  // one clock for every process
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One unit of work of each kind; the result only keeps the compiler from dropping the work.
double multiply_adds(long rounds, void *) {
    double a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (long i = 0; i < rounds; ++i) {
        for (double &v : a) v = v * 1.0000001 + 1e-9;
    }
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

struct Node {
    std::uint64_t key;
    Node *child[2];
    std::uint64_t payload;
};
constexpr int tree_nodes = 8192;

std::uint64_t next_random(std::uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Builds the tree in fresh pages of the calling worker (first touched by it).
Node *build_tree() {
    void *memory = mmap(nullptr, sizeof(Node) * tree_nodes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    Node *nodes = static_cast<Node *>(memory);
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < tree_nodes; ++i) {
        nodes[i] = {next_random(state), {nullptr, nullptr}, static_cast<std::uint64_t>(i)};
        if (i == 0) continue;
        Node *at = nodes;
        for (;;) {
            Node *&below = at->child[nodes[i].key > at->key];
            if (below == nullptr) {
                below = &nodes[i];
                break;
            }
            at = below;
        }
    }
    return nodes;
}

double tree_walk(long rounds, void *tree) {
    const Node *root = static_cast<const Node *>(tree);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t sum = 0;
    for (long i = 0; i < rounds; ++i) {
        const std::uint64_t key = next_random(state);
        const Node *at = root;
        const Node *last = root;
        while (at != nullptr) {
            last = at;
            at = at->child[key > at->key];  // unpredictable: half the branches go either way
        }
        sum += last->payload;
    }
    return static_cast<double>(sum);
}

struct Kind {
    const char *name;
    double (*unit)(long, void *);
    bool needs_tree;
};

// Shared by every worker of a run, in pages shared across fork; each worker's slot on its own
// cache lines.
struct alignas(128) Slot {
    double start = 0;
    double end = 0;
    double sink = 0;
};
struct Board {
    alignas(128) std::atomic<int> ready{0};
    alignas(128) std::atomic<bool> go{false};
    alignas(128) std::atomic<long> next_unit{0};
    Slot slots[1024];
};

struct Run {
    const Kind *kind;
    long rounds_per_unit;
    long units;  // per worker when static, in all when dynamic
    bool dynamic;
    int pin;     // processor to pin to, or -1
};

void work(Board &board, int worker, const Run &run) {
    if (run.pin >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(run.pin, &set);
        sched_setaffinity(0, sizeof set, &set);  // the calling thread only
    }
    void *tree = run.kind->needs_tree ? build_tree() : nullptr;
    board.ready.fetch_add(1);
    while (!board.go.load(std::memory_order_acquire)) {
    }
    Slot &slot = board.slots[worker];
    slot.start = now();
    double sink = 0;
    if (run.dynamic) {
        while (board.next_unit.fetch_add(1, std::memory_order_relaxed) < run.units)
            sink += run.kind->unit(run.rounds_per_unit, tree);
    } else {
        for (long u = 0; u < run.units; ++u) sink += run.kind->unit(run.rounds_per_unit, tree);
    }
    slot.end = now();
    slot.sink = sink;
    if (tree != nullptr) munmap(tree, sizeof(Node) * tree_nodes);
}

struct Outcome {
    double wall;
    double median_busy;
};

// Runs `workers` workers as threads or as processes and waits for all of them.
Outcome run_workers(Board &board, int workers, bool processes, const Run &run, bool pin) {
    board.ready = 0;
    board.go = false;
    board.next_unit = 0;
    std::vector<std::thread> threads;
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        Run mine = run;
        mine.pin = pin ? w : -1;
        if (processes) {
            const pid_t child = fork();
            if (child < 0) {
                std::perror("fork");
                std::exit(1);
            }
            if (child == 0) {
                work(board, w, mine);
                _exit(0);
            }
            children.push_back(child);
        } else {
            threads.emplace_back([&board, w, mine] { work(board, w, mine); });
        }
    }
    while (board.ready.load() < workers) sched_yield();
    board.go.store(true, std::memory_order_release);
    for (std::thread &thread : threads) thread.join();
    for (pid_t child : children) {
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fputs("a worker process failed\n", stderr);
            std::exit(1);
        }
    }
    double first = board.slots[0].start;
    double last = board.slots[0].end;
    std::vector<double> busy;
    for (int w = 0; w < workers; ++w) {
        first = std::min(first, board.slots[w].start);
        last = std::max(last, board.slots[w].end);
        busy.push_back(board.slots[w].end - board.slots[w].start);
    }
    std::sort(busy.begin(), busy.end());
    return {last - first, busy[busy.size() / 2]};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

int usage(const char *program) {
    std::fprintf(stderr, "usage: %s THREADS [--seconds S] [--rounds R] [--pin]\n", program);
    return 1;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage(argv[0]);
    const int n = std::atoi(argv[1]);
    double seconds = 1.0;
    int rounds = 5;
    bool pin = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--pin") == 0) pin = true;
        else return usage(argv[0]);
    }
    if (n < 1 || n > 1024 || !(seconds > 0.0) || rounds < 1) return usage(argv[0]);
    void *shared = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    Board &board = *new (shared) Board;

    const Kind kinds[] = {{"multiply_adds", multiply_adds, false}, {"tree_walk", tree_walk, true}};
    struct Mode {
        const char *name;
        bool processes;
        bool dynamic;
        bool pinned;
    };
    std::vector<Mode> modes = {{"threads_static", false, false, false},
                               {"processes_static", true, false, false},
                               {"threads_dynamic", false, true, false},
                               {"processes_dynamic", true, true, false}};
    if (pin) {
        modes.push_back({"threads_static_pinned", false, false, true});
        modes.push_back({"processes_static_pinned", true, false, true});
    }
    for (const Kind &kind : kinds) {
        // Units of about a millisecond, as many as one worker does in the given time.
        Run run{&kind, 1 << 12, 0, false, -1};
        for (;;) {
            run.units = 16;
            const double taken = run_workers(board, 1, false, run, false).wall;
            if (taken > 0.016) {
                run.rounds_per_unit = static_cast<long>(static_cast<double>(run.rounds_per_unit) * (0.016 / taken));
                break;
            }
            run.rounds_per_unit *= 4;
        }
        const long units = std::max(1L, static_cast<long>(seconds * 1000.0));
        std::vector<double> solo;
        std::vector<std::vector<double>> speedup(modes.size()), busy(modes.size());
        for (int round = 0; round < rounds; ++round) {
            run.units = units;
            run.dynamic = false;
            const double one = run_workers(board, 1, false, run, false).wall;
            solo.push_back(one);
            for (std::size_t m = 0; m < modes.size(); ++m) {
                run.dynamic = modes[m].dynamic;
                run.units = modes[m].dynamic ? units * n : units;
                const Outcome outcome = run_workers(board, n, modes[m].processes, run, modes[m].pinned);
                speedup[m].push_back(n * one / outcome.wall);
                busy[m].push_back(outcome.median_busy / one);
            }
        }
        std::printf("{\"work\": \"%s\", \"threads\": %d, \"one_worker_s\": %.3f", kind.name, n, median(solo));
        for (std::size_t m = 0; m < modes.size(); ++m) {
            std::printf(", \"%s\": {\"speedup\": %.2f", modes[m].name, median(speedup[m]));
            if (!modes[m].dynamic) std::printf(", \"busy\": %.3f", median(busy[m]));
            std::printf("}");
        }
        std::printf("}\n");
        std::fflush(stdout);
    }
    return 0;
}
