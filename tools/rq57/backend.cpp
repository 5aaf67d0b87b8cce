// backend.cpp - binding the core's callbacks to the model or to the bus.
#include "backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "failure.h"
#include "rq57/rq57.h"
#include "rq57/rq57sdk.h"

namespace rq57tool {
namespace {

class SimBackend : public Backend {
public:
    SimBackend(const rq57sim::Scene &scene, std::string trace_path)
        : sensor_(scene), binding_(sensor_), trace_path_(std::move(trace_path)) {
        // A stream of readings until Ctrl-C would grow the trace without end.
        sensor_.set_tracing(!trace_path_.empty());
    }
    ~SimBackend() override {
        if (trace_path_.empty()) return;
        std::ofstream out(trace_path_);
        for (const auto &e : sensor_.trace()) out << rq57sim::format_trace_entry(e) << '\n';
    }
    std::string name() const override { return "the virtual RQ57"; }
    uint64_t now_us() const override { return sensor_.now_us(); }
    rq57sim::Sensor *sensor() override { return &sensor_; }

private:
    rq57sim::Sensor sensor_;
    rq57sim::CoreBinding binding_;
    std::string trace_path_;
};

class BusBackend : public Backend {
public:
    explicit BusBackend(std::string node) : node_(std::move(node)), start_(Clock::now()) {}
    std::string name() const override { return node_; }
    uint64_t now_us() const override {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count());
    }

private:
    using Clock = std::chrono::steady_clock;
    std::string node_;
    Clock::time_point start_;
};

}  // namespace

std::unique_ptr<Backend> make_sim_backend(const rq57sim::Scene &scene, const std::string &trace_path) {
    return std::make_unique<SimBackend>(scene, trace_path);
}

std::unique_ptr<Backend> make_bus_backend(int bus) {
    const std::string node = "/dev/i2c-" + std::to_string(bus);
    const int fd = ::open(node.c_str(), O_RDWR);
    if (fd < 0) throw Failure(node + ": " + std::strerror(errno));
    ::close(fd);  // the transport opens its own at the first transfer
    i2c_dev_set_bus(bus);
    SetUserApiToRQ57Lib(RQ57_Func_Ptr_t{i2c_write_byte, i2c_read_byte, delay_1ms, delay_10us});
    return std::make_unique<BusBackend>(node);
}

}  // namespace rq57tool
