// sim.h - the virtual RQ57: a register-level model of the sensor on virtual time.
//
// Shape of this API (kept stable for the adapters built on it):
//   Scene + parse_scene() + scene_help()   what the sensor looks at, and its faults
//   Sensor                                  the device: read()/write() are single bus
//                                           transfers, advance_us() lets virtual time pass
//   Bus, Board                              several Sensors on one I2C bus, routed by
//                                           address; several buses on one clock
//   parse_scene_list()                      a Board's sensors: scenes separated by ';'
//   CoreBinding                             the core library's four callbacks bound to
//                                           one Sensor or to a Board (RAII)
// TraceEntry carries `wait_us` for waits only; the Sensor's `addr()`, `otp()` and
// `truth()` are peeks that cost no bus traffic and no time; faults are plain Scene fields.
//
// Nothing here sleeps. Every wait the host asks for advances the Sensor's clock; the
// sensor's own latencies (boot, mailbox, OTP, frames, gray, DCS) are virtual
// microseconds. Same scene, same seed, same calls -> the same trace, bit for bit.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rq57sim {

// ---- the scene -----------------------------------------------------------------------
//
// One syntax everywhere: KEY=VALUE pairs separated by commas, e.g.
//   "distance=800,reflectivity=0.4,xtalk=35,seed=7,fault=gray_never"
// `fault` may repeat, or join several names with '+': "fault=gray_never+otp_busy".
//
// key            unit / form          default  meaning
// distance       mm                   800      target distance at time 0
// speed          mm per virtual s     0        target moves (distance grows) at this rate
// reflectivity   0..1                 0.5      target reflectivity (0 black .. 1.0 white; a crosstalk calibration at 800 mm wants a very dark 0.02)
// ambient        klux                 0.5      ambient light (gray value, shot noise)
// xtalk          amplitude @12000 us  0        cover-glass crosstalk, phase 0, ~ exposure
//   (crosstalk: the same key)
// temperature    degC                 40       chip temperature at time 0
// drift          degC per virtual s   0        chip temperature change rate
// freq           MHz: 12|18|24|36     24       modulation frequency named by OTP byte 7
// seed           integer              1        noise generator seed
// dist_noise     raw units (1 sigma)  3        distance noise (noise: the same key)
// amp_noise      fraction (1 sigma)   0.01     amplitude noise
// chip_error     factor 0..          1        scales the chip's own ranging errors (0: ideal;
//                                              the temperature drift stays)
// dim_pixels     16-bit mask          0        pixels whose DCS amplitude is dimmed
// dim_level      fraction 0..1        0.5      amplitude of a dim pixel vs a good one
// addr           7-bit I2C address    0x55     address at power-on
// boot_ms        ms                   5        time until direct 0x20 reads 1
// mailbox_us     us                   300      TOF read latency until 0x53 is non-zero
// otp_us         us                   1500     OTP read busy time (0x53 reads 2)
// fail_at        index[:index...]     -        these bus accesses (0-based) fail (on a bus
//                                              of several: of those that reach the sensor)
// fail_read      REG[@N][:...]        -        reads of direct register REG fail (see below)
// fail_write     REG[@N][:...]        -        writes of direct register REG fail
// fail_request   KIND[@N][:...]       -        i2c-dev emulation only: the client's requests of
//                                              KIND (rdwr, smbus, read, write or any) to the
//                                              sensor's address fail
// fail_rate      probability 0..1     0        each access fails with this probability
// fail_code      integer, non-zero    5        status a failed access returns (the
//                                              emulation's errno)
// drop_ms        ms                   -        the sensor drops off the bus from then on
// fault          name[+name...]       -        one of the named faults of fault_table()
// station        mm[/r][:mm[/r]...]   -        where a station puts the target at each
//                                              factory step (default: where the step asks)

// One place a station puts the target at; a negative reflectivity keeps the one asked for.
struct StationPlace {
    double distance_mm = 0.0;
    double reflectivity = -1.0;
};

