// user_memory.h - the caller's memory, as copy_from_user/copy_to_user see it: a
// pointer the process cannot read or write gives false (the caller's EFAULT)
// instead of a crash. Needs world_lock().
#pragma once

#include <cstddef>

namespace rq57i2c {

bool copy_in(void *to, const void *from, size_t n);
bool copy_out(void *to, const void *from, size_t n);

// In a child of fork(): the parent's pipe is not this process's to use.
void forget_copy_pipe();

}  // namespace rq57i2c
