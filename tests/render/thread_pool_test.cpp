// run_threads: every thread it started is joined (or, when kept, done with the run) before it
// returns or throws, and what a thread or the watching caller throws reaches the caller. Kept
// threads are the same threads from run to run, with stacks as large as each run asks.
#include "render/thread_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    RenderWorkers kept;
    for (const Row &row : rows) {
      for (RenderWorkers *workers : {static_cast<RenderWorkers *>(nullptr), &kept}) {
        SCOPED_TRACE(std::string(row.name) + (workers != nullptr ? ", kept threads" : ""));
        DeepStacks stacks;
        use_small_stacks(stacks);
        Work work;
        work.throwing_index = row.throwing_index;
        const std::function<void()> watch = [&row] {
            if (row.watcher_throws) fail("Out of memory\n");
        };
        bool threw = false;
        try {
            run_threads(stacks, 4, slow_body, &work, watch, workers);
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
    EXPECT_EQ(kept.threads_kept(), 4);  // a failed run leaves its threads kept and ready
}

TEST(RunThreads, RunsWhatTheBudgetHoldsOrFailsWithTheMessage) {
    RenderWorkers kept;
    for (RenderWorkers *workers : {static_cast<RenderWorkers *>(nullptr), &kept}) {
        SCOPED_TRACE(workers != nullptr ? "kept threads" : "threads of their own");
        DeepStacks stacks;
        use_small_stacks(stacks);
        stacks.budget_bytes = 2 * stacks.stack_bytes;  // room for two of the four
        Work work;
        run_threads(stacks, 4, slow_body, &work, {}, workers);
        EXPECT_EQ(work.finished.load(), 2);
        stacks.budget_bytes = stacks.stack_bytes - 1;  // room for none
        try {
            run_threads(stacks, 4, slow_body, &work, {}, workers);
            ADD_FAILURE() << "no thread fits, yet it returned";
        } catch (const Failure &failure) {
            EXPECT_EQ(failure.message, "Out of memory\n");
        }
        EXPECT_EQ(work.finished.load(), 2);
    }
}

namespace {
// Which thread ran each index of a run, and the stack it ran on.
struct Seen {
    std::mutex mutex;
    std::vector<int> indices;
    std::vector<pthread_t> threads;  // by index
    std::size_t smallest_stack = ~std::size_t{0};
};

void note_thread(void *raw, int index) {
    Seen &seen = *static_cast<Seen *>(raw);
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    const std::lock_guard<std::mutex> lock(seen.mutex);
    seen.indices.push_back(index);
    if (seen.threads.size() <= static_cast<std::size_t>(index)) seen.threads.resize(static_cast<std::size_t>(index) + 1);
    seen.threads[static_cast<std::size_t>(index)] = pthread_self();
    seen.smallest_stack = std::min(seen.smallest_stack, size);
}

int threads_of_this_process() {
    int count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The process's thread count once it has settled at want (a joined thread's task may take a
// moment to go), or what it is after a second.
int threads_settled_at(int want) {
    int count = threads_of_this_process();
    for (int i = 0; i < 100 && count != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = threads_of_this_process();
    }
    return count;
}
}  // namespace

TEST(RenderWorkers, RunsEveryIndexOnceOnTheSameThreadsWithStacksAsLargeAsAsked) {
    // The threads the process has besides the kept ones, counted after the first run: a
    // sanitizer's runtime may start one of its own with the first thread.
    int others = -1;
    {
        RenderWorkers kept;
        DeepStacks stacks;
        use_small_stacks(stacks);
        struct Run {
            int count;
            std::size_t stack_bytes;
            int kept_after;
            bool same_threads;  // indices the last run had ran on the same threads
        };
        const Run runs[] = {
            {4, std::size_t{1} << 20, 4, false}, {4, std::size_t{1} << 20, 4, true}, {2, std::size_t{1} << 20, 4, true},
            {6, std::size_t{1} << 20, 6, true},  {3, std::size_t{3} << 20, 3, false}, {3, std::size_t{1} << 20, 3, true},
        };
        std::vector<pthread_t> last;
        for (const Run &run : runs) {
            SCOPED_TRACE(std::to_string(run.count) + " threads, stacks of " + std::to_string(run.stack_bytes));
            stacks.stack_bytes = run.stack_bytes;
            Seen seen;
            run_threads(stacks, run.count, note_thread, &seen, {}, &kept);
            std::multiset<int> indices(seen.indices.begin(), seen.indices.end());
            std::multiset<int> want;
            for (int i = 0; i < run.count; ++i) want.insert(i);
            EXPECT_EQ(indices, want);
            EXPECT_EQ(kept.threads_kept(), run.kept_after);
            EXPECT_GE(kept.stack_bytes(), run.stack_bytes);
            EXPECT_GE(seen.smallest_stack, run.stack_bytes);
            if (others < 0) others = threads_of_this_process() - run.kept_after;
            EXPECT_EQ(threads_settled_at(others + run.kept_after), others + run.kept_after);
            bool same = !last.empty();
            for (std::size_t i = 0; i < last.size() && i < seen.threads.size(); ++i) same = same && pthread_equal(last[i], seen.threads[i]);
            EXPECT_EQ(same, run.same_threads);
            last = seen.threads;
            EXPECT_EQ(stacks.bytes_in_use.load(), 0u);
        }
    }
    EXPECT_EQ(threads_settled_at(others), others);  // every kept thread joined
}

namespace {
// The kernel's ids of the threads that ran a run.
struct Tids {
    std::mutex mutex;
    std::vector<long> ids;
};

void note_tid(void *raw, int) {
    Tids &tids = *static_cast<Tids *>(raw);
    const std::lock_guard<std::mutex> lock(tids.mutex);
    tids.ids.push_back(static_cast<long>(syscall(SYS_gettid)));
}

// The signals a thread of this process blocks, as the kernel routes signals by them.
unsigned long long blocked_signals(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    ADD_FAILURE() << "no SigBlk line for thread " << tid;
    return 0;
}
}  // namespace

// Between renders the calling thread names the next output's temporary file for the handler of
// the signals that end a run, so a signal sent to the process then must not be handled on a
// kept thread meanwhile: the threads block those signals while they wait (the kernel hands a
// process's signal to a thread that does not block it), and only those.
TEST(RenderWorkers, WaitingThreadsLeaveTheSignalsThatEndARunToTheCaller) {
    RenderWorkers kept;
    DeepStacks stacks;
    use_small_stacks(stacks);
    Tids tids;
    run_threads(stacks, 3, note_tid, &tids, {}, &kept);
    ASSERT_EQ(tids.ids.size(), 3u);
    for (const long tid : tids.ids) {
        SCOPED_TRACE("thread " + std::to_string(tid));
        const unsigned long long blocked = blocked_signals(tid);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            EXPECT_NE(blocked & (1ull << (signal_number - 1)), 0u) << "signal " << signal_number;
        }
        EXPECT_EQ(blocked & (1ull << (SIGUSR1 - 1)), 0u);  // not every signal
    }
    EXPECT_EQ(blocked_signals(static_cast<long>(syscall(SYS_gettid))) & (1ull << (SIGINT - 1)), 0u);
}