//
// The counted faults (fail_read, fail_write, fail_request) say which occurrence fails:
//   REG or REG@1   the first one          REG@N    the N-th (1-based)
//   REG@N+         the N-th and every later one
//   REG@*          every one
// A register counts the accesses addressed to the sensor, whatever their outcome;
// requests count per session, those addressed to the sensor (their first message's
// address). Several entries join with ':' (a key given again replaces
// its list): "fail_read=0x22@4:0x3c@*,fail_write=0x01@8,fail_request=smbus@2+".
// One counted fault: the `nth` occurrence (1-based) of `what` fails, or, when
// `onward`, that one and every later one.
struct CountedFault {
    unsigned what;  // a direct register, or a Request
    uint64_t nth = 1;
    bool onward = false;
    bool hits(uint64_t occurrence) const { return onward ? occurrence >= nth : occurrence == nth; }
};

// The kinds of request a client makes on an emulated node.
enum class Request : unsigned { Any, Rdwr, Smbus, Read, Write };

// The named faults, one row each: name, kind (Stuck: a flag or a wait of the sensor
// that never ends; Contents: what the sensor holds is wrong), meaning. Each row is a
// bool of Scene and an entry of fault_table(), which the parser, the formatter, the
// help text, the fault campaign and the fuzzer read.
#define RQ57SIM_NAMED_FAULTS(X)                                                                      \
    X(never_boot, Stuck, "direct 0x20 never reads 1")                                                \
    X(mailbox_never, Stuck, "the TOF mailbox never answers (0x53 stays 0)")                          \
    X(buf_never, Stuck, "the buffer-valid flag (0x3C bit 0) never rises")                            \
    X(dcs_never, Stuck, "the DCS phase flag (0x3C bit 1) never rises")                               \
    X(gray_never, Stuck, "the gray-ready flag (0x3C bit 2) never rises")                             \
    X(otp_busy, Stuck, "an OTP read stays busy (0x53 reads 2)")                                      \
    X(otp_blank_freq, Contents, "OTP byte 7 (frequency code) is blank")                              \
    X(garbage, Contents, "registers the model does not drive power on with random bytes")

struct Scene {
    double distance_mm = 800.0;
    double speed_mm_s = 0.0;
    double reflectivity = 0.5;
    double ambient_klux = 0.5;
    double xtalk = 0.0;
    double temperature_c = 40.0;
    double drift_c_s = 0.0;
    unsigned freq_mhz = 24;
    uint64_t seed = 1;
    double dist_noise = 3.0;
    double amp_noise = 0.01;
    double chip_error = 1.0;
    uint16_t dim_pixels = 0;
    double dim_level = 0.5;
    uint8_t addr = 0x55;
    uint64_t boot_us = 5000;
    uint64_t mailbox_us = 300;
    uint64_t otp_us = 1500;

    // faults
    std::vector<uint64_t> fail_at;  // access indices (reads and writes, 0-based)
    std::vector<CountedFault> fail_read, fail_write;  // what: a direct register
    std::vector<CountedFault> fail_request;           // what: a Request
    double fail_rate = 0.0;
    int fail_code = 5;
    int64_t drop_us = -1;  // < 0: never
#define RQ57SIM_FAULT_FLAG(name, kind, meaning) bool name = false;
    RQ57SIM_NAMED_FAULTS(RQ57SIM_FAULT_FLAG)
#undef RQ57SIM_FAULT_FLAG

    std::vector<StationPlace> station;  // factory steps 0, 1, ...
};

// A station putting the target where factory step `step` asks for it (distance,
// reflectivity), or where the scene's `station` entry for that step says: the
// target stands still there.
void place_station_target(Scene &scene, size_t step, double distance_mm, double reflectivity);

// The named faults that `fault=NAME` raises, one entry each, from RQ57SIM_NAMED_FAULTS.
struct Fault {
    const char *name;
    bool Scene::*flag;
    enum Kind {
        Stuck,    // a flag or a wait of the sensor that never ends
        Contents  // what the sensor holds is wrong
    } kind;
    const char *meaning;
};
std::span<const Fault> fault_table();
// Raises the fault of that name; false when the table has no such name.
bool set_fault(std::string_view name, Scene &scene);

// Parses `text` onto `out` (keys not named keep their value in `out`). On an unknown key
// or a bad value returns false and a message naming the key; `out` is then unspecified.
bool parse_scene(std::string_view text, Scene &out, std::string &error);
// One line per key: name, unit, default, meaning (for --help).
std::string scene_help();
// The scene as text that parse_scene() reads back to the same scene.
std::string format_scene(const Scene &scene);

