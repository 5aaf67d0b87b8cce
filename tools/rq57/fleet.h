// fleet.h - the sensors one command works on when it names several: every
// address given on every bus given, each a host Sensor (rq57host/sensor.h) on
// a link of its own, with its session. The host puts each in force around its
// flows, so each one's readings, block and failures are its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "command.h"
#include "failure.h"
#include "session.h"

namespace rq57tool {

// "/dev/i2c-1@0x55", or "virtual-1@0x55" for bus 1 of the virtual RQ57s.
std::string sensor_id(bool on_bus, long bus, uint8_t addr);

class Fleet {
public:
    // A link and a host Sensor for each sensor, in the order of the command
    // line (each address of the first bus, then of the next): no bus traffic.
    // Without --bus the sensors are virtual RQ57s on the buses `scene` places
    // them on (bus 1 unless it names them). `stored` holds one entry per sensor.
    Fleet(const Globals &g, const rq57sim::Scene &base, const std::string &scene_text,
          std::vector<std::optional<StoredBlock>> stored, const std::string &trace_path);
    ~Fleet();
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    size_t size() const { return sessions_.size(); }
    Session &operator[](size_t i) { return *sessions_[i]; }
    // Closes every trace; Failure when one could not be written.
    void finish();

private:
    TraceFile trace_;                        // every virtual sensor's accesses
    std::shared_ptr<rq57transport::SimBoard> board_;  // the virtual RQ57s
    std::vector<std::unique_ptr<Backend>> backends_;
    std::vector<std::unique_ptr<rq57host::Sensor>> sensors_;
    std::vector<std::unique_ptr<Session>> sessions_;
};

// How many sensors the command line names.
inline size_t sensor_count(const Globals &g) { return std::max<size_t>(1, g.buses.size()) * g.addrs.size(); }

// Runs `action` on each sensor in turn with that sensor in force. A failure
// on one sensor is told on stderr naming it ("rq57: /dev/i2c-1@0x56: ...")
// and the others go on; a stop signal ends them all. The highest exit status.
int in_turn(Fleet &fleet, const std::function<int(Session &)> &action, bool names_sensor);

// A failure of one sensor on stderr, naming it when `named`, with the
// transport's lines since the last (those that name the same errno left out).
void tell_failure(const Session &s, const Failure &f, bool named);

// Runs `action` with the session's sensor in force, its record in `s.dev`.
int with_sensor(Session &s, const std::function<int(Session &)> &action);

}  // namespace rq57tool
