// run_alongside: an index build's work on the calling thread and on helper threads.
#pragma once
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

// Runs work() on the calling thread and on up to `helpers` threads more, and waits for all of
// them. A thread that cannot be started (no thread or no memory to be had) is simply missing,
// so work() must take its share from a counter the threads have in common, and whichever
// thread builds a part must build the same part. The first exception any of them threw is
// thrown here once every thread has been joined.
template <typename Work>
void run_alongside(std::size_t helpers, const Work &work) {
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto guarded = [&] {
        try {
            work();
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(helpers);  // before any thread runs: nothing to join if this fails
    for (std::size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(guarded);
        } catch (...) {
            break;
        }
    }
    guarded();
    for (std::thread &thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}
