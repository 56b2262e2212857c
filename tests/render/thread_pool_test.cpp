// run_threads: every thread it started is joined before it returns or throws, and what a thread
// or the watching caller throws reaches the caller.
#include "render/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "geometry/diagnostics.h"

namespace {
struct Work {
    std::atomic<int> finished{0};
    int throwing_index = -1;  // the thread that throws, if any
};

void slow_body(void *raw, int index) {
    Work &work = *static_cast<Work *>(raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (index == work.throwing_index) throw std::runtime_error("thread failed");
    work.finished.fetch_add(1);
}

void use_small_stacks(DeepStacks &stacks) {
    stacks.stack_bytes = std::size_t{1} << 20;
    stacks.budget_bytes = std::size_t{64} << 20;
}
}  // namespace

TEST(RunThreads, JoinsEveryThreadBeforeAFailureReachesTheCaller) {
    struct Row {
        const char *name;
        int throwing_index;
        bool watcher_throws;
        int finished;  // threads that ran to their end before run_threads returned or threw
    };
    const Row rows[] = {
        {"all finish", -1, false, 4},
        {"a thread throws", 2, false, 3},
        {"the watching caller throws", -1, true, 4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DeepStacks stacks;
        use_small_stacks(stacks);
        Work work;
        work.throwing_index = row.throwing_index;
        const std::function<void()> watch = [&row] {
            if (row.watcher_throws) fail("Out of memory\n");
        };
        bool threw = false;
        try {
            run_threads(stacks, 4, slow_body, &work, watch);
        } catch (const std::runtime_error &error) {
            threw = true;
            EXPECT_STREQ(error.what(), "thread failed");
        } catch (const Failure &failure) {
            threw = true;
            EXPECT_EQ(failure.message, "Out of memory\n");
        }
        EXPECT_EQ(threw, row.throwing_index >= 0 || row.watcher_throws);
        EXPECT_EQ(work.finished.load(), row.finished);
        EXPECT_EQ(stacks.bytes_in_use.load(), 0u);  // every stack given back
    }
}

TEST(RunThreads, RunsWhatTheBudgetHoldsOrFailsWithTheMessage) {
    DeepStacks stacks;
    use_small_stacks(stacks);
    stacks.budget_bytes = 2 * stacks.stack_bytes;  // room for two of the four
    Work work;
    run_threads(stacks, 4, slow_body, &work);
    EXPECT_EQ(work.finished.load(), 2);
    stacks.budget_bytes = stacks.stack_bytes - 1;  // room for none
    try {
        run_threads(stacks, 4, slow_body, &work);
        ADD_FAILURE() << "no thread fits, yet it returned";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message, "Out of memory\n");
    }
    EXPECT_EQ(work.finished.load(), 2);
}
