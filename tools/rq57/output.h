// output.h - readings as text, CSV or JSON lines, their summary, and stdout
// checked after every write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "rq57host/host.h"

namespace rq57tool {

enum class Format { Text, Csv, Json };
// Parses "text", "csv" or "json"; throws Failure otherwise.
Format parse_format(const std::string &name);

// Wall-clock time stamps on each reading (--timestamp).
enum class Stamp { None, Iso, Epoch };
// Parses "iso" or "epoch"; throws Failure otherwise.
Stamp parse_stamp(const std::string &name);
// "2026-12-18T18:37:28.123456Z" or "1766082448.123456": the wall clock now.
std::string stamp_now(Stamp stamp);

// One reading per line on `out`, flushed at once so a pipe sees it live.
//   text: "    12    0.153210 s     801 mm  amp  1523  exp  412 us"; a reading
//         without a distance shows its status in the distance's place
//   csv:  "index,time_s,distance_mm,amplitude,exposure_us,status[,timestamp]";
//         the distance column holds numbers only, empty without a distance
//   json: {"index":12,"time_s":0.15321,"status":"ok","distance_mm":801,...};
//         distance_mm is null without a distance
// With a time stamp, text lines start with it and JSON has "timestamp".
// With several sensors (`named`) every line names its sensor
// ("/dev/i2c-1@0x55"): text lines start with it, CSV has a first column
// "sensor", JSON a first key "sensor".
class ReadingWriter {
public:
    ReadingWriter(Format format, Stamp stamp, std::FILE *out, bool named = false);
    // False when the line could not be written; `error()` says why.
    bool write(uint64_t index, uint64_t time_us, const rq57host::Sample &s, const std::string &sensor = "");
    int error() const { return error_; }

private:
    Format format_;
    Stamp stamp_;
    std::FILE *out_;
    bool named_;
    bool header_done_ = false;
    int error_ = 0;
};

// Count, mean, standard deviation, minimum and maximum of the distances.
// Readings without a distance, and failed ones, are counted apart and never
// enter the statistics.
class DistanceStats {
public:
    void add(const rq57host::Sample &s);
    uint64_t count() const { return n_; }
    uint64_t without_distance() const { return without_; }
    uint64_t failed() const { return failed_; }
    double mean() const { return mean_; }
    double stddev() const;  // sample standard deviation; 0 below two readings
    uint16_t min() const { return min_; }
    uint16_t max() const { return max_; }
    // "50 readings: mean 801.2 mm, std 2.1 mm, min 797 mm, max 806 mm"
    std::string summary() const;

private:
    uint64_t n_ = 0, without_ = 0, failed_ = 0;
    double mean_ = 0.0, m2_ = 0.0;  // Welford's running moments
    uint16_t min_ = UINT16_MAX, max_ = 0;
};

// Flushes stdout; throws Failure ("writing to stdout failed: ...") when
// anything written to it was lost.
void check_stdout();
// A file the command has written, which a failure of stdout names:
// "cal.bin was written, but writing to stdout failed: ...".
void note_saved(const std::string &path);
// After a closed pipe: nothing more is written to stdout, and its loss is no failure.
void abandon_stdout();

}  // namespace rq57tool
