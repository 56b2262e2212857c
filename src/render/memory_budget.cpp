/*
 * Takes the smallest of physical memory, the cgroup's limit and the address-space limit as what
 * the process may use, and keeps malloc to one arena under the last.
 */
#include "render/memory_budget.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

std::size_t usable_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // Where sysconf gives no positive answer, 4 GiB stands in.
    std::size_t memory = pages > 0 && page_size > 0
                             ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size)
                             : std::size_t{1} << 32;
    if (std::FILE *file = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
        unsigned long long limit = 0;
        if (std::fscanf(file, "%llu", &limit) == 1 && limit < memory) memory = limit;  // "max": none
        std::fclose(file);
    }
    rlimit address_space{};
    if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY &&
        address_space.rlim_cur < memory)
        memory = address_space.rlim_cur;
    return memory;
}

// Each further arena reserves address space that counts against RLIMIT_AS even while untouched.
void share_heap_under_address_limit() {
    rlimit address_space{};
    if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 1);
}
