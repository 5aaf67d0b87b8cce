// alloc_counter.h - counts the heap allocations of this process (malloc,
// calloc, realloc and what operator new makes of them), so a benchmark can
// show that the hot path allocates nothing.
#pragma once

#include <cstdint>

namespace rq57bench {

uint64_t allocations();

}  // namespace rq57bench
