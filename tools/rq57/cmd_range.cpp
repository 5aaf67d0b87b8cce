// cmd_range.cpp - the main job: a stream of readings, ended by a count, a stop
// signal, a closed pipe or a sensor that is gone, then a summary.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "command.h"
#include "commands.h"
#include "failure.h"
#include "fleet.h"
#include "signals.h"

namespace rq57tool {

namespace {

// Continuous measurement stops however the run ends: a count, a signal, a
// closed pipe, a failed write to stdout or a sensor that is gone (which is
// still told, in case it answers again).
struct StopsMeasuring {
    Session &s;
    bool continuous;
    ~StopsMeasuring() {
        if (!continuous) return;
        rq57host::Account stopped;
        rq57host::stop_measurement(s.dev, stopped);
    }
};

// Lets real time keep up with the virtual sensor's, so that an endless stream
// comes at the sensor's own rate. A stop signal cuts a wait short.
class RealTimePace {
public:
    explicit RealTimePace(uint64_t virtual_start_us) : virtual_start_us_(virtual_start_us), real_start_ns_(now_ns()) {}
    void wait_for(uint64_t virtual_now_us) const {
        const uint64_t due = real_start_ns_ + (virtual_now_us - virtual_start_us_) * 1000u;
        const timespec until{static_cast<time_t>(due / 1000000000u), static_cast<long>(due % 1000000000u)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && StopSignals::caught() == 0) {
        }
    }

private:
    static uint64_t now_ns() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
    }
    uint64_t virtual_start_us_;
    uint64_t real_start_ns_;
};

// Writes one reading; false when the run must end because the reader has
// gone (a closed pipe: as good as a stop). Any other failure to write fails it.
bool write_reading(ReadingWriter &writer, uint64_t index, uint64_t time_us, const rq57host::Sample &sample,
                   const std::string &sensor, bool &pipe_closed) {
    if (writer.write(index, time_us, sample, sensor)) return true;
    if (writer.error() != EPIPE) throw Failure(std::string("writing to stdout failed: ") + std::strerror(writer.error()));
    pipe_closed = true;
    abandon_stdout();
    return false;
}

// Why the run ended early, for its summary: "stopped by SIGTERM", "stdout closed", or "".
std::string end_reason(bool pipe_closed) {
    if (pipe_closed) return "stdout closed";
    if (const int sig = StopSignals::caught()) return std::string("stopped by ") + signal_name(sig);
    return "";
}

}  // namespace

int cmd_range(Session &s, const RangeOptions &o) {
    bring_up(s, o.continuous);
    StopsMeasuring stops{s, o.continuous};
    if (o.no_ae) RQ57_SetAeFlag(&s.dev, 0);
    if (o.no_xtalk) RQ57_SetXTalkFlag(&s.dev, 0);

    StopSignals stop;
    ReadingWriter writer(o.format, o.stamp, stdout);
    DistanceStats stats;
    rq57host::StreamWatch watch;
    bool pipe_closed = false;
    const uint64_t t0 = s.backend.now_us();
    std::optional<RealTimePace> pace;
    if (o.count == 0 && !o.fast && s.backend.sensor() != nullptr) pace.emplace(t0);
    for (uint64_t i = 0; (o.count == 0 || i < o.count) && StopSignals::caught() == 0; ++i) {
        const uint64_t started = s.backend.now_us();
        const rq57host::Sample sample = rq57host::take_sample(s.dev, rq57host::Xtalk::AsFlag);
        if (pace) pace->wait_for(s.backend.now_us());
        if (!write_reading(writer, i, s.backend.now_us() - t0, sample, "", pipe_closed)) break;
        stats.add(sample);
        if (!watch.keep_going(sample)) break;
        const uint64_t elapsed = s.backend.now_us() - started;
        if (o.interval_ms != 0 && elapsed < o.interval_ms * 1000 && (o.count == 0 || i + 1 < o.count))
            s.backend.pause_us(o.interval_ms * 1000 - elapsed);
    }
    // Text goes to stdout with the readings; after CSV or JSON, or once the
    // pipe has closed, the summary goes to stderr so that stdout stays one format.
    std::FILE *summary_out = o.format == Format::Text && !pipe_closed ? stdout : stderr;
    const std::string why = end_reason(pipe_closed);
    std::fprintf(summary_out, "%s%s%s\n", why.c_str(), why.empty() ? "" : "; ", stats.summary().c_str());
    if (!watch.gone().ok()) throw failure_of(s, watch.gone(), "", rq57host::stream_end_text);
    return 0;
}

