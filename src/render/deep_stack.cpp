#include "render/deep_stack.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "geometry/diagnostics.h"

namespace {
// Levels of tracing that one stack holds before the trace moves on to a fresh one.
constexpr int levels_per_stack = 2048;
// The deepest level's direct illumination and libm, thread start-up and thread-local storage.
constexpr std::size_t stack_margin = std::size_t{1} << 20;

// The memory this process may use: the machine's, or less under a control group or an
// address-space limit.
std::size_t usable_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    std::size_t memory = pages > 0 && page_size > 0
                             ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size)
                             : std::size_t{1} << 32;
    if (std::FILE *file = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
        unsigned long long limit = 0;
        if (std::fscanf(file, "%llu", &limit) == 1 && limit < memory) memory = limit;  // "max": none
        std::fclose(file);
    }
    rlimit address_space{};
    if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY &&
        address_space.rlim_cur < memory)
        memory = address_space.rlim_cur;
    return memory;
}

struct Job {
    void (*body)(void *);
    void *argument;
    std::exception_ptr error;
};

void *run_job(void *raw) {
    Job &job = *static_cast<Job *>(raw);
    try {
        job.body(job.argument);
    } catch (...) {
        job.error = std::current_exception();
    }
    return nullptr;
}

bool start_thread(pthread_t &thread, std::size_t stack_bytes, void *(*entry)(void *), void *job) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                         pthread_create(&thread, &attributes, entry, job) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}
}  // namespace

void configure_deep_stacks(DeepStacks &stacks, int index_depth) {
    // A scene can nest its primitives so that a tree is as deep as the scene has primitives.
    const auto octree_levels = static_cast<std::size_t>(index_depth > 0 ? index_depth : 0);
    stacks.levels_per_stack = levels_per_stack;
    stacks.stack_bytes = static_cast<std::size_t>(levels_per_stack) * trace_bytes_per_level +
                         octree_levels * octree_bytes_per_level + stack_margin;
    stacks.budget_bytes = usable_memory() / 2;
}

void run_on_fresh_stack(DeepStacks &stacks, void (*body)(void *), void *argument) {
    const std::size_t before = stacks.bytes_in_use.fetch_add(stacks.stack_bytes);
    struct Release {
        DeepStacks &stacks;
        ~Release() { stacks.bytes_in_use.fetch_sub(stacks.stack_bytes); }
    } release{stacks};
    if (before + stacks.stack_bytes > stacks.budget_bytes) fail("Out of memory\n");
    Job job{body, argument, nullptr};
    pthread_t thread;
    if (!start_thread(thread, stacks.stack_bytes, run_job, &job)) fail("Out of memory\n");
    pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
}

void run_threads(DeepStacks &stacks, int count, void (*body)(void *, int), void *argument,
                 const std::function<void()> &while_running) {
    // The rendering threads' own stacks count against the budget the deep traces share.
    const std::size_t affordable = stacks.stack_bytes > 0 ? stacks.budget_bytes / stacks.stack_bytes : 0;
    if (static_cast<std::size_t>(count) > affordable) count = static_cast<int>(affordable);
    if (count < 1) fail("Out of memory\n");
    struct Worker {
        void (*body)(void *, int);
        void *argument;
        int index;
        std::exception_ptr error;
    };
    std::vector<Worker> workers(static_cast<std::size_t>(count));
    std::vector<pthread_t> threads(static_cast<std::size_t>(count));
    auto entry = [](void *raw) -> void * {
        Worker &worker = *static_cast<Worker *>(raw);
        try {
            worker.body(worker.argument, worker.index);
        } catch (...) {
            worker.error = std::current_exception();
        }
        return nullptr;
    };
    // Threads that cannot be made are simply missing: the others take all the work.
    int started = 0;
    for (int i = 0; i < count; ++i) {
        workers[i] = {body, argument, i, nullptr};
        if (!start_thread(threads[i], stacks.stack_bytes, entry, &workers[i])) break;
        stacks.bytes_in_use.fetch_add(stacks.stack_bytes);
        ++started;
    }
    if (started > 0 && while_running) while_running();
    for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    stacks.bytes_in_use.fetch_sub(static_cast<std::size_t>(started) * stacks.stack_bytes);
    for (int i = 0; i < started; ++i) {
        if (workers[i].error) std::rethrow_exception(workers[i].error);
    }
    if (started == 0) fail("Out of memory\n");
}
