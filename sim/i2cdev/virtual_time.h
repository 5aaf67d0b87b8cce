// virtual_time.h - sleeps that take no real time, and clocks that run as far ahead
// of the real ones as the virtual sleeps so far (the interposed usleep, nanosleep,
// clock_nanosleep, sleep, select/pselect/poll/ppoll without descriptors,
// clock_gettime, gettimeofday and time).
#pragma once

#include <cstdint>

namespace rq57i2c {

// At load: resolves the real clocks (they may first be read where dlsym cannot
// run) and notes whether the program is a Java VM.
void time_at_load();
// In a child of fork(): the thread that forked is its main thread.
void time_after_fork();

// The process's virtual clocks move `us` further ahead (a transfer's bus time).
void clocks_forward(uint64_t us);

// The calling thread uses an emulated node: its sleeps and clocks turn virtual.
void bus_thread();

}  // namespace rq57i2c
