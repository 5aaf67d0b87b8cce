// board.cpp - several virtual RQ57s on one I2C bus, routed by address, and
// several buses on one clock.
#include <algorithm>

#include "model.h"

namespace rq57sim {

// The bus owns the sensor through a unique_ptr, so the returned reference stays valid when
// members_ grows and moves its elements.
Sensor &Bus::add(const Scene &scene) {
    Member m;
    m.sensor = std::make_unique<Sensor>(scene);
    // Its clock starts at the bus's: it powers on now and boots from here.
    if (now_ != 0) {
        m.sensor->advance_us(now_);
        m.sensor->power_cycle();
        // The catch-up from time 0 is not part of the bus's history. Clearing it here, and calling
        // tap() only afterwards, keeps it out of both the sensor's trace and the sink.
        m.sensor->clear_trace();
    }
    tap(*m.sensor);
    members_.push_back(std::move(m));
    return *members_.back().sensor;
}

void Bus::tapped(const TraceEntry &entry, void *tap) {
    const Tap &t = *static_cast<const Tap *>(tap);
    // A sensor's own record of a wait: the bus's, or the board's, stands for it.
    if (entry.kind != TraceEntry::Wait) t.sink(entry, t.context);
}

// Without a sink this leaves the sensor as it is. The sensor is given the address of the
// separately held Tap, not of the Bus, so moving the Bus does not break the callback.
void Bus::tap(Sensor &sensor) {
    if (tap_->sink == nullptr) return;
    sensor.set_tracing(true);
    sensor.set_trace_sink(&Bus::tapped, tap_.get());
}

void Bus::set_trace_sink(Sensor::TraceSink sink, void *context, bool waits) {
    *tap_ = Tap{sink, context, waits};
    // Sensors already attached share the Tap overwritten above; this loop attaches those that were
    // not, or detaches all when the sink is null.
    for (Member &m : members_) {
        if (sink == nullptr)
            m.sensor->set_trace_sink(nullptr, nullptr);
        else
            tap(*m.sensor);
    }
}

size_t Bus::size() const { return members_.size(); }
Sensor &Bus::sensor(size_t index) { return *members_.at(index).sensor; }
const Sensor &Bus::sensor(size_t index) const { return *members_.at(index).sensor; }

bool Bus::acknowledges(uint8_t addr) const {
    return std::any_of(members_.begin(), members_.end(),
                       [addr](const Member &m) { return m.sensor->acknowledges(addr); });
}

// Several indexes come back when sensors share an address. The list is taken before a transfer
// starts, so a write that changes a sensor's address does not alter who receives that write.
std::vector<size_t> Bus::answering(uint8_t addr) const {
    std::vector<size_t> who;
    for (size_t i = 0; i < members_.size(); ++i)
        if (members_[i].sensor->acknowledges(addr)) who.push_back(i);
    return who;
}

// One byte to or from the sensors in `who`, at `reg` or (reg < 0) at each one's
// pointer. Open-drain lines: a read delivers the AND of the bytes driven, and the
// byte goes through when any sensor took it.
int Bus::transfer(std::span<const size_t> who, uint8_t addr, bool write, int reg, uint8_t *value) {
    if (who.empty()) {
        // No sensor is called here, so none would record the attempt; the bus reports it itself.
        // An access through the pointers (reg < 0) is shown as register 0.
        if (tap_->sink != nullptr)
            tap_->sink(TraceEntry{now_, write ? TraceEntry::Write : TraceEntry::Read, addr,
                                  static_cast<uint8_t>(reg < 0 ? 0 : reg), write ? *value : uint8_t{0}, kNoAcknowledge, 0},
                       tap_->context);
        return kNoAcknowledge;
    }
    int status = 0;
    bool delivered = false;
    // All ones is the neutral start for the AND: sensors driving 0xF0 and 0x3C give 0x30, and one
    // that fails leaves the result unchanged.
    uint8_t wired = 0xFF;
    for (size_t i : who) {
        Member &m = members_.at(i);
        // Each member steps its own pointer, even when its access then fails, so sensors pointed
        // at different registers keep their own positions.
        const uint8_t r = reg < 0 ? m.pointer++ : static_cast<uint8_t>(reg);
        uint8_t v = write ? *value : 0;
        const int s = write ? m.sensor->write(addr, r, v) : m.sensor->read(addr, r, &v);
        if (s == 0) {
            delivered = true;
            wired &= v;
        } else if (status == 0) {
            // Only the first failure is kept, and it is returned only if no sensor took the byte.
            status = s;
        }
    }
    if (!delivered) return status;
    if (!write && value != nullptr) *value = wired;
    return 0;
}

int Bus::read(uint8_t addr, uint8_t reg, uint8_t *value) { return transfer(answering(addr), addr, false, reg, value); }

int Bus::write(uint8_t addr, uint8_t reg, uint8_t value) { return transfer(answering(addr), addr, true, reg, &value); }

// Sets the start register for the read_next() and write_next() calls that follow. An index outside
// members_ makes at() throw std::out_of_range.
void Bus::point(std::span<const size_t> who, uint8_t reg) {
    for (size_t i : who) members_.at(i).pointer = reg;
}

int Bus::read_next(std::span<const size_t> who, uint8_t addr, uint8_t *value) {
    return transfer(who, addr, false, -1, value);
}

int Bus::write_next(std::span<const size_t> who, uint8_t addr, uint8_t value) {
    return transfer(who, addr, true, -1, &value);
}

void Bus::advance_us(uint64_t us) {
    // The entry carries the time at which the wait begins, so it must go out before now_ moves.
    // Buses in a Board have waits off, because the board records one wait for all of them.
    if (tap_->sink != nullptr && tap_->waits) tap_->sink(TraceEntry{now_, TraceEntry::Wait, 0, 0, 0, 0, us}, tap_->context);
    now_ += us;
    for (Member &m : members_) m.sensor->advance_us(us);
}

uint64_t Bus::now_us() const { return now_; }

void Bus::power_cycle() {
    // Only the sensors and their register pointers restart; the bus clock keeps running.
    for (Member &m : members_) {
        m.sensor->power_cycle();
        m.pointer = 0;
    }
}

void Bus::assume_state(const Bus &other) {
    // Surplus sensors are destroyed and new slots start without one. Sensors that remain are
    // updated in place, so references to them stay valid.
    members_.resize(other.members_.size());
    for (size_t i = 0; i < members_.size(); ++i) {
        Member &m = members_[i];
        if (!m.sensor) m.sensor = std::make_unique<Sensor>(other.members_[i].sensor->scene());
        m.sensor->assume_state(*other.members_[i].sensor);
        m.sensor->set_trace_sink(nullptr, nullptr);  // not into `other`'s trace
        // Attaches to this bus's own sink. With no sink tap() does nothing, which is why the
        // detach has to come first.
        tap(*m.sensor);
        m.pointer = other.members_[i].pointer;
    }
    now_ = other.now_;
}

Board::Board(std::span<const Placement> sensors) {
    // Placements without a fixed bus go to bus 1. Equal numbers share a bus, with sensors in the
    // order given.
    for (const Placement &p : sensors) bus(p.bus == kAnyBus ? 1 : p.bus).add(p.scene);
}

Bus &Board::bus(long n) {
    // buses_ stays sorted by number: with buses 1 and 5, asking for 3 stops at 5 and inserts
    // before it.
    auto it = std::lower_bound(buses_.begin(), buses_.end(), n,
                               [](const std::pair<long, Bus> &b, long number) { return b.first < number; });
    if (it == buses_.end() || it->first != n) {
        it = buses_.emplace(it, n, Bus{});
        // A new bus starts at 0, so it is brought up to the board's time; sensors added later then
        // power on at the right moment.
        it->second.advance_us(now_);
        it->second.set_trace_sink(trace_sink_, trace_context_, false);
    }
    return it->second;
}

// Unlike bus(), this never creates a bus; an unknown number gives a null pointer.
Bus *Board::find(long n) {
    for (auto &[number, b] : buses_)
        if (number == n) return &b;
    return nullptr;
}

std::vector<long> Board::buses() const {
    std::vector<long> numbers;
    for (const auto &b : buses_) numbers.push_back(b.first);
    return numbers;
}

void Board::advance_us(uint64_t us) {
    if (trace_sink_ != nullptr) trace_sink_(TraceEntry{now_, TraceEntry::Wait, 0, 0, 0, 0, us}, trace_context_);
    now_ += us;
    // Every bus moves by the same amount, which keeps their clocks equal to the board's.
    for (auto &b : buses_) b.second.advance_us(us);
}

void Board::set_trace_sink(Sensor::TraceSink sink, void *context) {
    // Kept as well as passed on, so that bus() can give the same sink to buses created later.
    trace_sink_ = sink;
    trace_context_ = context;
    for (auto &b : buses_) b.second.set_trace_sink(sink, context, false);
}

void Board::power_cycle() {
    for (auto &b : buses_) b.second.power_cycle();
}

}  // namespace rq57sim