// ---- the trace -----------------------------------------------------------------------
struct TraceEntry {
    uint64_t t_us;  // virtual time when the access or wait began
    enum Kind { Read, Write, Wait } kind;
    uint8_t addr, reg, value;  // reads/writes: slave address, register, value moved
    int status;                // reads/writes: what the access returned
    uint64_t wait_us;          // waits: how long
};
// "     1000 R 55 3c -> 01", "     1000 W 55 3e 01", "     1000 wait 1000"; a failed
// access ends in " FAIL".
std::string format_trace_entry(const TraceEntry &e);
// The same line and a newline, written into `line` without allocating; returns its
// length. Room for the longest: two 20-digit numbers in a wait.
constexpr std::size_t kTraceLineMax = 48;
std::size_t format_trace_line(const TraceEntry &e, char (&line)[kTraceLineMax]);

// What the model knows and the library must not: for tests and tools only.
struct Truth {
    double distance_mm;      // target distance now
    double raw_distance;     // ideal raw phase distance of the target (mm * freq / 5)
    double xtalk_at_12000;   // crosstalk phasor length at 12000 us (amplitude units)
    double temperature_c;    // chip temperature now
    uint16_t temperature_word;  // what direct 0x47/0x48 reads now
};

// ---- DCS packing ---------------------------------------------------------------------
// One phase of sixteen 12-bit pixel samples <-> the 24 bytes of direct 0x24..0x3B.
std::array<uint8_t, 24> pack_dcs(const std::array<uint16_t, 16> &samples);
std::array<uint16_t, 16> unpack_dcs(const std::array<uint8_t, 24> &bytes);

// ---- the sensor ----------------------------------------------------------------------
class Sensor {
public:
    explicit Sensor(const Scene &scene = Scene{});
    ~Sensor();
    Sensor(const Sensor &) = delete;
    Sensor &operator=(const Sensor &) = delete;
    // Takes over `other`'s whole device: registers, clock, frames in flight,
    // noise, scene and trace. A fault campaign resumes one healthy prefix from it.
    void assume_state(const Sensor &other);

    // One bus transfer each: 0 ok, non-zero failed (then *value is untouched).
    // A transfer to any address but the sensor's current one fails.
    int read(uint8_t addr, uint8_t reg, uint8_t *value);
    int write(uint8_t addr, uint8_t reg, uint8_t value);

    // Virtual time passes (recorded in the trace as a wait).
    void advance_us(uint64_t us);
    uint64_t now_us() const;
    // The sensor loses power and powers on again now: registers, the ranging core and
    // the OTP at their power-on values, the scene's power-on address, booting anew
    // (boot_ms from now). Its clock, noise, counts and trace go on.
    void power_cycle();

    // The scene may change between calls (a moving target, a warmer room); faults too.
    Scene &scene();
    const Scene &scene() const;

    const std::vector<TraceEntry> &trace() const;
    void clear_trace();
    void set_tracing(bool on);  // on by default
    // Hands each entry to `sink` as it happens instead of keeping it in trace(),
    // so that a long traced run needs constant memory. Null goes back to trace().
    using TraceSink = void (*)(const TraceEntry &entry, void *context);
    void set_trace_sink(TraceSink sink, void *context);
    uint64_t reads() const;
    uint64_t writes() const;

