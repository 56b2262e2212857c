// DeepStacks: recursion deeper than one thread's stack continues on fresh threads' stacks.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>

// Tracing recursion is as deep as the scene's MAX_BOUNCES lets rays go. Every rendering thread
// gets a stack for levels_per_stack levels; at each further multiple of that depth the trace
// continues on a new thread with a stack of the same size while the caller waits, so no depth
// overflows a stack. What all those stacks take together is held to a budget: past it the
// render fails with "Out of memory\n" instead of being killed.
struct DeepStacks {
    int levels_per_stack = 1;
    std::size_t stack_bytes = 0;
    std::size_t budget_bytes = 0;
    std::atomic<std::size_t> bytes_in_use{0};
};

// The stack size and levels for rendering threads, and a budget from the machine's memory.
void configure_deep_stacks(DeepStacks &stacks);

// Runs body(argument) on a fresh thread with a stack of stacks.stack_bytes and waits for it.
// Whatever body throws is thrown again here. Throws a Failure "Out of memory\n" when the
// budget is spent or no thread can be made.
void run_on_fresh_stack(DeepStacks &stacks, void (*body)(void *), void *argument);

// Starts up to count threads running body(argument, index) with stacks of stacks.stack_bytes
// and waits for all of them; the body must share out the work among whichever threads run.
// Throws the first exception any of them threw, or "Out of memory\n" when none could start.
// while_running, when given, runs on the calling thread once the threads have started and
// must return when their work is done.
void run_threads(const DeepStacks &stacks, int count, void (*body)(void *, int), void *argument,
                 const std::function<void()> &while_running = {});
