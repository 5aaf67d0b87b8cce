// output.cpp - the three reading formats, the summary, stdout's health.
#include "output.h"

#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "failure.h"
#include "session.h"

namespace rq57tool {

// Turns readings into output lines and running statistics, and reports output that could not be
// delivered. Option names become enum values first, and those fix the layout and time stamp for a
// ReadingWriter's whole life. Each write formats one reading, flushes it and returns false on a
// stream error, while DistanceStats takes the same samples one at a time and stores none. The two
// stdout notes are process-wide state that must be set before check_stdout runs, since it reads
// them to decide whether to throw and what to say.
Format parse_format(const std::string &name) {
    if (name == "text") return Format::Text;
    if (name == "csv") return Format::Csv;
    if (name == "json") return Format::Json;
    throw Failure("--format: '" + name + "' is not one of text, csv, json", kExitUsage);
}

Stamp parse_stamp(const std::string &name) {
    if (name == "iso") return Stamp::Iso;
    if (name == "epoch") return Stamp::Epoch;
    throw Failure("--timestamp: '" + name + "' is neither iso nor epoch", kExitUsage);
}

std::string stamp_now(Stamp stamp) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char buf[64];
    // Truncates, never rounds, so the fraction can't reach 1000000 and overflow its six digits:
    // 123456789 ns gives 123456.
    const long us = ts.tv_nsec / 1000;
    if (stamp == Stamp::Epoch) {
        // The zero padding carries the value: 1234 us must print as .001234, not .1234.
        std::snprintf(buf, sizeof buf, "%lld.%06ld", static_cast<long long>(ts.tv_sec), us);
    } else {
        std::tm utc{};
        gmtime_r(&ts.tv_sec, &utc);
        char day[32];
        std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &utc);
        std::snprintf(buf, sizeof buf, "%s.%06ldZ", day, us);
    }
    return buf;
}

ReadingWriter::ReadingWriter(Format format, Stamp stamp, std::FILE *out, bool named)
    : format_(format), stamp_(stamp), out_(out), named_(named) {}

bool ReadingWriter::write(uint64_t index, uint64_t time_us, const rq57host::Sample &s, const std::string &sensor) {
    const double t = static_cast<double>(time_us) / 1e6;
    const unsigned long long i = index;
    const bool has = s.has_distance();
    const char *status = reading_status(s);
    // Read from the wall clock while writing, independent of time_us. An empty string means no
    // stamp in every branch below.
    const std::string stamp = stamp_ != Stamp::None ? stamp_now(stamp_) : std::string();
    switch (format_) {
    case Format::Text:
        if (named_) std::fprintf(out_, "%s  ", sensor.c_str());
        if (!stamp.empty()) std::fprintf(out_, "%s  ", stamp.c_str());
        if (has)
            std::fprintf(out_, "%6llu  %10.6f s  %6u mm  amp %5u  exp %4u us\n", i, t, s.dist, s.amp, s.exp_us);
        else
            std::fprintf(out_, "%6llu  %10.6f s  %9s  amp %5u  exp %4u us\n", i, t, status, s.amp, s.exp_us);
        break;
    case Format::Csv:
        if (!header_done_)
            std::fprintf(out_, "%sindex,time_s,distance_mm,amplitude,exposure_us,status%s\n", named_ ? "sensor," : "",
                         stamp.empty() ? "" : ",timestamp");
        if (named_) std::fprintf(out_, "%s,", sensor.c_str());
        std::fprintf(out_, "%llu,%.6f,", i, t);
        // Without a distance nothing goes between the commas, so later columns keep their place:
        // "12,0.153210,,1523,412,no_target".
        if (has) std::fprintf(out_, "%u", s.dist);
        std::fprintf(out_, ",%u,%u,%s%s%s\n", s.amp, s.exp_us, status, stamp.empty() ? "" : ",", stamp.c_str());
        break;
    case Format::Json: {
        // The ordered variant keeps keys in insertion order, so the order of these assignments is
        // the order on the line.
        nlohmann::ordered_json j;
        if (named_) j["sensor"] = sensor;
        j["index"] = index;
        j["time_s"] = t;
        // An epoch time is a number, as scripts read one.
        if (stamp_ == Stamp::Epoch) j["timestamp"] = std::stod(stamp);
        else if (!stamp.empty()) j["timestamp"] = stamp;
        j["status"] = status;
        j["distance_mm"] = has ? nlohmann::ordered_json(s.dist) : nlohmann::ordered_json(nullptr);
        j["amplitude"] = s.amp;
        j["exposure_us"] = s.exp_us;
        std::fputs(j.dump().c_str(), out_);
        std::fputc('\n', out_);
        break;
    }
    }
    header_done_ = true;
    // Cleared so that a stale errno isn't reported. The stream's error flag can be set by an
    // earlier print although this flush succeeds; errno is then 0 and EIO stands in.
    errno = 0;
    if (std::fflush(out_) != 0 || std::ferror(out_)) {
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

void DistanceStats::add(const rq57host::Sample &s) {
    // Tested before the distance, so a failed sample is counted once, as failed.
    if (s.status == rq57host::SampleStatus::Failed) {
        ++failed_;
        return;
    }
    if (!s.has_distance()) {
        ++without_;
        return;
    }
    ++n_;
    const double x = s.dist;
    // The delta uses the old mean and the m2_ step multiplies it by the distance from the new one,
    // so this order matters. For 800 then 804: delta 4, mean 802, m2_ 4 * 2 = 8, deviation sqrt(8
    // / 1) = 2.83.
    const double delta = x - mean_;
    mean_ += delta / static_cast<double>(n_);
    m2_ += delta * (x - mean_);
    if (s.dist < min_) min_ = s.dist;
    if (s.dist > max_) max_ = s.dist;
}

double DistanceStats::stddev() const { return n_ < 2 ? 0.0 : std::sqrt(m2_ / static_cast<double>(n_ - 1)); }

std::string DistanceStats::summary() const {
    char line[200];
    // With no distance counted, min_ and max_ still hold their starting values 65535 and 0, which
    // this branch keeps out of the text.
    if (n_ == 0)
        std::snprintf(line, sizeof line, "0 readings with a distance");
    else
        std::snprintf(line, sizeof line, "%llu readings: mean %.1f mm, std %.1f mm, min %u mm, max %u mm",
                      static_cast<unsigned long long>(n_), mean_, stddev(), min_, max_);
    std::string s = line;
    if (without_ > 0) s += ", " + std::to_string(without_) + " without a distance";
    if (failed_ > 0) s += ", " + std::to_string(failed_) + " failed";
    return s;
}

namespace {
bool g_stdout_abandoned = false;
std::string g_saved;  // the file a command wrote, for a failure of stdout to name
}

void abandon_stdout() { g_stdout_abandoned = true; }
void note_saved(const std::string &path) { g_saved = path; }

void check_stdout() {
    if (g_stdout_abandoned) return;
    errno = 0;
    // Flushing comes first because buffered text can fail only when it is really written out.
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return;
    // Copied before the strings below are built, as their allocations may change errno.
    const int err = errno != 0 ? errno : EIO;
    const std::string saved = g_saved.empty() ? "" : g_saved + " was written, but ";
    throw Failure(saved + "writing to stdout failed: " + std::strerror(err));
}

}  // namespace rq57tool
