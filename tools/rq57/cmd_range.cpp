// cmd_range.cpp - the main job: a stream of readings, ended by a count, a stop
// signal, a closed pipe or a sensor that is gone, then a summary.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "failure.h"
#include "signals.h"

namespace rq57tool {

int cmd_range(Session &s, const RangeOptions &o) {
    bring_up(s, o.continuous);
    if (o.no_ae) RQ57_SetAeFlag(&s.dev, 0);
    if (o.no_xtalk) RQ57_SetXTalkFlag(&s.dev, 0);

    StopSignals stop;
    ReadingWriter writer(o.format, o.stamp, stdout);
    DistanceStats stats;
    rq57host::StreamWatch watch;
    bool pipe_closed = false;
    const uint64_t t0 = s.backend.now_us();
    for (uint64_t i = 0; (o.count == 0 || i < o.count) && StopSignals::caught() == 0; ++i) {
        const uint64_t started = s.backend.now_us();
        const rq57host::Sample sample = rq57host::take_sample(s.dev, rq57host::Xtalk::AsFlag);
        if (!writer.write(i, s.backend.now_us() - t0, sample)) {
            if (writer.error() != EPIPE)
                throw Failure(std::string("writing to stdout failed: ") + std::strerror(writer.error()));
            pipe_closed = true;  // the reader has gone: as good as a stop
            abandon_stdout();
            break;
        }
        stats.add(sample);
        if (!watch.keep_going(sample)) break;
        const uint64_t elapsed = s.backend.now_us() - started;
        if (o.interval_ms != 0 && elapsed < o.interval_ms * 1000 && (o.count == 0 || i + 1 < o.count))
            s.backend.pause_us(o.interval_ms * 1000 - elapsed);
    }
    // Leave the sensor idle; a sensor that is gone cannot be told.
    if (o.continuous && watch.gone().ok()) {
        rq57host::Account stopped;
        rq57host::stop_measurement(s.dev, stopped);
    }

    // Text goes to stdout with the readings; after CSV or JSON, or once the
    // pipe has closed, the summary goes to stderr so that stdout stays one format.
    std::FILE *summary_out = o.format == Format::Text && !pipe_closed ? stdout : stderr;
    std::string why;
    if (const int sig = StopSignals::caught()) why = std::string("stopped by ") + signal_name(sig) + "; ";
    if (pipe_closed) why = "stdout closed; ";
    std::fprintf(summary_out, "%s%s\n", why.c_str(), stats.summary().c_str());
    if (!watch.gone().ok()) throw failure_of(s, watch.gone(), "", rq57host::stream_end_text);
    return 0;
}

}  // namespace rq57tool