// Several sensors: each brought up, then read in turn (in continuous mode on
// a bus, each as its samples come), each reading named; one that fails or is
// gone is told apart and the others go on.
int cmd_range_several(Fleet &fleet, const RangeOptions &o) {
    struct Member {
        Session &s;
        bool up = false;
        uint64_t index = 0, t0 = 0;
        DistanceStats stats{};
        rq57host::StreamWatch watch{};
    };
    std::vector<Member> members;
    int status = 0;
    for (size_t i = 0; i < fleet.size(); ++i) members.push_back(Member{fleet[i]});
    const auto told = [&](const Member &m, const Failure &f) {
        tell_failure(m.s, f, members.size() > 1);
        status = std::max(status, f.exit_code);
    };
    for (Member &m : members) {
        try {
            with_sensor(m.s, [&](Session &s) {
                bring_up(s, o.continuous);
                if (o.no_ae) RQ57_SetAeFlag(&s.dev, 0);
                if (o.no_xtalk) RQ57_SetXTalkFlag(&s.dev, 0);
                return 0;
            });
            m.up = true;
        } catch (const Failure &f) {
            told(m, f);
        }
    }
    for (Member &m : members) m.t0 = m.s.backend.now_us();
    std::optional<RealTimePace> pace;
    if (o.count == 0 && !o.fast && members.front().s.backend.sensor() != nullptr) pace.emplace(members.front().t0);
    // However the run ends, continuous measurement is told to stop.
    struct StopsMeasuring {
        std::vector<Member> &members;
        bool continuous;
        ~StopsMeasuring() {
            if (!continuous) return;
            for (Member &m : members) {
                rq57host::Account stopped;
                if (m.up) m.s.sensor->stop_measurement(stopped);
            }
        }
    } stops{members, o.continuous};

    StopSignals stop;
    const bool named = members.size() > 1;
    ReadingWriter writer(o.format, o.stamp, stdout, named);
    bool pipe_closed = false;
    const auto ranging = [&] {
        return std::count_if(members.begin(), members.end(), [](const Member &m) { return m.up && m.watch.gone().ok(); });
    };
    // On a bus in continuous mode every sensor is read by a thread of its own,
    // each reading written as it comes. Virtual sensors share one virtual
    // clock, so they are read in turn.
    const bool threaded = o.continuous && !members.front().s.backend.is_virtual();
    if (threaded) {
        std::mutex out_lock;
        std::exception_ptr failed;
        const auto read_member = [&](Member &m) {
            try {
                for (uint64_t i = 0; (o.count == 0 || i < o.count) && StopSignals::caught() == 0; ++i) {
                    const uint64_t started = m.s.backend.now_us();
                    const rq57host::Sample sample = m.s.sensor->sample(rq57host::Xtalk::AsFlag);
                    {
                        const std::lock_guard<std::mutex> hold(out_lock);
                        if (pipe_closed || failed ||
                            !write_reading(writer, m.index++, m.s.backend.now_us() - m.t0, sample, m.s.id, pipe_closed))
                            return;
                    }
                    m.stats.add(sample);
                    if (!m.watch.keep_going(sample)) return;
                    const uint64_t elapsed = m.s.backend.now_us() - started;
                    if (o.interval_ms != 0 && elapsed < o.interval_ms * 1000 && (o.count == 0 || i + 1 < o.count))
                        m.s.backend.pause_us(o.interval_ms * 1000 - elapsed);
                }
            } catch (...) {
                const std::lock_guard<std::mutex> hold(out_lock);
                if (!failed) failed = std::current_exception();
            }
        };
        std::vector<std::thread> threads;
        for (Member &m : members)
            if (m.up) threads.emplace_back(read_member, std::ref(m));
        for (std::thread &t : threads) t.join();
        if (failed) std::rethrow_exception(failed);
    }
    for (uint64_t i = 0;
         !threaded && (o.count == 0 || i < o.count) && StopSignals::caught() == 0 && !pipe_closed && ranging() > 0; ++i) {
        const uint64_t started = members.front().s.backend.now_us();
        for (Member &m : members) {
            if (!m.up || !m.watch.gone().ok() || StopSignals::caught() != 0) continue;
            const rq57host::Sample sample = m.s.sensor->sample(rq57host::Xtalk::AsFlag);
            if (pace) pace->wait_for(m.s.backend.now_us());
            if (!write_reading(writer, m.index++, m.s.backend.now_us() - m.t0, sample, m.s.id, pipe_closed)) break;
            m.stats.add(sample);
            m.watch.keep_going(sample);
        }
        const uint64_t elapsed = members.front().s.backend.now_us() - started;
        if (o.interval_ms != 0 && elapsed < o.interval_ms * 1000 && (o.count == 0 || i + 1 < o.count))
            members.front().s.backend.pause_us(o.interval_ms * 1000 - elapsed);
    }
    std::FILE *summary_out = o.format == Format::Text && !pipe_closed ? stdout : stderr;
    if (const std::string why = end_reason(pipe_closed); !why.empty()) std::fprintf(summary_out, "%s\n", why.c_str());
    for (const Member &m : members)
        if (m.up)
            std::fprintf(summary_out, "%s%s%s\n", named ? m.s.id.c_str() : "", named ? ": " : "",
                         m.stats.summary().c_str());
    for (const Member &m : members)
        if (!m.watch.gone().ok()) told(m, failure_of(m.s, m.watch.gone(), "", rq57host::stream_end_text));
    return status;
}

