// usable_memory: how much memory this process may take, as the machine and its limits say.
#pragma once
#include <cstddef>

// The machine's memory, or less under a control group or an address-space limit.
std::size_t usable_memory();
