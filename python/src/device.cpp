// device.cpp - an RQ57 for the Python module, on the host layer's flows.
//
// Each Device is a host Sensor (rq57host/sensor.h) on a link of its own: its
// record, its copy of the core's state and its port, put in force around
// every flow, so any number may be open at once, each used from its own
// thread.
#include "device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "rq57/rq57transport.h"
#include "rq57host/checks.h"
#include "rq57transport/bus.h"
#include "rq57transport/log_summary.h"

namespace rq57py {
namespace {

// ---- the transport's log lines, kept for the exception message ----------------------
// A dead bus logs one line per access (thousands in a boot probe): lines that
// repeat are counted, and only the first few distinct ones are kept.
constexpr size_t kLogLinesKept = 6;

// Drops what the transport gathered so far, so that a failure later in the operation is not told
// with older lines. Call it before the flow, not after it fails.
void log_begin() { (void)rq57transport::take_log_summary(); }

std::vector<std::string> log_take() {
    const rq57transport::LogSummary summary = rq57transport::take_log_summary();
    std::vector<std::string> out;
    for (const rq57transport::LoggedLine &l : summary.lines)
        out.push_back(l.shown());
    if (summary.others != 0) out.push_back("... and " + std::to_string(summary.others) + " other lines");
    return out;
}

// ---- links ----------------------------------------------------------------------------
// Each sensor's own, reached through its port: the core's callbacks stay as
// the sensors in force have them.
std::unique_ptr<rq57transport::Link> open_sim_link(const rq57sim::Scene &scene) {
    rq57transport::SimOptions options;
    options.tracing = false;  // a stream of readings would grow the trace without end
    options.bind_core = false;
    return rq57transport::Link::open_sim(scene, options);
}

std::unique_ptr<rq57transport::Link> open_bus_link(int bus) {
    if (bus < 0) throw BadArgument("bus must be a node number, 0 or more (not " + std::to_string(bus) + ")");
    int error = 0;
    std::unique_ptr<rq57transport::Link> link = rq57transport::Link::open_bus(bus, kLogLinesKept, error, false);
    if (!link) throw BusOpenError{error, rq57transport::node_name(bus)};
    return link;
}

rq57sim::Scene parse_sim_scene(const std::string &text) {
    rq57sim::Scene scene;
    std::string error;
    if (!rq57sim::parse_scene(text, scene, error)) throw BadArgument("sim scene: " + error);
    return scene;
}

// ---- failures in words ----------------------------------------------------------------
// The message: `head`, then the transport's lines.
void finish(SensorFailure &f, const std::string &head) {
    // Taking the lines uses them up, so finish runs once per failure. They go into f.log as well
    // as the message, which lets a caller rewrite the message without losing them.
    f.log = log_take();
    f.message = head;
    for (const std::string &line : f.log) f.message += "\n  transport: " + line;
}

SensorFailure closed_failure() {
    SensorFailure f;
    f.reason = "the sensor is closed";
    f.message = "the sensor is closed";
    return f;
}

// ---- signals during a long flow ---------------------------------------------------------
// Looks at pending signals every few accesses of a long flow (a few
// milliseconds on a real bus), so that Ctrl-C ends a calibration at once:
// from then on the host fails every access without the bus.
constexpr uint32_t kSignalCheckEvery = 16;

// Counts bus accesses through the host's observer hook and turns a pending signal into the abandon
// flag. calibrate() hands the address of that flag to the host, so the object must stay in place
// and outlive the flow.
struct SignalWatch {
    rq57host::ObserverScope scope;
    SignalCheck signals;
    uint32_t seen = 0;
    bool interrupted = false;
    volatile int abandon = 0;

    explicit SignalWatch(SignalCheck check) : scope(&SignalWatch::observe, this), signals(check) {}

