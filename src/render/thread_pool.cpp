#include "render/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <exception>
#include <mutex>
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

// The kept threads and the run they take part in. Every field is guarded by mutex.
struct RenderWorkers::Kept {
    struct Thread {
        Kept *owner = nullptr;
        int index = 0;
        std::uint64_t seen = 0;  // the last run it has looked at
        pthread_t thread{};
    };
    std::mutex mutex;
    std::condition_variable wake;      // a run is published, or the threads are to stop
    std::condition_variable finished;  // the run's last thread is done
    std::vector<std::unique_ptr<Thread>> threads;
    std::size_t stack_bytes = 0;
    bool stopping = false;
    // The run: threads 0 to count - 1 of the kept ones take part.
    std::uint64_t run = 0;
    int count = 0;
    int running = 0;
    void (*body)(void *, int) = nullptr;
    void *argument = nullptr;
    std::vector<std::exception_ptr> errors;

    static void *entry(void *raw) {
        Thread &self = *static_cast<Thread *>(raw);
        Kept &kept = *self.owner;
        // The signals that end a run (interrupt, terminate, hang-up) are left to the thread
        // that runs it: between renders that thread names the next output's temporary file for
        // their handler, and the handler, run meanwhile here on a thread that only waits, would
        // find no name yet and leave the file behind.
        sigset_t ending;
        sigemptyset(&ending);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal_number);
        pthread_sigmask(SIG_BLOCK, &ending, nullptr);
        std::unique_lock<std::mutex> lock(kept.mutex);
        for (;;) {
            kept.wake.wait(lock, [&] { return kept.stopping || kept.run != self.seen; });
            if (kept.stopping) return nullptr;
            self.seen = kept.run;
            if (self.index >= kept.count) continue;
            void (*const body)(void *, int) = kept.body;
            void *const argument = kept.argument;
            lock.unlock();
            std::exception_ptr error;
            try {
                body(argument, self.index);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            kept.errors[static_cast<std::size_t>(self.index)] = error;
            if (--kept.running == 0) kept.finished.notify_all();
        }
    }

    // Stops and joins every kept thread; with the lock held, given back while they stop.
    void stop_all(std::unique_lock<std::mutex> &lock) {
        stopping = true;
        wake.notify_all();
        lock.unlock();
        for (const std::unique_ptr<Thread> &thread : threads) pthread_join(thread->thread, nullptr);
        lock.lock();
        threads.clear();
        stopping = false;
    }
};

RenderWorkers::RenderWorkers() : kept_(std::make_unique<Kept>()) {}

RenderWorkers::~RenderWorkers() {
    std::unique_lock<std::mutex> lock(kept_->mutex);
    kept_->stop_all(lock);
}

int RenderWorkers::threads_kept() const {
    const std::lock_guard<std::mutex> lock(kept_->mutex);
    return static_cast<int>(kept_->threads.size());
}

std::size_t RenderWorkers::stack_bytes() const {
    const std::lock_guard<std::mutex> lock(kept_->mutex);
    return kept_->stack_bytes;
}

namespace {
void run_kept_threads(RenderWorkers::Kept &kept, DeepStacks &stacks, int count, void (*body)(void *, int),
                      void *argument, const std::function<void()> &while_running) {
    std::unique_lock<std::mutex> lock(kept.mutex);
    if (kept.stack_bytes < stacks.stack_bytes) {
        kept.stop_all(lock);  // too small for this run: started again below
        kept.stack_bytes = stacks.stack_bytes;
    }
    // Threads that cannot be made are simply missing: the others take all the work. Room for
    // them first: a thread already started must never be dropped by a failed push_back.
    if (kept.threads.size() < static_cast<std::size_t>(count)) kept.threads.reserve(static_cast<std::size_t>(count));
    while (static_cast<int>(kept.threads.size()) < count) {
        auto thread = std::make_unique<RenderWorkers::Kept::Thread>();
        thread->owner = &kept;
        thread->index = static_cast<int>(kept.threads.size());
        thread->seen = kept.run;
        if (!start_thread(thread->thread, kept.stack_bytes, RenderWorkers::Kept::entry, thread.get())) break;
        kept.threads.push_back(std::move(thread));
    }
    const int started = std::min(count, static_cast<int>(kept.threads.size()));
    if (started == 0) fail("Out of memory\n");
    const std::size_t bytes = static_cast<std::size_t>(started) * kept.stack_bytes;
    stacks.bytes_in_use.fetch_add(bytes);
    kept.count = started;
    kept.running = started;
    kept.body = body;
    kept.argument = argument;
    kept.errors.assign(static_cast<std::size_t>(started), nullptr);
    ++kept.run;
    kept.wake.notify_all();
    lock.unlock();
    // Whatever while_running throws waits until every thread of the run is done: they use the
    // caller's data to the end.
    std::exception_ptr watching_failed;
    if (while_running) {
        try {
            while_running();
        } catch (...) {
            watching_failed = std::current_exception();
        }
    }
    lock.lock();
    kept.finished.wait(lock, [&] { return kept.running == 0; });
    const std::vector<std::exception_ptr> errors = std::move(kept.errors);
    kept.errors.clear();
    lock.unlock();
    stacks.bytes_in_use.fetch_sub(bytes);
    for (const std::exception_ptr &error : errors) {
        if (error) std::rethrow_exception(error);
    }
    if (watching_failed) std::rethrow_exception(watching_failed);
}
}  // namespace

void run_threads(DeepStacks &stacks, int count, void (*body)(void *, int), void *argument,
                 const std::function<void()> &while_running, RenderWorkers *kept) {
    // The rendering threads' own stacks count against the budget the deep traces share.
    const std::size_t affordable = stacks.stack_bytes > 0 ? stacks.budget_bytes / stacks.stack_bytes : 0;
    if (static_cast<std::size_t>(count) > affordable) count = static_cast<int>(affordable);
    if (count < 1) fail("Out of memory\n");
    if (kept != nullptr) {
        run_kept_threads(kept->kept(), stacks, count, body, argument, while_running);
        return;
    }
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
