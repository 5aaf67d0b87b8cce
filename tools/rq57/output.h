// output.h - readings as text, CSV or JSON lines, and their summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bringup.h"

namespace rq57tool {

enum class Format { Text, Csv, Json };

// Parses "text", "csv" or "json"; throws Failure otherwise.
Format parse_format(const std::string &name);

// One reading per line on `out`, flushed at once so a pipe sees it live.
//   text: "    12  0.153210 s   801 mm  amp 1523  exp 412 us"
//   csv:  "index,time_s,distance_mm,amplitude,exposure_us" then one row each
//   json: {"index":12,"time_s":0.15321,"distance_mm":801,"amplitude":1523,"exposure_us":412}
// A sentinel stands in the distance column by name: no_target, saturated.
class ReadingWriter {
public:
    ReadingWriter(Format format, std::FILE *out);
    void write(uint64_t index, uint64_t time_us, const Reading &r);

private:
    Format format_;
    std::FILE *out_;
    bool header_done_ = false;
};

// Count, mean, standard deviation, minimum and maximum of the distances;
// sentinels are counted apart.
class DistanceStats {
public:
    void add(const Reading &r);
    uint64_t count() const { return n_; }
    uint64_t sentinels() const { return sentinels_; }
    double mean() const { return mean_; }
    double stddev() const;  // sample standard deviation; 0 below two readings
    uint16_t min() const { return min_; }
    uint16_t max() const { return max_; }
    // "50 readings: mean 801.2 mm, std 2.1 mm, min 797 mm, max 806 mm"
    std::string summary() const;

private:
    uint64_t n_ = 0, sentinels_ = 0;
    double mean_ = 0.0, m2_ = 0.0;  // Welford's running moments
    uint16_t min_ = UINT16_MAX, max_ = 0;
};

}  // namespace rq57tool
