// backend.h - the tool's link to its sensor (rq57transport::Link): the virtual
// RQ57, with the trace file of --trace, or /dev/i2c-N with the transport's log
// summarised for the end of the command (transport_log.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "rq57sim/sim.h"
#include "rq57transport/link.h"

namespace rq57tool {

// The trace written as it grows: constant memory however long the run.
class TraceFile {
public:
    // Opens `path` (nothing when empty); Failure with status 2 when it cannot be.
    explicit TraceFile(const std::string &path);
    ~TraceFile();
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;
    bool open() const { return file_ != nullptr; }
    static void write(const rq57sim::TraceEntry &e, void *context);
    // Flushes and closes; Failure when the trace could not be written in full.
    void close();

private:
    std::string path_;
    std::FILE *file_ = nullptr;
    int error_ = 0;
};

class Backend {
public:
    // The virtual RQ57 looking at `scene`. With a non-empty `trace_path` the
    // file is opened first and every access and wait is written to it as it
    // happens.
    static std::unique_ptr<Backend> sim(const rq57sim::Scene &scene, const std::string &trace_path);
    // /dev/i2c-<bus>: throws Failure("/dev/i2c-N: <strerror>") when the node
    // does not open read-write, before any bus traffic. With `bind_core`
    // false it is one of several sensors', reached through port().
    static std::unique_ptr<Backend> bus(int bus, bool bind_core = true);
    // Bus `bus` of a board of virtual RQ57s, for the sensor at `addr`,
    // reached through port(); `trace` (may be null) takes every access.
    static std::unique_ptr<Backend> board(std::shared_ptr<rq57transport::SimBoard> board, long bus, uint8_t addr,
                                          TraceFile *trace);

    // "the virtual RQ57" or "/dev/i2c-1": for messages.
    std::string name() const { return link_->name(); }
    // Time for the readings' time column: virtual time on the model, the
    // monotonic clock on a real bus.
    uint64_t now_us() const { return link_->now_us(); }
    // Lets time pass: virtual time on the model; on a bus a real sleep, cut
    // short by a stop signal.
    void pause_us(uint64_t us);
    // The model behind the callbacks (on a board, the one that powered on at
    // the sensor's address), or null on a real bus.
    rq57sim::Sensor *sensor();
    // The virtual RQ57 (or a board of them), on virtual time.
    bool is_virtual() const { return link_->sensor() != nullptr || link_->board() != nullptr; }
    // The link as a host Sensor's port.
    rq57host::Port port() { return link_->port(); }
    // The end of a successful command: the trace closed and checked. Throws
    // Failure when it could not be written.
    void finish();

private:
    explicit Backend(const std::string &trace_path) : trace_(trace_path) {}
    TraceFile trace_;  // first: opened before the sensor sees any access
    std::unique_ptr<rq57transport::Link> link_;
    uint8_t board_addr_ = 0;
};

}  // namespace rq57tool
