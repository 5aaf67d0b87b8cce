// output.cpp - the three reading formats and the summary.
#include "output.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "failure.h"

namespace rq57tool {

Format parse_format(const std::string &name) {
    if (name == "text") return Format::Text;
    if (name == "csv") return Format::Csv;
    if (name == "json") return Format::Json;
    throw Failure("unknown format '" + name + "' (text, csv or json)", 2);
}

ReadingWriter::ReadingWriter(Format format, std::FILE *out) : format_(format), out_(out) {}

void ReadingWriter::write(uint64_t index, uint64_t time_us, const Reading &r) {
    const double t = static_cast<double>(time_us) / 1e6;
    const bool sentinel = is_sentinel(r.dist);
    switch (format_) {
    case Format::Text:
        if (sentinel)
            std::fprintf(out_, "%6llu  %10.6f s  %9s  amp %5u  exp %4u us\n", static_cast<unsigned long long>(index),
                         t, sentinel_name(r.dist), r.amp, r.exp);
        else
            std::fprintf(out_, "%6llu  %10.6f s  %6u mm  amp %5u  exp %4u us\n",
                         static_cast<unsigned long long>(index), t, r.dist, r.amp, r.exp);
        break;
    case Format::Csv:
        if (!header_done_) std::fputs("index,time_s,distance_mm,amplitude,exposure_us\n", out_);
        if (sentinel)
            std::fprintf(out_, "%llu,%.6f,%s,%u,%u\n", static_cast<unsigned long long>(index), t,
                         sentinel_name(r.dist), r.amp, r.exp);
        else
            std::fprintf(out_, "%llu,%.6f,%u,%u,%u\n", static_cast<unsigned long long>(index), t, r.dist, r.amp,
                         r.exp);
        break;
    case Format::Json: {
        nlohmann::ordered_json j;
        j["index"] = index;
        j["time_s"] = t;
        if (sentinel)
            j["distance_mm"] = sentinel_name(r.dist);
        else
            j["distance_mm"] = r.dist;
        j["amplitude"] = r.amp;
        j["exposure_us"] = r.exp;
        std::fputs(j.dump().c_str(), out_);
        std::fputc('\n', out_);
        break;
    }
    }
    header_done_ = true;
    std::fflush(out_);
}

void DistanceStats::add(const Reading &r) {
    if (is_sentinel(r.dist)) {
        ++sentinels_;
        return;
    }
    ++n_;
    const double x = r.dist;
    const double delta = x - mean_;
    mean_ += delta / static_cast<double>(n_);
    m2_ += delta * (x - mean_);
    if (r.dist < min_) min_ = r.dist;
    if (r.dist > max_) max_ = r.dist;
}

double DistanceStats::stddev() const { return n_ < 2 ? 0.0 : std::sqrt(m2_ / static_cast<double>(n_ - 1)); }

std::string DistanceStats::summary() const {
    char line[200];
    if (n_ == 0)
        std::snprintf(line, sizeof line, "0 readings with a distance");
    else
        std::snprintf(line, sizeof line, "%llu readings: mean %.1f mm, std %.1f mm, min %u mm, max %u mm",
                      static_cast<unsigned long long>(n_), mean_, stddev(), min_, max_);
    std::string s = line;
    if (sentinels_ > 0) s += ", " + std::to_string(sentinels_) + " without a distance";
    return s;
}

}  // namespace rq57tool
