// bus.cpp - the emulated adapters, the virtual clock and the session journal.
#include "bus.h"

#include "virtual_time.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace rq57i2c {
namespace {

// ---- the world ---------------------------------------------------------------------
constexpr unsigned kRequestKinds = 5;  // rq57sim::Request

// One adapter: its sensors, each with its register pointer (a chip has one,
// whoever talks to it), made at the node's first open.
struct Node {
    // Set once by act_create, so a second create for the bus, live or replayed, leaves the sensors
    // as they stand.
    bool made = false;
    rq57sim::Bus bus;
    std::vector<size_t> selected;  // the sensors that acknowledged the address of the message in progress
    // Requests addressed to each sensor in the session, by kind; [Any] all of them.
    std::vector<std::array<uint64_t, kRequestKinds>> requests_of;
    // Null until checkpoint() is first called; rewind() gives up without it. Neither call is
    // recorded, so this copy concerns one process only.
    std::unique_ptr<rq57sim::Bus> checkpoint;
};

// One model action; a session journal is a sequence of these.
struct Record {
    int32_t bus;
    // `value` is the byte written, the new register pointer or the request kind; `arg` holds
    // microseconds for kAdvance and the full address for kRequest.
    uint8_t kind, addr, value, pad;
    uint64_t arg;
};
// Records go to the file as raw memory and offsets step by this size: 4 + 4 + 8 bytes leave no
// hidden padding.
static_assert(sizeof(Record) == 16);
// These numbers are stored in journals, so reordering them would change what an existing journal
// means. Zero is left out, so a zeroed record is refused in replay.
enum Kind : uint8_t { kCreate = 1, kPoint, kRead, kWrite, kAdvance, kRequest, kSelect, kPowerCycle };
constexpr uint64_t kClockNs = 2500;    // one clock of a 400 kHz bus

// Eight bytes with no terminating zero, hence memcpy and memcmp over exactly 8.
constexpr char kMagic[8] = {'R', 'Q', '5', '7', 'S', 'I', 'M', '1'};
constexpr off_t kHeader = 16;  // magic, then the session's start on the monotonic clock (ns)

// One instance per process, guarded by world_lock(). The model state in it must equal the
// journal's first `applied` bytes plus `pending` whenever a session's lock is held and catch_up
// has run.
struct World {
    bool configured = false;
    Config config;
    FILE *trace = nullptr;
    std::map<long, Node> nodes;
    uint64_t now_us = 0;
    uint64_t requests = 0;                           // this process's, for RQ57_SIM_IOCTL_FAIL
    uint64_t bus_ns = 0;                                // bus time short of a microsecond
    uint64_t start_ns = 0;  // real-clock mode: model time 0

