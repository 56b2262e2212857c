// DeepStacks: recursion deeper than one thread's stack continues on fresh threads' stacks.
#pragma once
#include <atomic>
#include <cstddef>

// Stack bytes that one level of tracing (trace -> trace_reflection or trace_refraction ->
// trace) and one level of an octree walk (plain or fast) may take. Measured with g++ and clang:
// at most 528 and 256 bytes optimised, 880 and 256 unoptimised, 1584 and 912 under the
// sanitizers. The figures leave at least twice that, and a test holds the real frames of this
// build to them.
#if defined(__SANITIZE_ADDRESS__)
#define RAYTRACE_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAYTRACE_STACK_SANITIZED 1
#endif
#endif
#if defined(RAYTRACE_STACK_SANITIZED)
constexpr std::size_t trace_bytes_per_level = 4096;
constexpr std::size_t octree_bytes_per_level = 2048;
#else
constexpr std::size_t trace_bytes_per_level = 2048;
constexpr std::size_t octree_bytes_per_level = 512;
#endif

// Tracing recursion is as deep as the scene's MAX_BOUNCES lets rays go. Every rendering thread
// gets a stack for levels_per_stack levels, plus one octree walk from root to deepest leaf; at
// each further multiple of levels_per_stack the trace continues on a new thread with a stack
// of the same size while the caller waits, so no depth overflows a stack. What all those
// stacks take together is held to a budget: past it the render fails with "Out of memory\n"
// instead of being killed.
struct DeepStacks {
    int levels_per_stack = 1;
    std::size_t stack_bytes = 0;
    std::size_t budget_bytes = 0;
    std::atomic<std::size_t> bytes_in_use{0};
};

// The stack size and levels for rendering threads whose index queries recurse index_depth
// levels at the most (RayIndex::depth), and a budget of half the memory the process may use.
void configure_deep_stacks(DeepStacks &stacks, int index_depth);

// Runs body(argument) on a fresh thread with a stack of stacks.stack_bytes and waits for it.
// Whatever body throws is thrown again here. Throws a Failure "Out of memory\n" when the
// budget is spent or no thread can be made.
void run_on_fresh_stack(DeepStacks &stacks, void (*body)(void *), void *argument);