    // Peeks, no bus traffic and no time.
    uint8_t direct(uint8_t reg) const;  // the register's stored byte
    // What a bus read of the direct register returns now: 0 before the boot, the boot
    // flag and the temperature as driven. No time passes.
    uint8_t direct_read(uint8_t reg) const;
    uint8_t tof(uint8_t reg) const;
    uint8_t otp(uint8_t byte) const;
    uint8_t addr() const;  // the address the sensor answers at now
    // Whether an address phase to `addr` is acknowledged now: the sensor's address, and
    // the sensor has not dropped off the bus. Counts as no access.
    bool acknowledges(uint8_t addr) const;
    Truth truth() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// ---- several sensors: a bus, a board ------------------------------------------------
//
// A scene list places several sensors: entries separated by ';', each a scene as
// above, whose `addr` is the sensor's power-on address, plus one key of its own:
//   bus=N      the I2C bus the sensor sits on (node /dev/i2c-N); either every entry
//              names its bus or none does (then they share one bus: 1, or for the
//              i2c-dev emulation each node RQ57_SIM_BUS lists)
//   "addr=0x55,distance=800;addr=0x56,distance=300"
//   "bus=1,addr=0x55,distance=800;bus=3,addr=0x55,fault=gray_never"
// Each sensor has its own scene, so a fault (named, by register, by request) belongs to
// the sensor whose entry names it. Empty entries are skipped; a text with no entry is
// one sensor with the base scene. One entry is read exactly as parse_scene() reads it.
//
// Two sensors answering at one address both acknowledge, both take every write, and a
// read returns the AND of the bytes they drive (open-drain lines: a 0 wins); the access
// fails only when it fails at every one of them.

// A transfer to an address no sensor acknowledges fails with this status: the errno
// the kernel's i2c-dev reports for it.
constexpr int kNoAcknowledge = ENXIO;

// One sensor of a scene list: its bus (kAnyBus when the entry names none) and scene.
constexpr long kAnyBus = -1;
struct Placement {
    long bus = kAnyBus;
    Scene scene;
};
// Each entry starts from `base` (the keys it does not name keep base's values).
// False, with a message naming the entry (when there are several) and the key, on
// a bad entry or a list that names the bus in some entries only.
bool parse_scene_list(std::string_view text, const Scene &base, std::vector<Placement> &out,
                      std::string &error);
// The list syntax and the `bus` key, a few lines for --help (after scene_help()).
std::string scene_list_help();

// Several Sensors on one I2C bus. An access goes to the sensors answering at its
// address now: a moved sensor (direct 0x02) answers at its new address only, until it
// loses power. Every sensor runs on the bus's clock.
class Bus {
public:
    // A sensor powered on now; it stays at this index.
    Sensor &add(const Scene &scene);
    size_t size() const;
    Sensor &sensor(size_t index);
    const Sensor &sensor(size_t index) const;

    // Whether some sensor acknowledges an address phase to `addr` now (no access).
    bool acknowledges(uint8_t addr) const;
    // The indices of the sensors that acknowledge `addr` now.
    std::vector<size_t> answering(uint8_t addr) const;

    // One register transfer: 0, kNoAcknowledge when nobody answers at `addr`, or the
    // sensor's failure status (then *value is untouched).
    int read(uint8_t addr, uint8_t reg, uint8_t *value);
    int write(uint8_t addr, uint8_t reg, uint8_t value);

    // The byte stream of one message (the i2c-dev face): `who` are the sensors that
    // acknowledged its address phase (answering()), each with its own register pointer.
    // The first byte of a write message sets the pointers; the other bytes move at the
    // pointer, which then steps on.
    void point(std::span<const size_t> who, uint8_t reg);
    int read_next(std::span<const size_t> who, uint8_t addr, uint8_t *value);
    int write_next(std::span<const size_t> who, uint8_t addr, uint8_t value);

    // Virtual time passes for every sensor of the bus.
    void advance_us(uint64_t us);
    uint64_t now_us() const;
    // Every sensor of the bus loses power and powers on again.
    void power_cycle();
    // Takes over `other`'s sensors (as Sensor::assume_state) and pointers.
    void assume_state(const Bus &other);

    // One trace for the bus: each access of its sensors (their tracing turned on,
    // sensors added later included), each access nobody acknowledges (status
    // kNoAcknowledge) and, when `waits`, each wait of the bus, once, go to `sink` as
    // they happen. Null puts each sensor back on its own trace().
    void set_trace_sink(Sensor::TraceSink sink, void *context, bool waits = true);

private:
    struct Tap {
        Sensor::TraceSink sink = nullptr;
        void *context = nullptr;
        bool waits = true;
    };
    static void tapped(const TraceEntry &entry, void *tap);
    void tap(Sensor &sensor);
    std::unique_ptr<Tap> tap_ = std::make_unique<Tap>();  // where the sensors' sinks point: it stays when the Bus moves

    int transfer(std::span<const size_t> who, uint8_t addr, bool write, int reg, uint8_t *value);
    struct Member {
        std::unique_ptr<Sensor> sensor;
        uint8_t pointer = 0;  // its register pointer for the byte stream
    };
    std::vector<Member> members_;
    uint64_t now_ = 0;
};

// A board: buses by number, on one virtual clock.
class Board {
public:
    Board() = default;
    // The sensors of a scene list; an entry naming no bus sits on bus 1.
    explicit Board(std::span<const Placement> sensors);

