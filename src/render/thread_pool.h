// run_threads, RenderWorkers and start_thread: rendering threads with stacks of a chosen size.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "render/deep_stack.h"

// Starts a joinable thread running entry(argument) on a stack of stack_bytes; false when it
// cannot be made.
bool start_thread(pthread_t &thread, std::size_t stack_bytes, void *(*entry)(void *), void *argument);

// Starts up to count threads running body(argument, index) with stacks of stacks.stack_bytes,
// as many as the budget holds, and waits for all of them; the body must share out the work
// among whichever threads run. Throws the first exception any of them threw, or "Out of
// memory\n" when none could start. while_running, when given, runs on the calling thread once
// the threads have started and must return when their work is done.
//
// With workers, the threads are the workers' kept threads instead of new ones (see RenderWorkers).
class RenderWorkers;
void run_threads(DeepStacks &stacks, int count, void (*body)(void *, int), void *argument,
                 const std::function<void()> &while_running = {}, RenderWorkers *workers = nullptr);

// Rendering threads kept from one run of run_threads to the next (the views of a fly-through),
// waiting between runs: a run starts no thread and maps no stack once the threads it needs are
// kept. A run that needs more threads, or larger stacks, than are kept starts them first. One
// run at a time; the destructor stops and joins every kept thread. The kept threads block
// SIGINT, SIGTERM and SIGHUP: those reach the thread that runs the renders.
class RenderWorkers {
public:
    RenderWorkers();
    ~RenderWorkers();
    RenderWorkers(const RenderWorkers &) = delete;
    RenderWorkers &operator=(const RenderWorkers &) = delete;

    // Threads kept now, and the stack size of each.
    int threads_kept() const;
    std::size_t stack_bytes() const;

    struct Kept;  // the threads and the run they take part in (thread_pool.cpp)
    Kept &kept() { return *kept_; }

private:
    std::unique_ptr<Kept> kept_;
};
