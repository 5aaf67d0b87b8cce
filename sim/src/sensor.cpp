// sensor.cpp - the bus face of the virtual RQ57: one call per transfer, virtual time.
#include "model.h"

namespace rq57sim {

// The state only ever moves by adding an odd constant, so it passes through all 2^64 values before
// repeating. The shifts and multiplications work on the copy `z` and never feed back into the
// state.
uint64_t Rng::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53. The result lies
// in [0, 1): 0 can occur, 1 cannot.
double Rng::uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

double Rng::normal() {
    // Irwin-Hall with four terms: variance 4/12, scaled to 1.
    const double s = uniform() + uniform() + uniform() + uniform() - 2.0;
    // The factor is the square root of 3. The sum less 2 lies in [-2, 2), so no result goes beyond
    // about 3.46 either way.
    return s * 1.7320508075688772;
}

Sensor::Sensor(const Scene &scene) : impl_(std::make_unique<Impl>(scene)) {}
Sensor::~Sensor() = default;

void Sensor::assume_state(const Sensor &other) { *impl_ = *other.impl_; }

int Sensor::read(uint8_t addr, uint8_t reg, uint8_t *value) {
    Impl &m = *impl_;
    m.run_until(m.now);
    // Asked before the counters move, so `n_access` still holds the number of earlier transfers,
    // failed ones included.
    const int status = m.injected_failure(addr, reg, false);
    ++m.n_access;
    ++m.n_reads;
    uint8_t v = 0;
    // A failed read leaves `*value` untouched and is traced with value 0. A null `value` still
    // performs the register read.
    if (status == 0) {
        v = m.read_register(reg);
        if (value) *value = v;
    }
    m.record(TraceEntry::Read, addr, reg, v, status, 0);
    return status;
}

int Sensor::write(uint8_t addr, uint8_t reg, uint8_t value) {
    Impl &m = *impl_;
    m.run_until(m.now);
    const int status = m.injected_failure(addr, reg, true);
    ++m.n_access;
    ++m.n_writes;
    // A failed write leaves the registers alone, yet it is counted and traced with the byte that
    // was tried.
    if (status == 0) m.write_register(reg, value);
    m.record(TraceEntry::Write, addr, reg, value, status, 0);
    return status;
}

void Sensor::advance_us(uint64_t us) {
    Impl &m = *impl_;
    // Recorded before time moves, so the entry carries the start of the wait: 500 us from 1000 is
    // logged at 1000, and the model then runs to 1500.
    m.record(TraceEntry::Wait, 0, 0, 0, 0, us);
    m.run_until(m.now + us);
}

void Sensor::power_cycle() {
    Impl &m = *impl_;
    // A new model built from the current scene resets the chip. Whatever must outlive the power
    // loss is copied over by hand below, so a new field of that kind needs its own line here.
    Impl fresh(m.scene);
    fresh.now = m.now;
    fresh.powered_at = m.now;
    fresh.trace = std::move(m.trace);
    fresh.tracing = m.tracing;
    fresh.trace_sink = m.trace_sink;
    fresh.trace_context = m.trace_context;
    fresh.n_reads = m.n_reads;
    fresh.n_writes = m.n_writes;
    fresh.n_access = m.n_access;
    fresh.reads_of = m.reads_of;
    fresh.writes_of = m.writes_of;
    // Both random streams continue where they were; otherwise each power cycle would replay the
    // same draws.
    fresh.noise = m.noise;
    fresh.fault_rng = m.fault_rng;
    m = std::move(fresh);
}

uint64_t Sensor::now_us() const { return impl_->now; }
Scene &Sensor::scene() { return impl_->scene; }
const Scene &Sensor::scene() const { return impl_->scene; }
const std::vector<TraceEntry> &Sensor::trace() const { return impl_->trace; }
void Sensor::clear_trace() { impl_->trace.clear(); }
void Sensor::set_tracing(bool on) { impl_->tracing = on; }
// While a sink is set, entries go to it instead of the vector `trace()` returns. A null sink
// switches back to the vector.
void Sensor::set_trace_sink(TraceSink sink, void *context) {
    impl_->trace_sink = sink;
    impl_->trace_context = context;
}
uint64_t Sensor::reads() const { return impl_->n_reads; }
uint64_t Sensor::writes() const { return impl_->n_writes; }
uint8_t Sensor::direct(uint8_t reg) const { return impl_->reg[reg]; }
// Goes through the same register read as a bus transfer, but is neither counted, traced nor
// subject to injected failures. `direct` returns the stored byte instead.
uint8_t Sensor::direct_read(uint8_t reg) const { return impl_->read_register(reg); }
uint8_t Sensor::tof(uint8_t reg) const { return impl_->read_tof(reg); }
uint8_t Sensor::otp(uint8_t byte) const { return byte < 16 ? impl_->otpb[byte] : 0xFF; }
uint8_t Sensor::addr() const { return impl_->address; }
bool Sensor::acknowledges(uint8_t addr) const {
    const Impl &m = *impl_;
    // A negative `drop_us` means the sensor never drops off. With 5000 it still acknowledges at
    // 4999 us and no longer does from 5000 us on.
    return addr == m.address && !(m.scene.drop_us >= 0 && m.now >= static_cast<uint64_t>(m.scene.drop_us));
}

Truth Sensor::truth() const {
    const Impl &m = *impl_;
    Truth t{};
    t.distance_mm = target_distance_mm(m.scene, static_cast<double>(m.now));
    // For example, 150 mm at 24 MHz gives 150 x 24 / 5 = 720.
    t.raw_distance = t.distance_mm * m.scene.freq_mhz / 5.0;
    t.xtalk_at_12000 = m.scene.xtalk;
    t.temperature_c = temperature_at(m.scene, m.now);
    t.temperature_word = temperature_word(t.temperature_c);
    return t;
}

}  // namespace rq57sim
