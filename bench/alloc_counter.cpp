// alloc_counter.cpp - malloc and friends interposed in the executable, each
// counted and handed on to the C library's own allocator.
#include "alloc_counter.h"

#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
}

namespace {
uint64_t g_allocations = 0;
}

namespace rq57bench {
uint64_t allocations() { return g_allocations; }
}  // namespace rq57bench

extern "C" {

void *malloc(size_t size) {
    ++g_allocations;
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) {
    ++g_allocations;
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size) {
    ++g_allocations;
    return __libc_realloc(p, size);
}

void free(void *p) { __libc_free(p); }

}  // extern "C"
