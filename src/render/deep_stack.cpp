#include "render/deep_stack.h"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <vector>

#include "geometry/diagnostics.h"

namespace {
// Levels of trace -> trace_reflection / trace_refraction -> trace that one stack holds, and
// the bytes a level may take (measured at about 0.4 KiB; sanitizers enlarge frames several
// times over).
constexpr int levels_per_stack = 2048;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t bytes_per_level = 8192;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t bytes_per_level = 8192;
#else
constexpr std::size_t bytes_per_level = 2048;
#endif
#else
constexpr std::size_t bytes_per_level = 2048;
#endif
constexpr std::size_t stack_margin = std::size_t{1} << 20;  // the octree walks, libm, start-up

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

void configure_deep_stacks(DeepStacks &stacks) {
    stacks.levels_per_stack = levels_per_stack;
    stacks.stack_bytes = static_cast<std::size_t>(levels_per_stack) * bytes_per_level + stack_margin;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::size_t memory = pages > 0 && page_size > 0
                                   ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size)
                                   : std::size_t{1} << 32;
    stacks.budget_bytes = memory / 2;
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

void run_threads(const DeepStacks &stacks, int count, void (*body)(void *, int), void *argument,
                 const std::function<void()> &while_running) {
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
        ++started;
    }
    if (started > 0 && while_running) while_running();
    for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    for (int i = 0; i < started; ++i) {
        if (workers[i].error) std::rethrow_exception(workers[i].error);
    }
    if (started == 0) fail("Out of memory\n");
}