    // the session
    int journal = -1;
    // The process that opened `journal`; a different getpid() tells Txn that it runs in a fork's
    // child.
    pid_t journal_pid = 0;
    // Zero means the header has not been read yet.
    off_t applied = 0;  // journal bytes this process's model has seen
    std::vector<Record> pending;
    // Txn objects alive; only the outermost one locks, catches up and publishes.
    int depth = 0;
};

World &world() {
    static World *w = new World;  // never destroyed: other threads may still call in at exit
    return *w;
}

// The kernel's clock itself: the process's clock_gettime may be the emulation's.
uint64_t monotonic_ns() {
    timespec ts{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- model actions, live or replayed -----------------------------------------------
void record(World &w, Kind kind, long bus, uint8_t addr, uint8_t value, uint64_t arg) {
    // The caller applies the action to its own model itself; this only queues it for the other
    // processes. Without a session nothing is queued, so `pending` cannot grow.
    if (w.journal >= 0) w.pending.push_back(Record{static_cast<int32_t>(bus), kind, addr, value, 0, arg});
}

void act_create(World &w, long bus) {
    Node &n = w.nodes[bus];
    if (n.made) return;
    n.made = true;
    // A placement on kAnyBus puts a sensor on each node made, the others only on their own.
    for (const rq57sim::Placement &p : w.config.sensors)
        if (p.bus == rq57sim::kAnyBus || p.bus == bus)
            n.bus.add(p.scene).set_tracing(false);  // our own trace; the model's would grow without bound
    // One zeroed row of counters per sensor, at the same index as in the bus; act_request relies
    // on that.
    n.requests_of.assign(n.bus.size(), {});
    // Powered on when the process (or the session) began, whenever it is first opened.
    if (w.now_us != 0) n.bus.advance_us(w.now_us);
}

// The address phase of a message: who acknowledges it.
bool act_select(World &w, long bus, uint8_t addr) {
    // at() throws for a node never made, so open_node must come first; replay checks this itself.
    Node &n = w.nodes.at(bus);
    // Stays in force until the next select: the reads and writes that follow go to these sensors.
    n.selected = n.bus.answering(addr);
    return !n.selected.empty();
}

int act_read(World &w, long bus, uint8_t addr, uint8_t *value) {
    Node &n = w.nodes.at(bus);
    return n.bus.read_next(n.selected, addr, value);
}

int act_write(World &w, long bus, uint8_t addr, uint8_t value) {
    Node &n = w.nodes.at(bus);
    return n.bus.write_next(n.selected, addr, value);
}

// A model status as the adapter's errno.
int errno_of(int status) { return status > 0 && status < 4096 ? status : EIO; }

// Written as a subtraction because now_us + us could wrap. At 10 us before the limit, 10 passes
// and 11 does not; the min keeps the difference from going below zero.
bool advance_allowed(const World &w, uint64_t us) { return us <= kMaxSessionUs - std::min(w.now_us, kMaxSessionUs); }

// Does not check the limit itself. All nodes take the same step and so share one time; a node made
// later is brought up to now_us by act_create.
void act_advance(World &w, uint64_t us) {
    w.now_us += us;
    for (auto &[bus, node] : w.nodes) node.bus.advance_us(us);
}

// A request addressed to `addr` counts for the sensors answering there; the
// errno of the first whose fail_request it meets, or 0.
int act_request(World &w, long bus, uint16_t addr, unsigned kind) {
    // A node never opened or an address beyond 7 bits has no sensor to count for, and no fault to
    // meet.
    const auto it = w.nodes.find(bus);
    if (it == w.nodes.end() || addr > 0x7F) return 0;
    Node &n = it->second;
    int err = 0;
    for (size_t i : n.bus.answering(static_cast<uint8_t>(addr))) {
        std::array<uint64_t, kRequestKinds> &count = n.requests_of.at(i);
        ++count[static_cast<unsigned>(rq57sim::Request::Any)];
        // A request of kind Any was counted just above and must not count twice.
        if (kind != static_cast<unsigned>(rq57sim::Request::Any)) ++count[kind];
        const rq57sim::Scene &scene = n.bus.sensor(i).scene();
        // Counts are taken after the increment, so the first request is 1. A sensor's fifth
        // request that is its second read is tested as 5 against Any faults and as 2 against read
        // faults. The loop goes on after an error, so that the remaining sensors are still
        // counted.
        for (const rq57sim::CountedFault &f : scene.fail_request)
            if (err == 0 && (f.what == kind || f.what == static_cast<unsigned>(rq57sim::Request::Any)) &&
                f.hits(count[f.what]))
                err = errno_of(scene.fail_code);
    }
    return err;
}

// The clocks of a transfer on a 400 kHz bus pass for every sensor and for the
// process's clocks; the nanoseconds short of a microsecond carry over to the next.
void spend_bus_time(World &w, uint64_t clocks) {
    // In real-clock mode Txn takes the time from the monotonic clock, so adding bus time would
    // count it twice.
    if (w.config.real_clock) return;
    // 39 clocks make 97,500 ns: 97 us pass and 500 ns stay. The next 39 clocks then make 98,000
    // ns, so 98 us pass and nothing stays.
    w.bus_ns += clocks * kClockNs;
    const uint64_t us = w.bus_ns / 1000u;
    w.bus_ns %= 1000u;
    // At the session's limit the transfer still succeeds, but time stands still.
    if (us == 0 || !advance_allowed(w, us)) return;
    act_advance(w, us);
    record(w, kAdvance, 0, 0, 0, us);
    clocks_forward(us);
}

// Applies one journal record to this process's model without recording it again. Statuses and read
// values are dropped: they belonged to the process that made the request. Records come from a
// file, so each is checked before it can index or look up anything.
void replay(World &w, const Record &r) {
    uint8_t v = 0;
    // count() comes first because operator[] would insert an empty node.
    const bool known = w.nodes.count(r.bus) != 0 && w.nodes[r.bus].made;
    if (r.kind != kCreate && r.kind != kAdvance && r.kind != kRequest && !known)
        refuse("RQ57_SIM_SESSION", w.config.session_path + ": not a session journal");
    switch (r.kind) {
    case kCreate:
        // The record carries only the node number; the sensors are built from this process's own
        // RQ57_SIM.
        if (w.config.buses.count(r.bus) == 0)
            refuse("RQ57_SIM_SESSION", w.config.session_path + ": makes a sensor on node " + std::to_string(r.bus) +
                                           ", which RQ57_SIM_BUS does not list");
        act_create(w, r.bus);
        break;
    case kSelect: act_select(w, r.bus, r.addr); break;
    case kPowerCycle: w.nodes.at(r.bus).bus.power_cycle(); break;
    case kPoint: w.nodes.at(r.bus).bus.point(w.nodes.at(r.bus).selected, r.value); break;
    case kRead: act_read(w, r.bus, r.addr, &v); break;
    case kWrite: act_write(w, r.bus, r.addr, r.value); break;
    case kAdvance:
        if (!advance_allowed(w, r.arg))
            refuse("RQ57_SIM_SESSION", w.config.session_path + ": takes virtual time beyond " +
                                           std::to_string(kMaxSessionUs) + " us");
        act_advance(w, r.arg);
        break;
    case kRequest:
        // The value indexes the counters in act_request, which have kRequestKinds entries.
        if (r.value >= kRequestKinds) refuse("RQ57_SIM_SESSION", w.config.session_path + ": not a session journal");
        // Taken from `arg` since Record::addr keeps 8 bits: 0x123 would become 0x23 and count for
        // the wrong sensor.
        act_request(w, r.bus, static_cast<uint16_t>(r.arg), r.value);
        break;
    default: refuse("RQ57_SIM_SESSION", w.config.session_path + ": not a session journal");
    }
}

// ---- the session -------------------------------------------------------------------
void open_journal(World &w) {
    // In a fork's child this closes only the child's copy; the parent's stays open. `applied` is
    // kept, since the child inherited the model in that same state.
    if (w.journal >= 0) ::close(w.journal);
    // A child of fork() opens its own: a lock belongs to an open file, shared across fork.
    w.journal = ::open(w.config.session_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (w.journal < 0) refuse("RQ57_SIM_SESSION", w.config.session_path + ": " + std::strerror(errno));
    w.journal_pid = ::getpid();
}

// Brings the model up to the end of the journal. Needs the exclusive lock: otherwise two processes
// could both find the file empty, or append at the same offset.
void catch_up(World &w) {
    if (w.applied == 0) {
        unsigned char head[kHeader];
        const ssize_t got = ::pread(w.journal, head, sizeof head, 0);
        // An empty file means that this process begins the session and writes the header.
        if (got == 0) {
            const uint64_t start = monotonic_ns();
            std::memcpy(head, kMagic, 8);
            std::memcpy(head + 8, &start, 8);
            if (::pwrite(w.journal, head, sizeof head, 0) != kHeader)
                refuse("RQ57_SIM_SESSION", w.config.session_path + ": cannot write");
        } else if (got != kHeader || std::memcmp(head, kMagic, 8) != 0) {
            refuse("RQ57_SIM_SESSION", w.config.session_path + ": not a session journal");
        }
        // Replaces the start taken in config(), so that all processes of the session measure real
        // time from one instant.
        std::memcpy(&w.start_ns, head + 8, 8);
        w.applied = kHeader;
    }
    Record chunk[256];
    for (;;) {
        const ssize_t got = ::pread(w.journal, chunk, sizeof chunk, w.applied);
        // With 40 bytes left, two records are replayed and `applied` moves by 32; the next read
        // gets 8 bytes and ends the loop. publish() then writes over those 8.
        if (got < static_cast<ssize_t>(sizeof(Record))) break;  // a torn last record is overwritten
        const size_t n = static_cast<size_t>(got) / sizeof(Record);
        for (size_t i = 0; i < n; ++i) replay(w, chunk[i]);
        w.applied += static_cast<off_t>(n * sizeof(Record));
    }
}

// Must run under the lock that catch_up ran under: only then is `applied` the end of the complete
// records. Moving it past our own records keeps the next catch_up from replaying them here.
void publish(World &w) {
    const size_t bytes = w.pending.size() * sizeof(Record);
    if (bytes != 0 && ::pwrite(w.journal, w.pending.data(), bytes, w.applied) != static_cast<ssize_t>(bytes))
        refuse("RQ57_SIM_SESSION", w.config.session_path + ": cannot write");
    w.applied += static_cast<off_t>(bytes);
    w.pending.clear();
}

void lock_journal(World &w, int how) {
    // A signal may interrupt the wait for another process's lock; that is no failure, so it waits
    // again.
    while (::flock(w.journal, how) != 0)
        if (errno != EINTR) refuse("RQ57_SIM_SESSION", w.config.session_path + ": " + std::strerror(errno));
}

}  // namespace

// Left undestroyed for the same reason as the World it guards.
std::mutex &world_lock() {
    static std::mutex *m = new std::mutex;
    return *m;
}

const Config &config() {
    World &w = world();
    if (w.configured) return w.config;
    // Set before reading, so that a nested call returns the struct as it stands instead of
    // starting over.
    w.configured = true;
    w.config = read_config();
    if (!w.config.trace_path.empty()) {
        // Append mode lets several processes write to one trace file, and the descriptor is closed
        // on exec.
        w.trace = std::fopen(w.config.trace_path.c_str(), "ae");
        if (w.trace == nullptr) refuse("RQ57_SIM_TRACE", w.config.trace_path + ": " + std::strerror(errno));
        // Line buffering hands each finished line to the file, so little is lost in a crash and no
        // old lines are left in the buffer to be written twice after a fork.
        setvbuf(w.trace, nullptr, _IOLBF, 0);
    }
    w.start_ns = monotonic_ns();
    if (!w.config.session_path.empty()) open_journal(w);
    return w.config;
}

bool configured() { return world().configured; }

void trace(const char *fmt, ...) {
    World &w = world();
    if (w.trace == nullptr) return;
    std::fprintf(w.trace, "t=%llu ", static_cast<unsigned long long>(w.now_us));
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(w.trace, fmt, ap);
    va_end(ap);
    std::fputc('\n', w.trace);
}

uint64_t virtual_us() { return world().now_us; }

Txn::Txn() {
    World &w = world();
    config();
    // Were an inner Txn to do the full work, its destructor would release the lock while the outer
    // one is still using the model.
    if (w.depth++ > 0) return;
    if (w.journal >= 0) {
        if (w.journal_pid != ::getpid()) open_journal(w);
        lock_journal(w, LOCK_EX);
        // Comes before any action of our own, so that all processes apply the actions in the
        // file's order.
        catch_up(w);
    }
    // Follows catch_up, which sets start_ns and replays the steps others recorded. If they brought
    // the model to 4200 us and the clock says 5000, only 800 are added and recorded. A target
    // already reached adds nothing, as time does not run back.
    if (w.config.real_clock) {
        const uint64_t target = (monotonic_ns() - w.start_ns) / 1000u;
        if (target > w.now_us) {
            const uint64_t step = target - w.now_us;
            act_advance(w, step);
            record(w, kAdvance, 0, 0, 0, step);
        }
    }
}

Txn::~Txn() {
    World &w = world();
    if (--w.depth > 0 || w.journal < 0) return;
    // Publishing precedes the unlock: the next process must find these records when it catches up.
    publish(w);
    lock_journal(w, LOCK_UN);
}

int open_node(long bus) {
    World &w = world();
    // Tested before the configured open error, so a node that is not emulated gives ENOENT
    // whatever RQ57_SIM_OPEN_ERRNO says.
    if (w.config.buses.count(bus) == 0) return ENOENT;
    if (w.config.open_errno != 0) return w.config.open_errno;
    if (!w.nodes.count(bus) || !w.nodes[bus].made) {
        act_create(w, bus);
        record(w, kCreate, bus, 0, 0, 0);
    }
    return 0;
}

bool checkpoint(long bus) {
    World &w = world();
    const auto it = w.nodes.find(bus);
    if (it == w.nodes.end() || !it->second.made) return false;
    Node &n = it->second;
    // Allocated once; a later checkpoint replaces the state in it.
    if (!n.checkpoint) n.checkpoint = std::make_unique<rq57sim::Bus>();
    n.checkpoint->assume_state(n.bus);
    return true;
}

bool rewind(long bus, long fail_in) {
    World &w = world();
    const auto it = w.nodes.find(bus);
    if (it == w.nodes.end() || !it->second.checkpoint) return false;
    Node &n = it->second;
    n.bus.assume_state(*n.checkpoint);
    // Only the list of single indices is replaced; `all` and `from` stay as configured. The
    // per-sensor request counters live in Node, outside the bus, and are not rewound either.
    w.config.faults.at.clear();
    // Relative to the next request: after 12 requests, 0 fails index 12, the very next, and 2
    // fails index 14, the third from now.
    if (fail_in >= 0) w.config.faults.at.insert(w.requests + static_cast<uint64_t>(fail_in));
    return true;
}

bool power_cycle(long bus) {
    World &w = world();
    const auto it = w.nodes.find(bus);
    if (it == w.nodes.end() || !it->second.made) return false;
    it->second.bus.power_cycle();
    record(w, kPowerCycle, bus, 0, 0, 0);
    return true;
}

int request_fault(long bus, uint16_t addr, rq57sim::Request kind) {
    World &w = world();
    // Counted from 0, whether or not a sensor answers.
    const uint64_t index = w.requests++;
    const unsigned k = static_cast<unsigned>(kind);
    // Runs even when the process's own fault wins below, so the counters match those of a process
    // replaying the record.
    const int scene_err = act_request(w, bus, addr, k);
    record(w, kRequest, bus, static_cast<uint8_t>(addr), static_cast<uint8_t>(k), addr);
    if (w.config.faults.fails(index)) return w.config.faults.err;
    return scene_err;
}

int transfer(long bus, std::vector<Msg> &msgs) {
    World &w = world();
    Node &node = w.nodes.at(bus);
    for (const Msg &m : msgs) {
        // All messages are checked before the first touches the bus, so a bad second message
        // leaves the sensors and the journal unchanged.
        if ((m.flags & ~(I2C_M_RD | I2C_M_STOP)) != 0) return EOPNOTSUPP;
        if (m.addr > 0x7F) return EINVAL;
    }
    // Bus clocks: a start (or repeated start) and the address byte with its
    // acknowledge for each message, a byte and its acknowledge for each byte
    // moved, a stop at the end, also after a byte that failed.
    uint64_t clocks = 1;
    int err = 0;
    for (Msg &m : msgs) {
        clocks += 1 + 9;
        const uint8_t addr = static_cast<uint8_t>(m.addr);
        // Recorded even when nobody answers, since replay must then empty the selection too.
        record(w, kSelect, bus, addr, 0, 0);
        if (!act_select(w, bus, addr)) {
            err = ENXIO;
            break;
        }
        // An empty message ends after its address phase, which is enough to probe for a device.
        for (size_t i = 0; i < m.buf.size() && err == 0; ++i) {
            int status = 0;
            clocks += 9;
            if (m.flags & I2C_M_RD) {
                status = act_read(w, bus, addr, &m.buf[i]);
                record(w, kRead, bus, addr, 0, 0);
            } else if (i == 0) {
                // The first byte written sets the register pointer, the rest are data: {0x10,
                // 0xAB, 0xCD} points at 0x10 and then writes two bytes.
                node.bus.point(node.selected, m.buf[0]);
                record(w, kPoint, bus, addr, m.buf[0], 0);
            } else {
                status = act_write(w, bus, addr, m.buf[i]);
                record(w, kWrite, bus, addr, m.buf[i], 0);
            }
            if (status != 0) err = errno_of(status);
        }
        if (err != 0) break;
    }
    // The bytes all meet the model at one moment and the duration passes afterwards, on failure
    // too. Writing one byte and then reading two takes 1 + 19 + 28 = 48 clocks, 120 us.
    spend_bus_time(w, clocks);
    return err;
}

namespace {

// CRC-8 (x^8 + x^2 + x + 1) over the address byte and the bytes of a message.
uint8_t pec_of(uint8_t crc, const Msg &m, size_t len) {
    // Highest bit first: from a zero CRC, byte 0x01 is shifted up to 0x80 in seven steps, and the
    // eighth drops that bit and leaves 0x07.
    auto step = [](uint8_t c, uint8_t byte) {
        c ^= byte;
        for (int bit = 0; bit < 8; ++bit) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
        return c;
    };
    // Address 0x40 enters as 0x80 for a write and 0x81 for a read. Passing in the CRC of an
    // earlier message continues it across a repeated start.
    crc = step(crc, static_cast<uint8_t>((m.addr << 1) | (m.flags & I2C_M_RD ? 1 : 0)));
    for (size_t i = 0; i < len; ++i) crc = step(crc, m.buf[i]);
    return crc;
}

}  // namespace

int smbus_transfer(long bus, uint16_t addr, bool pec, uint8_t read_write, uint8_t command, uint32_t size,
                   i2c_smbus_data *data) {
    // The write of the command and the read of a reply; each case below shapes them, and the
    // second is dropped when nmsgs is 1.
    std::vector<Msg> msg = {Msg{addr, 0, {command}}, Msg{addr, I2C_M_RD, {}}};
    size_t nmsgs = read_write == I2C_SMBUS_READ ? 2 : 1;
    const bool wants_pec = pec && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    switch (size) {
    case I2C_SMBUS_QUICK:
        msg[0].buf.clear();  // the read/write bit is the data
        msg[0].flags = read_write == I2C_SMBUS_READ ? I2C_M_RD : 0;
        nmsgs = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (read_write == I2C_SMBUS_READ) {  // only a read
            // The buffer keeps its one byte, here as the room for the byte received. A write
            // instead sends the command as its only data.
            msg[0].flags = I2C_M_RD;
            nmsgs = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ)
            msg[1].buf.resize(1);
        else
            msg[0].buf.push_back(data->byte);
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].buf.resize(2);
        } else {
            // Low byte first: 0x1234 goes out as 0x34, 0x12, and the reply is put together the
            // same way.
            msg[0].buf.push_back(static_cast<uint8_t>(data->word & 0xFF));
            msg[0].buf.push_back(static_cast<uint8_t>(data->word >> 8));
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        nmsgs = 2;
        // The caller's direction is overridden so that the reply is copied out at the end.
        read_write = I2C_SMBUS_READ;
        msg[0].buf.push_back(static_cast<uint8_t>(data->word & 0xFF));
        msg[0].buf.push_back(static_cast<uint8_t>(data->word >> 8));
        msg[1].buf.resize(2);
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) return EOPNOTSUPP;  // needs a length-prefixed read
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return EINVAL;
        // The count byte is sent too: three data bytes add four to the message. The check above
        // keeps the copy inside the block array.
        msg[0].buf.insert(msg[0].buf.end(), data->block, data->block + data->block[0] + 1);
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return EINVAL;
        return EOPNOTSUPP;  // its reply is a length-prefixed read
    case I2C_SMBUS_I2C_BLOCK_DATA:
        // Checked for both directions, as the count also sizes the reply copied back into the
        // block. Unlike the SMBus block write, the count itself is not sent.
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return EINVAL;
        if (read_write == I2C_SMBUS_READ)
            msg[1].buf.resize(data->block[0]);
        else
            msg[0].buf.insert(msg[0].buf.end(), data->block + 1, data->block + 1 + data->block[0]);
        break;
    default:
        return EOPNOTSUPP;
    }
    msg.resize(nmsgs);

    uint8_t partial_pec = 0;
    if (wants_pec) {
        // A lone write carries its own PEC as a last byte. A write followed by a read sends none;
        // its CRC becomes the start for the reply's.
        if (!(msg[0].flags & I2C_M_RD)) {
            if (nmsgs == 1)
                msg[0].buf.push_back(pec_of(0, msg[0], msg[0].buf.size()));
            else
                partial_pec = pec_of(0, msg[0], msg[0].buf.size());
        }
        if (msg[nmsgs - 1].flags & I2C_M_RD) msg[nmsgs - 1].buf.push_back(0);  // room for the PEC byte
    }

    if (const int err = transfer(bus, msg)) return err;

    Msg &last = msg[nmsgs - 1];
    if (wants_pec && (last.flags & I2C_M_RD)) {
        // The last byte is the received PEC, so it is left out of the sum. On a mismatch the
        // caller's data stays untouched.
        if (pec_of(partial_pec, last, last.buf.size() - 1) != last.buf.back()) return EBADMSG;
    }
    if (read_write != I2C_SMBUS_READ) return 0;
    switch (size) {
    case I2C_SMBUS_BYTE: data->byte = msg[0].buf[0]; break;
    case I2C_SMBUS_BYTE_DATA: data->byte = msg[1].buf[0]; break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL: data->word = static_cast<uint16_t>(msg[1].buf[0] | (msg[1].buf[1] << 8)); break;
    // Only the data bytes are replaced; block[0] keeps the count that was asked for.
    case I2C_SMBUS_I2C_BLOCK_DATA: std::copy(msg[1].buf.begin(), msg[1].buf.end(), data->block + 1); break;
    }
    return 0;
}

bool advance(uint64_t us) {
    World &w = world();
    // Checked first, so a refusal leaves both the model and the journal unchanged.
    if (!advance_allowed(w, us)) return false;
    act_advance(w, us);
    record(w, kAdvance, 0, 0, 0, us);
    return true;
}

void write_dump() {
    World &w = world();
    if (w.trace != nullptr) std::fflush(w.trace);
    if (!w.configured || w.config.dump_path.empty()) return;
    if (w.journal >= 0) {
        // Opened and closed at once, just to replay what other processes did, so that the dump
        // shows the session's latest state.
        Txn catch_up_first;
    }
    if (w.nodes.empty()) return;
    FILE *out = std::fopen(w.config.dump_path.c_str(), "we");
    bool ok = out != nullptr;
    for (const auto &[bus, node] : w.nodes) {
        // Also keeps a failed fopen's null from reaching fprintf.
        if (!ok) break;
        std::fprintf(out, "node %ld\n", bus);
        for (size_t i = 0; i < node.bus.size(); ++i) {
            const rq57sim::Sensor &sensor = node.bus.sensor(i);
            // A node of one sensor names none.
            if (node.bus.size() != 1) std::fprintf(out, "sensor %02x\n", sensor.addr());
            for (int r = 0; r < 256; ++r) std::fprintf(out, "direct %02x %02x\n", r, sensor.direct_read(static_cast<uint8_t>(r)));
            for (int r = 0; r < 256; ++r) std::fprintf(out, "tof %02x %02x\n", r, sensor.tof(static_cast<uint8_t>(r)));
        }
    }
    // Buffered output may fail only here, on a full disk for example, so the result of closing
    // counts.
    if (out != nullptr && std::fclose(out) != 0) ok = false;
    if (!ok) refuse("RQ57_SIM_DUMP", w.config.dump_path + ": cannot write the dump");
}

}  // namespace rq57i2c
