// run_threads and start_thread: rendering threads with stacks of a chosen size.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <functional>

#include "render/deep_stack.h"

// Starts a joinable thread running entry(argument) on a stack of stack_bytes; false when it
// cannot be made.
bool start_thread(pthread_t &thread, std::size_t stack_bytes, void *(*entry)(void *), void *argument);

// Starts up to count threads running body(argument, index) with stacks of stacks.stack_bytes,
// as many as the budget holds, and waits for all of them; the body must share out the work
// among whichever threads run. Throws the first exception any of them threw, or "Out of
// memory\n" when none could start. while_running, when given, runs on the calling thread once
// the threads have started and must return when their work is done.
void run_threads(DeepStacks &stacks, int count, void (*body)(void *, int), void *argument,
                 const std::function<void()> &while_running = {});
