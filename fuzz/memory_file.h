// open_memory: a fuzz input as a read-only stream, for the readers' FILE * overloads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct MemoryFileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using MemoryFile = std::unique_ptr<std::FILE, MemoryFileCloser>;

// The stream ends after exactly size bytes; zero bytes inside are read like any other.
inline MemoryFile open_memory(const std::uint8_t *data, std::size_t size) {
    static char empty[1];  // an empty input may come as a null pointer
    void *bytes = size == 0 ? static_cast<void *>(empty) : const_cast<std::uint8_t *>(data);
    return MemoryFile(fmemopen(bytes, size, "r"));
}

// Ends the run as a crash, so the fuzzer keeps the input that broke a promise of the readers.
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            __builtin_trap(); \
        }                     \
    } while (false)
