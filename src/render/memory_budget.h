// usable_memory: how much memory this process may take, as the machine and its limits say.
#pragma once
#include <cstddef>

// The machine's memory, or less under a control group or an address-space limit.
std::size_t usable_memory();

// Under an address-space limit, has every thread allocate from the one shared heap: the C
// library otherwise reserves 64 MiB of address space for each thread's own heap up front, so a
// few threads that allocate a little would spend the limit on nothing and the scene would not
// fit. Call before any thread starts.
void share_heap_under_address_limit();