    // Bus n, made empty (on the board's clock) if the board has none yet.
    Bus &bus(long n);
    // Bus n, or null.
    Bus *find(long n);
    std::vector<long> buses() const;  // in rising order

    // Virtual time passes for every sensor of every bus.
    void advance_us(uint64_t us);
    uint64_t now_us() const { return now_; }
    void power_cycle();

    // One trace for the board, as Bus::set_trace_sink for every bus (buses made
    // later included), each wait of the board once. TraceEntry names no bus.
    void set_trace_sink(Sensor::TraceSink sink, void *context);

private:
    std::vector<std::pair<long, Bus>> buses_;  // in rising order of number
    uint64_t now_ = 0;
    Sensor::TraceSink trace_sink_ = nullptr;
    void *trace_context_ = nullptr;
};

// What a binding adds between the core and its Sensor, for the rigs of tests and
// fuzzers. Everything is optional; a binding without options passes each access on.
struct BindingOptions {
    // The watchdog: once armed (CoreBinding::watch), passing its bound of virtual time
    // or of accesses is a hang, and `on_hang` is called with "virtual time bound" or
    // "access bound". It must not return (it reports and ends the process); without
    // it the binding aborts.
    using HangHandler = void (*)(const char *why, uint64_t elapsed_us, uint64_t accesses, void *context);
    HangHandler on_hang = nullptr;
    // Sees every access before the Sensor does, `index` counting the accesses since
    // the watchdog was armed (0-based). Returning true loses the access: the Sensor
    // never sees it and the core gets `*status`.
    using AccessHook = bool (*)(bool write, uint8_t reg, uint64_t index, int *status, void *context);
    AccessHook intercept = nullptr;
    // Every access after it happened: the value written, or the value a read
    // delivered (0 when it delivered none), and the status the core got.
    using AccessObserver = void (*)(bool write, uint8_t reg, uint8_t value, int status, void *context);
    AccessObserver observe = nullptr;
    void *context = nullptr;  // handed to each of the three
    // Install the four callbacks in the core, this binding the current one.
    // False: a binding reached through its methods only (write, read, wait_us),
    // as a host Sensor's port uses it; it touches nothing of the process's, so
    // it may come and go while other sensors work.
    bool install = true;
};

// The four core callbacks bound to one Sensor, or to a Board. C callbacks carry no user
// pointer, so the binding holds the current instance: one binding at a time; a second
// one replaces the first until it is destroyed. Installs on construction, uninstalls
// (null callbacks) on destruction. wait_ms / wait_10us advance the Sensor's clock (the
// Board's) and appear in its trace (each sensor's).
// On a Board the accesses go to the selected bus, routed there by address; the lowest
// numbered bus is selected at first. An access nobody acknowledges gets kNoAcknowledge.
class CoreBinding {
public:
    explicit CoreBinding(Sensor &sensor, const BindingOptions &options = {});
    explicit CoreBinding(Board &board, const BindingOptions &options = {});
    ~CoreBinding();
    CoreBinding(const CoreBinding &) = delete;
    CoreBinding &operator=(const CoreBinding &) = delete;

    // Arms the watchdog from now with a new budget; counts accesses from 0 again.
    void watch(uint64_t bound_us, uint64_t max_accesses);
    void unwatch();
    uint64_t accesses() const { return accesses_; }        // since the last watch()
    uint64_t elapsed_us() const;                           // virtual time since the last watch()
    // The bound Sensor; a Board binding has none (the program stops).
    Sensor &sensor();
    Board *board() { return board_; }  // null on a Sensor binding
    // The bus of the Board that the callbacks reach from now on.
    void select(long bus);
    long selected() const { return selected_; }

    // The callbacks' work, on the current binding.
    int write(uint8_t addr, uint8_t reg, uint8_t value);
    int read(uint8_t addr, uint8_t reg, uint8_t *value);
    void wait_us(uint64_t us);

private:
    void install();
    void check();
    int access(bool write, uint8_t addr, uint8_t reg, uint8_t *value);

    uint64_t now_us() const;

    Sensor *sensor_ = nullptr;
    Board *board_ = nullptr;
    long selected_ = 1;
    BindingOptions options_;
    CoreBinding *previous_ = nullptr;
    bool watching_ = false;
    uint64_t start_us_ = 0, bound_us_ = 0, max_accesses_ = 0;
    uint64_t accesses_ = 0;
};

}  // namespace rq57sim
