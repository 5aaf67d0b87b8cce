// sensors_rate.cpp - rq57_bench_sensors: the aggregate sample rate of 1, 2, 4
// and 8 sensors in continuous mode through librq57host, each read from its own
// thread, against that many times one sensor's rate. Markdown on stdout.
//
//   rq57_bench_sensors [--seconds S] BUS:ADDR...
//
// Meant for the i2c-dev emulation on the real clock (scripts/bench):
//   LD_PRELOAD=librq57sim_i2cdev.so RQ57_SIM_CLOCK=real RQ57_SIM_BUS=1,2,...,8
//     rq57_bench_sensors 1:0x55 2:0x55 ... 8:0x55
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rq57/rq57host.h"

namespace {

struct Place {
    int bus;
    unsigned addr;
};

// Serves both as one thread's tally and as the total of a whole run; the threads fill in the three
// counts alone. A reading whose status is neither OK nor failed raises just the first count, so
// with_distance + failed can be less than readings.
struct Run {
    size_t sensors;
    double seconds;
    unsigned long readings, with_distance, failed;
};

// Opens the first n places, warms them up, lets one thread per sensor read until the time is up,
// then adds up the tallies.
Run measure(const std::vector<Place> &places, size_t n, double seconds) {
    std::vector<rq57host_sensor *> open(n, nullptr);
    for (size_t i = 0; i < n; ++i)
        if (rq57host_open(places[i].bus, places[i].addr, RQ57HOST_CONTINUOUS, &open[i]) != RQ57HOST_OK) {
            std::fprintf(stderr, "rq57_bench_sensors: %d:0x%02x: %s\n", places[i].bus, places[i].addr,
                         rq57host_last_error());
            std::exit(1);
        }
    // Auto-exposure settles before the clock starts.
    for (rq57host_sensor *s : open)
        for (int k = 0; k < 20; ++k) {
            rq57host_reading r;
            rq57host_read(s, &r);
        }
    std::atomic<bool> go{false}, stop{false};
    // Sized before any thread starts, so the elements never move. Thread i writes only counts[i]
    // and the sums are taken after the joins, so the tallies need no lock.
    std::vector<Run> counts(n, Run{});
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            while (!stop) {
                rq57host_reading r;
                rq57host_read(open[i], &r);
                ++counts[i].readings;
                if (r.status == RQ57HOST_READING_OK) ++counts[i].with_distance;
                if (r.status == RQ57HOST_READING_FAILED) ++counts[i].failed;
            }
        });
    // The threads spin on go until all of them exist, so thread creation stays out of the measured
    // time.
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : threads) t.join();
    // Taken after the joins: a read under way when stop is set still finishes and is counted, so
    // its time must count too.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Run total{n, elapsed, 0, 0, 0};
    for (const Run &c : counts) {
        total.readings += c.readings;
        total.with_distance += c.with_distance;
        total.failed += c.failed;
    }
    // No thread uses a handle any more, and the next, larger run opens the same places again.
    for (rq57host_sensor *s : open) rq57host_close(s);
    return total;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 5.0;
    std::vector<Place> places;
    for (int i = 1; i < argc; ++i) {
        // As the last argument, --seconds has no value, falls through to the BUS:ADDR parse and
        // ends in the usage line.
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
            continue;
        }
        char *end = nullptr;
        const long bus = std::strtol(argv[i], &end, 10);
        if (end == argv[i] || *end != ':') {
            std::fprintf(stderr, "usage: rq57_bench_sensors [--seconds S] BUS:ADDR...\n");
            return 2;
        }
        // Base 0 takes the address in hex or decimal: 0x55 and 85 are the same.
        places.push_back(Place{static_cast<int>(bus), static_cast<unsigned>(std::strtoul(end + 1, nullptr, 0))});
    }
    // Also catches a --seconds value that is not a number, which atof turns into 0.
    if (places.empty() || seconds <= 0.0) {
        std::fprintf(stderr, "usage: rq57_bench_sensors [--seconds S] BUS:ADDR...\n");
        return 2;
    }
    std::printf("| sensors | readings | with a distance | failed | seconds | readings/s | x one sensor |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    double one = 0.0;
    // Doubling skips sizes in between: six places give runs of 1, 2 and 4.
    for (size_t n = 1; n <= places.size(); n *= 2) {
        const Run r = measure(places, n, seconds);
        const double rate = r.readings / r.seconds;
        // The first pass always has n = 1, so the baseline is set before it divides: 120
        // readings/s against 30 prints 4.00.
        if (n == 1) one = rate;
        std::printf("| %zu | %lu | %lu | %lu | %.2f | %.1f | %.2f |\n", n, r.readings, r.with_distance, r.failed,
                    r.seconds, rate, rate / one);
        std::fflush(stdout);
    }
    return 0;
}
