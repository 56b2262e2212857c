// Compiled into every program of the sanitizer and fuzz builds: makes running out of memory
// look the same as in the normal build.
//
// AddressSanitizer's own operator new ends the process when the allocator says no, even with
// allocator_may_return_null=1; only its nothrow form returns null. The reader takes whole
// arrays at the counts a file states and turns std::bad_alloc into the allocation messages, so
// the throwing forms here ask the nothrow form and throw std::bad_alloc on null. The memory
// still comes from the sanitizer (as if from new), so its checks of delete against new[] stay.
#include <cstddef>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAYTRACE_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RAYTRACE_ADDRESS_SANITIZER 1
#endif

// In the test program every definition here is weak, so that a test may replace them with its
// own (one counts allocations). The fuzz targets, and the program in the fuzz build, link
// clang's static runtime, whose own definitions are weak too and come first, so there they must
// be strong.
#if defined(RAYTRACE_FUZZ_BUILD)
#define RAYTRACE_REPLACEABLE
#else
#define RAYTRACE_REPLACEABLE __attribute__((weak))
#endif

#if defined(RAYTRACE_ADDRESS_SANITIZER)
namespace {
template <typename Allocate>
void *allocate_or_throw(Allocate allocate) {
    for (;;) {
        if (void *memory = allocate()) return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
}  // namespace

RAYTRACE_REPLACEABLE void *operator new(std::size_t size) {
    return allocate_or_throw([size] { return ::operator new(size, std::nothrow); });
}
RAYTRACE_REPLACEABLE void *operator new[](std::size_t size) {
    return allocate_or_throw([size] { return ::operator new[](size, std::nothrow); });
}
RAYTRACE_REPLACEABLE void *operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw([=] { return ::operator new(size, alignment, std::nothrow); });
}
RAYTRACE_REPLACEABLE void *operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw([=] { return ::operator new[](size, alignment, std::nothrow); });
}

// A failed allocation returns null (and so reaches the code above) instead of ending the run.
// The fuzzers also fail every allocation over 1 GiB, as if no memory were left: libFuzzer
// reports any allocation of 2 GiB or more that succeeds as a crash, and a count line may ask
// for far more. ASAN_OPTIONS from the environment still adds to or overrides these.
extern "C" RAYTRACE_REPLACEABLE const char *__asan_default_options() {
#if defined(RAYTRACE_FUZZ_BUILD)
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
#else
    return "allocator_may_return_null=1";
#endif
}
#endif

extern "C" RAYTRACE_REPLACEABLE const char *__ubsan_default_options() { return "print_stacktrace=1"; }