    static void observe(const rq57host::BusEvent &e, void *context) {
        auto *self = static_cast<SignalWatch *>(context);
        // The order of the tests matters: with no check given, or after one has said yes, seen
        // stands still and signals() is not called again. Otherwise it runs at accesses 16, 32, 48
        // and so on.
        if (self->signals != nullptr && !self->interrupted && ++self->seen % kSignalCheckEvery == 0 &&
            self->signals()) {
            self->interrupted = true;
            self->abandon = 1;
        }
        // An observer installed earlier still gets each event, also after an interrupt.
        if (self->scope.previous_observer != nullptr) self->scope.previous_observer(e, self->scope.previous_context);
    }
};

// A wait on a bus sleeps in slices this long, looking at signals between them.
constexpr uint64_t kWaitSliceUs = 100000;

// Unlike wall-clock time, this does not jump when the date is set. Its zero is arbitrary, so
// callers subtract clock_origin_us_. 2 s and 5000 ns give 2000005.
uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// ---- failures in words ----------------------------------------------------------------
// ---- the sensors open on buses ---------------------------------------------------------
// Two Devices driving one chip would each think it holds the chip's state:
// a bus address is open once in the process.
namespace {
std::mutex g_open_mutex;
std::set<std::pair<int, uint8_t>> g_open;
}  // namespace

// Holds (bus, addr) while it lives, unless given up with release().
class OpenClaim {
public:
    OpenClaim(int bus, uint8_t addr) : key_(bus, addr) {
        const std::lock_guard<std::mutex> lock(g_open_mutex);
        if (!g_open.insert(key_).second) {
            SensorFailure f;
            f.reason = "the sensor is open already";
            char text[96];
            std::snprintf(text, sizeof text, "the sensor at 0x%02x on %s is open already in this process", addr,
                          rq57transport::node_name(bus).c_str());
            f.message = text;
            throw f;
        }
    }
    ~OpenClaim() { release(); }
    OpenClaim(const OpenClaim &) = delete;
    OpenClaim &operator=(const OpenClaim &) = delete;
    void release() {
        if (key_.first < 0) return;
        const std::lock_guard<std::mutex> lock(g_open_mutex);
        g_open.erase(key_);
        key_.first = -1;
    }
    // Moves the claim to another address of its bus; false when that one is open.
    bool move(uint8_t addr) {
        const std::lock_guard<std::mutex> lock(g_open_mutex);
        if (!g_open.insert({key_.first, addr}).second) return false;
        g_open.erase(key_);
        key_.second = addr;
        return true;
    }

private:
    std::pair<int, uint8_t> key_;
};

std::string Device::where() const { return link_->name(); }

std::string Device::words(const rq57host::Account &a, Words words) const {
    char line[rq57host::kLineSize];
    const std::string bus = where();
    words(a, rq57host::Where{bus.c_str(), addr_}, line, sizeof line);
    return line;
}

SensorFailure Device::failure(const rq57host::Account &a, const std::string &message, bool calibration) const {
    SensorFailure f;
    f.calibration = calibration;
    f.step = rq57host::step_name(a.step);
    f.reason = rq57host::cause_text(a.cause);
    f.status = a.status;
    f.bus_errno = a.bus_errno;
    f.failed_accesses = a.failed_accesses;
    finish(f, message);
    return f;
}

// Gives "bring-up failed (<step>): <reason>". It uses reason_text rather than explain because
// explain may put the step's name in front, which would then stand there twice.
SensorFailure Device::failure_of(const std::string &what, const rq57host::Account &a, bool calibration) const {
    return failure(a, what + " failed (" + rq57host::step_name(a.step) + "): " + words(a, rq57host::reason_text),
                   calibration);
}

// For a watch whose keep_going has returned false; before that gone() holds no failure to tell.
// stream_end_text makes the whole sentence, so no "failed" head is added.
SensorFailure Device::stream_failure(const rq57host::StreamWatch &watch) const {
    return failure(watch.gone(), words(watch.gone(), rq57host::stream_end_text));
}

// ---- one operation at a time ---------------------------------------------------------
Device::Guard::Guard(Device &d) : d_(d) {
    // Checked before locking, because a thread waiting for a lock it holds itself would never go
    // on. Another thread's id cannot match here, so that thread simply waits its turn.
    if (d.owner_.load() == std::this_thread::get_id()) {
        SensorFailure f;
        f.reason = "the sensor is busy in this thread";
        f.message = "the sensor is busy with another operation in this thread (a signal handler cannot use it "
                    "while the operation it interrupted runs)";
        throw f;
    }
    d.mutex_.lock();
    d.owner_.store(std::this_thread::get_id());
}

Device::Guard::~Guard() {
    // Cleared while the mutex is still held. After the unlock, the store could wipe out the id of
    // the next thread to get in.
    d_.owner_.store(std::thread::id());
    d_.mutex_.unlock();
}

// ---- opening and closing ----------------------------------------------------------------
Device::Device(std::unique_ptr<rq57transport::Link> link, uint8_t addr)
    : link_(std::move(link)), sensor_(std::make_unique<rq57host::Sensor>(link_->port(), link_->name().c_str(), addr)),
      addr_(addr) {}

std::unique_ptr<Device> Device::open_bus(int bus, uint8_t addr, int mode) {
    auto claim = std::make_unique<OpenClaim>(bus, addr);
    std::unique_ptr<Device> device(new Device(open_bus_link(bus), addr));
    device->claim_ = std::move(claim);
    device->bring_up(mode);
    return device;
}

std::unique_ptr<Device> Device::open_sim(const std::string &scene_text, uint8_t addr, int mode) {
    std::unique_ptr<Device> device(new Device(open_sim_link(parse_sim_scene(scene_text)), addr));
    device->bring_up(mode);
    return device;
}

namespace {

std::vector<rq57host::Found> scan_link(std::unique_ptr<rq57transport::Link> link) {
    rq57host::ScanResult r;
    rq57host::Account a;
    log_begin();
    int status = 0;
    {
        // A sensor of the scan's own: what it finds costs no other sensor anything.
        rq57host::Sensor probe(link->port(), link->name().c_str());
        status = probe.with([&](RQ57_Dev_t &) { return rq57host::scan_bus(r, a); });
    }
    const std::string name = link->name();
    link.reset();
    if (status != 0) {
        SensorFailure f;
        f.step = rq57host::step_name(a.step);
        f.reason = rq57host::cause_text(a.cause);
        f.status = a.status;
        f.bus_errno = a.bus_errno;
        f.failed_accesses = a.failed_accesses;
        char line[rq57host::kLineSize];
        rq57host::explain(a, rq57host::Where{name.c_str(), 0}, line, sizeof line);
        finish(f, "scanning " + name + " failed: " + line);
        throw f;
    }
    (void)log_take();  // every absent address is a failed transfer in the log
    return std::vector<rq57host::Found>(r.found, r.found + r.count);
}

}  // namespace

std::vector<rq57host::Found> scan_bus(int bus) { return scan_link(open_bus_link(bus)); }

std::vector<rq57host::Found> scan_sim(const std::string &scene_text) {
    return scan_link(open_sim_link(parse_sim_scene(scene_text)));
}

void Device::bring_up(int mode) {
    log_begin();
    rq57host::Account account;
    if (sensor_->bring_up(mode, account) != 0) {
        open_ = false;  // nothing to stop: the sensor never came up
        const SensorFailure f = failure_of("bring-up", account);
        release();
        throw f;
    }
}

// The sensor first, then its link and its address.
void Device::release() {
    sensor_.reset();
    link_.reset();
    claim_.reset();
}

Device::~Device() {
    if (!open_) return;
    rq57host::Account ignored;
    sensor_->stop_measurement(ignored);  // nobody is left to tell
    release();
}

void Device::close() {
    Guard lock(*this);
    if (!open_) return;
    log_begin();
    rq57host::Account account;
    const int status = sensor_->stop_measurement(account);
    open_ = false;
    const bool failed = status != 0 || !account.ok();
    const SensorFailure f = failed ? failure_of("stopping measurement", account) : SensorFailure{};
    release();
    if (failed) throw f;
}

bool Device::is_open() {
    // Takes the Guard like the other operations: it waits for one running in another thread, and
    // throws if this thread is in the middle of one.
    Guard lock(*this);
    return open_;
}

// Call it with the Guard held; without it, another thread could close the sensor between this
// check and the work that follows.
void Device::require_open() {
    if (!open_) throw closed_failure();
}

void Device::change_address(uint8_t to) {
    Guard lock(*this);
    require_open();
    log_begin();
    if (claim_ && to != addr_ && !claim_->move(to)) {
        SensorFailure f;
        f.reason = "another sensor is open at that address";
        char text[128];
        std::snprintf(text, sizeof text, "changing the address refused: the sensor at 0x%02x on %s is open already",
                      to, where().c_str());
        f.message = text;
        throw f;
    }
    rq57host::Account account;
    if (sensor_->change_address(to, account) != 0) {
        if (claim_) claim_->move(addr_);
        throw failure_of("changing the address", account);
    }
    addr_ = to;
}

// ---- readings -------------------------------------------------------------------------
SampleResult Device::read(rq57host::StreamWatch *watch) {
    Guard lock(*this);
    require_open();
    const rq57host::Sample s = sensor_->sample();
    if (watch != nullptr) watch->keep_going(s);
    const uint64_t t = link_->now_us();
    const std::string why = s.status == rq57host::SampleStatus::Failed ? words(s.account, rq57host::reason_text) : std::string();
    return SampleResult{s.status, s.account.cause, why, s.dist, s.raw, s.amp, s.exp_us, t};
}

ReadingColumns Device::read_many(rq57host::StreamWatch &watch, size_t n, SignalCheck signals) {
    ReadingColumns c(n);
    const size_t signal_every = link_->sensor() ? 1024 : 1;
    for (size_t i = 0; i < n; ++i) {
        const SampleResult r = read(&watch);
        const bool has = r.status == rq57host::SampleStatus::Ok;
        c.dist_mm[i] = has ? r.dist_mm : 0;
        c.no_distance[i] = has ? 0 : 1;
        c.amp[i] = r.amp;
        c.exp_us[i] = r.exp_us;
        const char *name = rq57host::reading_status_name(r.status, r.cause);
        for (size_t k = 0; k < ReadingColumns::kStatusChars && name[k] != '\0'; ++k)
            c.status[i * ReadingColumns::kStatusChars + k] = static_cast<unsigned char>(name[k]);
        c.time_s[i] = static_cast<double>(r.time_us) / 1e6;
        if (!watch.gone().ok()) throw stream_failure(watch);
        if ((i + 1) % signal_every == 0 && signals()) throw Interrupted{};
    }
    return c;
}

void Device::wait_us(uint64_t us, SignalCheck signals) {
    if (link_->sensor()) {
        Guard lock(*this);
        require_open();
        link_->pause_us(us);
        return;
    }
    {
        Guard lock(*this);
        require_open();
    }
    // The transport's own sleeps, a slice at a time up to a deadline on the
    // monotonic clock, so that oversleeping does not add up and Ctrl-C ends a
    // long wait; the sensor is not touched, so no lock.
    const uint64_t deadline = monotonic_us() + us;
    for (uint64_t now = monotonic_us(); now < deadline; now = monotonic_us()) {
        const uint64_t slice = deadline - now < kWaitSliceUs ? deadline - now : kWaitSliceUs;
        if (slice >= 1000u) delay_1ms(static_cast<uint32_t>(slice / 1000u));
        if (slice % 1000u >= 10u) delay_10us(static_cast<uint32_t>(slice % 1000u / 10u));
        if (slice < 10u) break;  // below what the transport can sleep
        if (signals != nullptr && signals()) throw Interrupted{};
    }
}

uint64_t Device::now_us() {
    Guard lock(*this);
    return link_->now_us();
}

// ---- the calibration block ------------------------------------------------------------
std::vector<uint8_t> Device::block() {
    Guard lock(*this);
    require_open();
    return block_of_sensor();
}

std::vector<uint8_t> Device::block_of_sensor() {
    const RQ57_Dev_t dev = sensor_->dev();
    return std::vector<uint8_t>(dev.calib, dev.calib + sizeof dev.calib);
}

void Device::set_block(const std::vector<uint8_t> &bytes, bool force) {
    if (bytes.size() != RQ57_CALIB_BLOCK_SIZE)
        throw BadArgument("a calibration block is " + std::to_string(RQ57_CALIB_BLOCK_SIZE) + " bytes, not " +
                          std::to_string(bytes.size()));
    Guard lock(*this);
    require_open();
    log_begin();
    rq57host::Account account;
    rq57host::BlockProblem problem;
    // A send that failed leaves the block in force before, on the chip and in the record.
    if (sensor_->send_stored_block(bytes.data(), force, problem, account) != 0 || !account.ok()) {
        if (account.cause == rq57host::Cause::ImplausibleBlock)
            throw BadArgument(std::string(problem.field) + " is " + std::to_string(problem.value) +
                              ", which no calibration makes (" + problem.why +
                              "); nothing was sent (force=True sends it anyway)");
        throw failure_of("sending the calibration block", account);
    }
}

// ---- calibrations -----------------------------------------------------------------------
namespace {

// One decimal and always a sign: 3.26 gives "+3.3". Where a tolerance is printed, substr(1) cuts
// the sign off again.
std::string mm1(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f", mm);
    return text;
}

// Why a checked calibration kept the old block, in words.
// `f` is the failure as the account tells it.
SensorFailure checked_failure(SensorFailure f, const std::string &name, const rq57host::CalibReport &r,
                              const rq57host::Account &a) {
    const std::string mm = std::to_string(r.target_mm);
    const rq57host::Verification &v = r.verify;
    // These three refusals replace the whole message, transport lines included; the lines remain
    // in f.log. Any other cause keeps the text failure_of made.
    switch (a.cause) {
    case rq57host::Cause::TargetMismatch:
        f.message = name + " refused: the target reads " + std::to_string(a.detail) + " mm, but the calibration needs it at " +
                    mm + " mm within " + mm1(r.tolerance.check_mm).substr(1) + " mm";
        break;
    case rq57host::Cause::SetupUnchecked:
        f.message = name + " refused: the set-up could not be checked: " + std::string(r.check.unchecked) +
                    "; check=False calibrates anyway";
        break;
    case rq57host::Cause::VerifyFailed:
        f.message = name + " refused: " +
                    (!v.after.ranged() ? std::string("the target gave no distance with the new block")
                                       : "the new block reads the target " + mm1(v.error_mm) + " mm off (the old one " +
                                             mm1(v.old_error_mm) + " mm)") +
                    "; the old block is in force again";
        break;
    default: break;
    }
    return f;
}

}  // namespace

std::vector<uint8_t> Device::calibrate(rq57host::CalibKind kind, uint32_t target_mm, bool check, SignalCheck signals) {
    const rq57host::CalibDescriptor &d = rq57host::calib_descriptor(kind);
    const std::string name = std::string(d.name) + " calibration";
    if (d.fixed_target && target_mm != 0 && target_mm != d.default_mm)
        throw BadArgument(std::string("the ") + d.title + "'s target stands at " + std::to_string(d.default_mm) +
                          " mm; target_mm cannot change it");
    Guard lock(*this);
    require_open();
    const uint32_t mm = rq57host::calib_target_mm(kind, target_mm);
    log_begin();
    rq57host::CalibReport report;
    rq57host::Account account;
    bool interrupted = false;
    // The signal watch and the stop request belong to this sensor: made with it in force.
    const int status = sensor_->with([&](RQ57_Dev_t &dev) {
        SignalWatch watch(signals);
        const rq57host::StopScope stopping(&watch.abandon);
        rq57host::CheckedOptions options;
        options.target_mm = mm;
        options.check = check;
        options.abandon = &watch.abandon;
        // A stop at any step leaves the old block in force and the chip put back.
        const int st = rq57host::calibrate_checked(dev, kind, options, report, account);
        interrupted = watch.interrupted;
        return st;
    });
    if (interrupted) throw Interrupted{};
    const RQ57_Dev_t dev = sensor_->dev();
    if (account.cause == rq57host::Cause::BadArgument)
        throw BadArgument(name + ": a target at " + std::to_string(mm) + " mm cannot be measured (from " +
                          std::to_string(rq57host::kMinTargetMm) + " mm up to, not including, " +
                          std::to_string(RQ57_PHASE_PERIOD * 5u / dev.freq_mhz) + " mm at " +
                          std::to_string(dev.freq_mhz) + " MHz)");
    if (status != 0 || !account.ok()) throw checked_failure(failure_of(name, account, true), name, report, account);
    return std::vector<uint8_t>(dev.calib, dev.calib + sizeof dev.calib);
}

namespace {

// The factory sequence's callbacks: the virtual sensor places its target
// itself (as its scene's station key says), then the caller is told.
struct FactoryWalk {
    rq57sim::Sensor *sim;
    const FactoryPlace &place;
    bool interrupted = false;

