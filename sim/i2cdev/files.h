// files.h - the descriptor table: which descriptors name an emulated node, and the
// open file each one shares with its duplicates (the interposed open, close, dup
// and fcntl keep it).
#pragma once

#include <cstdint>

namespace rq57i2c {

// One per open of a node: what dup'ed descriptors share, as the kernel's i2c_client.
struct OpenFile {
    long bus;
    int access_mode = 0;  // O_RDONLY, O_WRONLY or O_RDWR, as opened
    uint16_t addr = 0;
    bool pec = false;
};

// The inode number stat and directory listings give node N: this + N.
constexpr unsigned long kNodeInodeBase = 0x71570000;

// Whether `fd` was handed out for a node; cheap, no lock.
bool marked(int fd);

// The open file behind `fd`, or null when the descriptor no longer names our
// memfd (closed behind our back, then reused). Needs world_lock().
OpenFile *lookup(int fd);

// Whether `path` starts as a node's name does; cheap, no lock.
bool is_node_path(const char *path);

// The emulated node that `path` names ("/dev/i2c-N", N as the kernel writes it,
// RQ57_SIM_BUS listing it), or -1. Needs world_lock().
long node_of_path(const char *path);

}  // namespace rq57i2c
