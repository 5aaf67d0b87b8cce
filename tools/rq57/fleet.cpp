// fleet.cpp - several sensors for one command, each in force in turn.
#include "fleet.h"

#include <algorithm>
#include <cstdio>

#include "failure.h"
#include "rq57transport/bus.h"
#include "transport_log.h"

namespace rq57tool {

// Runs one command on several sensors. The Fleet constructor makes a backend, a host sensor and a
// session for each pair of bus and address, all at the same index, and with_sensor() lends one
// sensor's device record to an action. in_turn() does that for each session and merges the exit
// statuses, reporting through tell_failure(). finish() comes after the last action, since it
// detaches and closes the trace.
std::string sensor_id(bool on_bus, long bus, uint8_t addr) {
    return (on_bus ? rq57transport::node_name(static_cast<int>(bus)) : "virtual-" + std::to_string(bus)) + "@" +
           hex2(addr);
}

Fleet::Fleet(const Globals &g, const rq57sim::Scene &base, const std::string &scene_text,
             std::vector<std::optional<StoredBlock>> stored, const std::string &trace_path)
    : trace_(trace_path) {
    std::vector<long> buses;
    if (g.on_bus) {
        buses.assign(g.buses.begin(), g.buses.end());
    } else {
        std::vector<rq57sim::Placement> placed;
        std::string error;
        if (!rq57sim::parse_scene_list(scene_text, base, placed, error)) throw Failure("--sim: " + error, kExitUsage);
        // One board is shared by all the virtual backends, so sensors placed on the same bus
        // really share it.
        board_ = std::make_shared<rq57transport::SimBoard>(placed);
        buses = board_->board.buses();
    }
    for (long bus : buses) {
        for (uint8_t addr : g.addrs) {
            const size_t i = sessions_.size();
            backends_.push_back(g.on_bus ? Backend::bus(static_cast<int>(bus), false) : Backend::board(board_, bus, addr, &trace_));
            // Refers to the object, not to the vector's slot, so it stays valid when backends_
            // grows.
            Backend &b = *backends_.back();
            const std::string name = b.name();
            sensors_.push_back(std::make_unique<rq57host::Sensor>(b.port(), name.c_str(), addr));
            // The block is moved out of `stored`; an index past its end leaves the session without
            // one.
            auto s = std::make_unique<Session>(Session{b, addr, i < stored.size() ? std::move(stored[i]) : std::nullopt});
            s->force_block = g.force;
            s->sensor = sensors_.back().get();
            s->id = sensor_id(g.on_bus, bus, addr);
            s->index = i;
            sessions_.push_back(std::move(s));
        }
    }
}

Fleet::~Fleet() = default;

void Fleet::finish() {
    for (const auto &b : backends_) b->finish();
    if (board_) {
        const std::lock_guard<std::mutex> hold(board_->lock);
        // The sink is detached under the board's lock before trace_ is closed below.
        board_->board.set_trace_sink(nullptr, nullptr);
        for (long n : board_->board.buses())
            for (size_t i = 0; i < board_->board.bus(n).size(); ++i) board_->board.bus(n).sensor(i).set_tracing(false);
    }
    trace_.close();
}

int with_sensor(Session &s, const std::function<int(Session &)> &action) {
    return s.sensor->with([&](RQ57_Dev_t &dev) {
        // The flows work on the session's record; the sensor keeps what they left.
        struct Keep {
            Session &s;
            RQ57_Dev_t &dev;
            // A destructor, so the record is copied back even when the action throws.
            ~Keep() { dev = s.dev; }
        } keep{s, dev};
        s.dev = dev;
        return action(s);
    });
}

void tell_failure(const Session &s, const Failure &f, bool named) {
    // Puts the output printed so far ahead of the message when both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "rq57: %s%s%s\n", named ? s.id.c_str() : "", named ? ": " : "", f.what());
    set_transport_log_node(s.backend.name());
    flush_transport_log(f.bus_errno);
}

int in_turn(Fleet &fleet, const std::function<int(Session &)> &action, bool names_sensor) {
    int status = 0;
    for (size_t i = 0; i < fleet.size(); ++i) {
        Session &s = fleet[i];
        if (i != 0) std::printf("\n");
        if (!names_sensor && fleet.size() > 1) std::printf("%s\n", s.id.c_str());
        try {
            status = std::max(status, with_sensor(s, action));
        } catch (const Failure &f) {
            // A command line that is wrong, or a stop signal, is the whole run's.
            if (f.exit_code == kExitUsage || f.exit_code > 128 || fleet.size() == 1) throw;
            tell_failure(s, f, true);
            // The worst status wins: sensors ending with 0, 1 and 0 give 1.
            status = std::max(status, f.exit_code);
        }
    }
    return status;
}

}  // namespace rq57tool
