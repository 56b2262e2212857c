// run_alongside: an index build's work on the calling thread and on helper threads.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <sys/mman.h>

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

// Runs body(begin, end) over the pieces [k * piece, (k + 1) * piece) of [0, count), each piece
// once, spread over the calling thread and up to one helper per processor; one thread alone
// below two pieces. The pieces are disjoint, so bodies that write only their own range need no
// locking.
template <typename Body>
void run_in_pieces(std::size_t count, std::size_t piece, const Body &body) {
    const std::size_t pieces = piece == 0 ? 0 : (count + piece - 1) / piece;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < pieces;) body(k * piece, std::min(count, (k + 1) * piece));
    };
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    run_alongside(pieces < 2 ? 0 : std::min(pieces, hardware) - 1, work);
}

// Takes whole pages from the system for each list and gives them back as soon as it is freed.
// For what helper threads make during a build and the calling thread frees afterwards: the heap
// would keep that memory for later allocations of those threads, and none come.
template <typename T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U> &) {}
    T *allocate(std::size_t count) {
        if (count == 0) return nullptr;
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void *pages = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T *>(pages);
    }
    void deallocate(T *pointer, std::size_t count) {
        if (pointer != nullptr) munmap(pointer, count * sizeof(T));
    }
    template <typename U>
    bool operator==(const PageAllocator<U> &) const { return true; }
    template <typename U>
    bool operator!=(const PageAllocator<U> &) const { return false; }
};
