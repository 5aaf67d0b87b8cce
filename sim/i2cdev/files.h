// files.h - the descriptor table: which descriptors name an emulated node, and the
// open file each one shares with its duplicates (the interposed open, close, dup
// and fcntl keep it).
#pragma once

#include <cstdint>

namespace rq57i2c {

// One per open of a node: what dup'ed descriptors share, as the kernel's i2c_client.
struct OpenFile {
    long bus;
    uint16_t addr = 0;
    bool pec = false;
};

// Whether `fd` was handed out for a node; cheap, no lock.
bool marked(int fd);

// The open file behind `fd`, or null when the descriptor no longer names our
// memfd (closed behind our back, then reused). Needs world_lock().
OpenFile *lookup(int fd);

}  // namespace rq57i2c
