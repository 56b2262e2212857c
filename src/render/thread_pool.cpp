#include "render/thread_pool.h"

#include <exception>
#include <vector>

#include "geometry/diagnostics.h"

bool start_thread(pthread_t &thread, std::size_t stack_bytes, void *(*entry)(void *), void *argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                         pthread_create(&thread, &attributes, entry, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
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
    // Whatever while_running throws waits until every thread has been joined: they use the
    // caller's data to the end.
    std::exception_ptr watching_failed;
    if (started > 0 && while_running) {
        try {
            while_running();
        } catch (...) {
            watching_failed = std::current_exception();
        }
    }
    for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    stacks.bytes_in_use.fetch_sub(static_cast<std::size_t>(started) * stacks.stack_bytes);
    for (int i = 0; i < started; ++i) {
        if (workers[i].error) std::rethrow_exception(workers[i].error);
    }
    if (watching_failed) std::rethrow_exception(watching_failed);
    if (started == 0) fail("Out of memory\n");
}