namespace {

constexpr uint64_t kMaxCount = UINT32_MAX;
constexpr uint64_t kMaxIntervalMs = 86'400'000;  // a day

struct RangeCommand : Command {
    RangeOptions o;
    std::string count, format = "text", stamp, interval;
    CLI::Option *count_opt = nullptr, *interval_opt = nullptr, *stamp_opt = nullptr;

    void declare(CLI::App &cmd) override {
        count_opt = cmd.add_option("-n,--count", count, "number of readings, 1 to 4294967295 (default: until "
                                                        "stopped)")
                        ->type_name("N");
        cmd.add_flag("--continuous", o.continuous, "continuous measurement instead of single shots");
        cmd.add_option("--format", format, "text, csv (with a header row) or json (one object per line)")
            ->type_name("FORMAT");
        stamp_opt = cmd.add_option("--timestamp", stamp, "wall-clock time of each reading: iso (the default, "
                                                         "UTC) or epoch (seconds)")
                        ->expected(0, 1)
                        ->type_name("[iso|epoch]");
        interval_opt = cmd.add_option("--interval", interval, "at least MS milliseconds, 0 to 86400000, from one "
                                                              "reading to the next")
                           ->type_name("MS");
        cmd.add_flag("--no-ae", o.no_ae, "keep the exposure fixed (no auto-exposure)");
        cmd.add_flag("--no-xtalk", o.no_xtalk, "no host-side crosstalk correction");
        cmd.add_flag("--fast", o.fast, "virtual RQ57: readings as fast as they come, on virtual time (with -n "
                                       "they always are; without, they come at the sensor's own rate)");
    }

    Plan plan(CLI::App &, const Globals &) override {
        if (count_opt->count() > 0) o.count = parse_decimal(count, 1, kMaxCount, "-n/--count");
        if (interval_opt->count() > 0) o.interval_ms = parse_decimal(interval, 0, kMaxIntervalMs, "--interval");
        if (stamp_opt->count() > 0) o.stamp = parse_stamp(stamp.empty() ? "iso" : stamp);
        o.format = parse_format(format);
        Plan p = on_sensor([this](Session &s) { return cmd_range(s, o); });
        p.several = true;
        p.on_fleet = [this](Fleet &fleet) { return cmd_range_several(fleet, o); };
        return p;
    }
};

const Registration range_command{{"range", "stream readings; Ctrl-C, SIGTERM or SIGHUP end with a summary", 20,
                                  make_command<RangeCommand>}};

}  // namespace

}  // namespace rq57tool
