#include "render/deep_stack.h"

#include <pthread.h>

#include <exception>

#include "geometry/diagnostics.h"
#include "render/memory_budget.h"
#include "render/thread_pool.h"

namespace {
// Levels of tracing that one stack holds before the trace moves on to a fresh one.
constexpr int levels_per_stack = 2048;
// The deepest level's direct illumination and libm, thread start-up and thread-local storage.
constexpr std::size_t stack_margin = std::size_t{1} << 20;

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
