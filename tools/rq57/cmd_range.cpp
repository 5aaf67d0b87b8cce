// cmd_range.cpp - the main job: a stream of readings, ended by a count or by
// Ctrl-C, then a summary.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "calib_file.h"
#include "commands.h"
#include "failure.h"
#include "status_text.h"

namespace rq57tool {
namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_sigint(int) { g_interrupted = 1; }

// Ctrl-C only raises a flag; the loop looks at it between samples.
struct SigintFlag {
    struct sigaction previous {};
    SigintFlag() {
        g_interrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = on_sigint;
        sa.sa_flags = SA_RESTART;  // a write to stdout is not cut short
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &previous);
    }
    ~SigintFlag() { sigaction(SIGINT, &previous, nullptr); }
};

}  // namespace

int cmd_range(Session &s, const RangeOptions &o) {
    // A bad block file is refused before any bus traffic.
    CalibBlock block{};
    if (!o.calib_file.empty()) block = read_block_file(o.calib_file);

    bring_up(s, o.continuous);
    if (!o.calib_file.empty()) hand_in_block(s, block);
    if (o.no_ae) RQ57_SetAeFlag(&s.dev, 0);
    if (o.no_xtalk) RQ57_SetXTalkFlag(&s.dev, 0);

    SigintFlag sigint;
    ReadingWriter writer(o.format, stdout);
    DistanceStats stats;
    const uint64_t t0 = s.backend.now_us();
    for (uint64_t i = 0; (o.count == 0 || i < o.count) && !g_interrupted; ++i) {
        const Reading r = take_reading(s);
        writer.write(i, s.backend.now_us() - t0, r);
        stats.add(r);
    }
    if (o.continuous) RQ57_StopMeasurement(&s.dev);  // leave the sensor idle

    // Text goes to the terminal with the readings; after CSV or JSON the
    // summary goes to stderr so that stdout stays one format.
    std::FILE *summary_out = o.format == Format::Text ? stdout : stderr;
    std::fprintf(summary_out, "%s%s\n", g_interrupted ? "interrupted; " : "", stats.summary().c_str());
    return 0;
}

}  // namespace rq57tool
