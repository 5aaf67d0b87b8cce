// backend.cpp - binding the core's callbacks to the model or to the bus.
#include "backend.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "rq57/rq57.h"
#include "rq57transport/bus.h"
#include "rq57host/host.h"
#include "signals.h"
#include "transport_log.h"

namespace rq57tool {
namespace {

// The trace written as it grows: constant memory however long the run.
class TraceFile {
public:
    explicit TraceFile(const std::string &path) : path_(path) {
        if (path.empty()) return;
        file_ = std::fopen(path.c_str(), "we");
        if (file_ == nullptr) throw Failure("--trace " + path + ": " + std::strerror(errno), kExitUsage);
    }
    ~TraceFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    bool open() const { return file_ != nullptr; }

    static void write(const rq57sim::TraceEntry &e, void *context) {
        auto *self = static_cast<TraceFile *>(context);
        if (self->error_ != 0) return;
        const std::string line = rq57sim::format_trace_entry(e);
        if (std::fputs(line.c_str(), self->file_) < 0 || std::fputc('\n', self->file_) == EOF)
            self->error_ = errno != 0 ? errno : EIO;
    }

    void close() {
        if (file_ == nullptr) return;
        std::FILE *f = file_;
        file_ = nullptr;
        if (std::fflush(f) != 0 && error_ == 0) error_ = errno;
        if (std::fclose(f) != 0 && error_ == 0) error_ = errno;
        if (error_ != 0) throw Failure("--trace " + path_ + ": " + std::strerror(error_));
    }

private:
    std::string path_;
    std::FILE *file_ = nullptr;
    int error_ = 0;
};

class SimBackend : public Backend {
public:
    SimBackend(const rq57sim::Scene &scene, const std::string &trace_path)
        : trace_(trace_path), sensor_(scene), binding_(sensor_) {
        sensor_.set_tracing(trace_.open());
        if (trace_.open()) sensor_.set_trace_sink(&TraceFile::write, &trace_);
        rq57host::bind_installed();
    }
    ~SimBackend() override { sensor_.set_trace_sink(nullptr, nullptr); }
    std::string name() const override { return "the virtual RQ57"; }
    uint64_t now_us() const override { return sensor_.now_us(); }
    void pause_us(uint64_t us) override { sensor_.advance_us(us); }
    rq57sim::Sensor *sensor() override { return &sensor_; }
    void finish() override {
        sensor_.set_tracing(false);
        trace_.close();
    }

private:
    TraceFile trace_;  // first: opened before the sensor sees any access
    rq57sim::Sensor sensor_;
    rq57sim::CoreBinding binding_;
};

class BusBackend : public Backend {
public:
    explicit BusBackend(std::string node) : node_(std::move(node)), start_(Clock::now()) {}
    std::string name() const override { return node_; }
    uint64_t now_us() const override {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count());
    }
    void pause_us(uint64_t us) override {
        timespec left{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
        // A stop signal ends the pause; the caller looks at the flag.
        while (nanosleep(&left, &left) != 0 && errno == EINTR && StopSignals::caught() == 0) {
        }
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
    const std::string node = rq57transport::node_name(bus);
    if (const int e = rq57transport::choose_checked_bus(bus)) throw Failure(node + ": " + std::strerror(e));
    install_transport_log(node);
    rq57host::bind(rq57transport::callbacks());
    return std::make_unique<BusBackend>(node);
}

}  // namespace rq57tool