    static bool on_place(const rq57host::FactoryStep &step, size_t index, void *context) {
        auto &w = *static_cast<FactoryWalk *>(context);
        if (w.sim != nullptr) rq57sim::place_station_target(w.sim->scene(), index, step.target_mm, step.reflectivity);
        if (!w.place) return true;
        try {
            return w.place(step, index);
        } catch (const Interrupted &) {
            w.interrupted = true;
            return false;
        }
    }
};

}  // namespace

std::vector<uint8_t> Device::factory(uint32_t box_mm, uint32_t step_mm, bool check, const FactoryPlace &place,
                                     SignalCheck signals) {
    Guard lock(*this);
    require_open();
    log_begin();
    FactoryWalk walk{link_->sensor(), place};
    rq57host::FactoryReport report;
    rq57host::Account account;
    bool interrupted = false;
    const int status = sensor_->with([&](RQ57_Dev_t &dev) {
        SignalWatch watch(signals);
        const rq57host::StopScope stopping(&watch.abandon);
        rq57host::FactoryOptions options;
        options.box_mm = box_mm;
        options.step_mm = step_mm;
        options.check = check;
        options.abandon = &watch.abandon;
        options.place = &FactoryWalk::on_place;
        options.context = &walk;
        const int st = rq57host::factory(dev, options, report, account);
        interrupted = watch.interrupted || walk.interrupted;
        return st;
    });
    if (interrupted) throw Interrupted{};
    if (status == 0 && account.ok()) return block_of_sensor();
    const size_t failed = report.passed;
    const std::string step = " (factory step " + std::to_string(failed + 1) + "); the block from before is in force";
    if (account.cause == rq57host::Cause::Interrupted && account.step == rq57host::Step::TargetCheck) {
        SensorFailure f = failure_of("factory calibration", account, true);
        f.message = "factory calibration stopped before step " + std::to_string(failed + 1) +
                    "; the block from before is in force";
        throw f;
    }
    const std::string name = std::string(rq57host::calib_name(report.steps[failed].kind)) + " calibration";
    SensorFailure f = checked_failure(failure_of(name, account, true), name, report.steps[failed], account);
    f.message += step;
    throw f;
}

// ---- what the sensor is -----------------------------------------------------------------
uint16_t Device::temperature() {
    Guard lock(*this);
    require_open();
    log_begin();
    rq57host::Temperature t;
    rq57host::Account account;
    if (sensor_->read_temperature(t, account) != 0) throw failure_of("reading the temperature", account);
    return t.tenths;
}

Info Device::info() {
    Guard lock(*this);
    require_open();
    Info i{};
    const RQ57_Dev_t d = sensor_->dev();
    i.is_virtual = link_->sensor() != nullptr;
    i.where = where();
    i.addr = addr_;
    i.sdk_version = RQ57_GetSdkVersion();
    std::memcpy(i.fw_version, d.fw_version, sizeof i.fw_version);
    i.otp_word0 = d.otp_word0;
    i.otp_word8 = d.otp_word8;
    i.otp_byte4 = d.otp_byte4;
    std::memcpy(i.otp_revision, d.otp_revision, sizeof i.otp_revision);
    i.freq_mhz = d.freq_mhz;
    // bring-up refused a sensor without a frequency
    i.unambiguous_mm = d.freq_mhz != 0 ? RQ57_PHASE_PERIOD * 5u / d.freq_mhz : 0;
    i.range_mode = d.range_mode;
    i.exp3d_us = d.exp3d_us;
    i.max_exp_us = d.max_exp_us;
    i.auto_exposure = d.ae_enable != 0;
    return i;
}

// ---- the virtual sensor's scene ---------------------------------------------------------
void Device::update_scene(const std::string &text) {
    Guard lock(*this);
    require_open();
    rq57sim::Sensor *sim = link_->sensor();
    if (sim == nullptr) {
        SensorFailure f;
        f.reason = "only the virtual sensor has a scene";
        f.message = "only the virtual sensor has a scene (this one is on " + link_->name() + ")";
        throw f;
    }
    rq57sim::Scene next = sim->scene();
    std::string error;
    if (!rq57sim::parse_scene(text, next, error)) throw BadArgument("sim scene: " + error);
    sim->scene() = next;
}

std::string Device::scene() {
    Guard lock(*this);
    require_open();
    rq57sim::Sensor *sim = link_->sensor();
    return sim ? rq57sim::format_scene(sim->scene()) : std::string();
}

}  // namespace rq57py
