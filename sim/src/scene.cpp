// scene.cpp - the scene syntax: KEY=VALUE pairs separated by commas, one table of keys.
#include <algorithm>
#include <cstdio>
#include <charconv>
#include <climits>
#include <cmath>
#include <functional>
#include <sstream>

#include "model.h"

namespace rq57sim {
namespace {

// The view is copied into a string because strtod needs a terminating null. The whole text must be
// consumed, so "12mm" fails, and "nan", "inf" or an overflowing "1e999" fail the finite test.
// `out` is written only on success.
bool parse_double(std::string_view v, double &out) {
    if (v.empty()) return false;
    std::string s(v);
    char *end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(d)) return false;
    out = d;
    return true;
}

// Decimal or 0x-prefixed hexadecimal, unsigned.
bool parse_uint(std::string_view v, uint64_t &out) {
    int base = 10;
    // Requiring more than two characters leaves a bare "0x" in base 10, where from_chars stops at
    // the x and the end check below refuses it. The prefix has to go because from_chars does not
    // accept one.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        v.remove_prefix(2);
        base = 16;
    }
    if (v.empty()) return false;
    // For an unsigned target from_chars takes neither a sign nor leading blanks and reports
    // overflow in `ec`. Comparing `p` with the end refuses trailing text such as "12ms". `out` may
    // already be written when that comparison fails, as with "12ms".
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
    return ec == std::errc() && p == v.data() + v.size();
}

// Decimal only, with an optional leading minus; a leading plus or a 0x prefix is refused.
bool parse_int(std::string_view v, int64_t &out) {
    if (v.empty()) return false;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
    return ec == std::errc() && p == v.data() + v.size();
}

// Both ends are allowed values.
struct Range {
    double lo, hi;
};

// Builds the setter for a floating-point key: the member pointer and the limits are captured by
// value, so the returned function stands alone in the key table. On a bad or out-of-range value
// the scene's field keeps its old value.
std::function<bool(std::string_view, Scene &)> real(double Scene::*field, Range r) {
    return [field, r](std::string_view v, Scene &s) {
        double d;
        if (!parse_double(v, d) || d < r.lo || d > r.hi) return false;
        s.*field = d;
        return true;
    };
}

template <class T>
std::function<bool(std::string_view, Scene &)> whole(T Scene::*field, uint64_t lo, uint64_t hi,
                                                      uint64_t scale = 1) {
    // The limits apply to the number as typed, before scaling: boot_ms=5 is checked as 5 and
    // stored as 5000 us. The cast to T is unchecked, so `hi` times `scale` has to fit the field's
    // type.
    return [field, lo, hi, scale](std::string_view v, Scene &s) {
        uint64_t u;
        if (!parse_uint(v, u) || u < lo || u > hi) return false;
        s.*field = static_cast<T>(u * scale);
        return true;
    };
}

// The index in this array is the number stored in CountedFault::what: parse_request() writes it
// and format_counted() reads it back. Reordering the names changes what a stored number means.
constexpr const char *kRequestNames[] = {"any", "rdwr", "smbus", "read", "write"};

// Has the same signature as parse_request(), so that counted() can take either as its `what`
// reader.
bool parse_register(std::string_view v, unsigned &out) {
    uint64_t u;
    if (!parse_uint(v, u) || u > 0xFF) return false;
    out = static_cast<unsigned>(u);
    return true;
}

// Exact, case-sensitive match; an empty string matches no name and is refused.
bool parse_request(std::string_view v, unsigned &out) {
    for (unsigned i = 0; i < std::size(kRequestNames); ++i)
        if (v == kRequestNames[i]) return out = i, true;
    return false;
}

// "WHAT[@N|@N+|@*][:...]", WHAT read by `what`.
std::function<bool(std::string_view, Scene &)> counted(std::vector<CountedFault> Scene::*field,
                                                       bool (*what)(std::string_view, unsigned &)) {
    return [field, what](std::string_view v, Scene &s) {
        // Entries are gathered in a local list, so a bad entry leaves the scene's list as it was.
        // "0x41@3+:0x20" gives two entries: register 0x41 with nth 3 and onward set, then register
        // 0x20 with nth at its default.
        std::vector<CountedFault> list;
        for (;;) {
            const size_t colon = v.find(':');
            std::string_view entry = v.substr(0, colon);
            const size_t at = entry.find('@');
            CountedFault f{};
            // An empty entry is refused here by either reader, which also rules out a trailing or
            // doubled colon.
            if (!what(entry.substr(0, at), f.what)) return false;
            if (at != std::string_view::npos) {
                std::string_view n = entry.substr(at + 1);
                if (n == "*") {
                    f.onward = true;
                } else {
                    // The plus is stripped before the number is parsed: "@3+" sets onward and
                    // leaves "3", while "@+" leaves nothing and is refused below.
                    if (!n.empty() && n.back() == '+') {
                        f.onward = true;
                        n.remove_suffix(1);
                    }
                    // Counting starts at 1. Testing the first digit rules out 0, leading zeros and
                    // the hexadecimal form that parse_uint() would otherwise accept.
                    if (n.empty() || n[0] < '1' || n[0] > '9' || !parse_uint(n, f.nth)) return false;
                }
            }
            list.push_back(f);
            if (colon == std::string_view::npos) break;
            v.remove_prefix(colon + 1);
        }
        // Replaces the field instead of appending, so when a key is given twice the later list
        // wins.
        s.*field = std::move(list);
        return true;
    };
}

// The inverse of counted(): writes ",key=" and the entries in the syntax that it reads, or nothing
// for an empty list. With `requests` set, each `what` indexes kRequestNames unchecked and must be
// below its size.
void format_counted(std::ostream &os, const char *key, const std::vector<CountedFault> &list, bool requests) {
    if (list.empty()) return;
    os << "," << key << "=";
    for (size_t i = 0; i < list.size(); ++i) {
        const CountedFault &f = list[i];
        os << (i ? ":" : "");
        if (requests) {
            os << kRequestNames[f.what];
        } else {
            char reg[8];
            std::snprintf(reg, sizeof reg, "0x%02x", f.what);
            os << reg;
        }
        // The suffix is the shortest that reads back the same: nth 1 alone gives none, nth 1
        // onward gives "@*", nth 3 gives "@3" and nth 3 onward "@3+". An entry typed as "@1+"
        // therefore comes back as "@*".
        if (f.onward && f.nth == 1)
            os << "@*";
        else if (f.onward || f.nth != 1)
            os << "@" << f.nth << (f.onward ? "+" : "");
    }
}

// One row of the scene syntax. `fallback` is only text for the help and is never applied; a key
// that is not given keeps the value of the scene passed to parse_scene(), so this text has to be
// kept in step with Scene's defaults. `set` returns false for a bad value.
struct Key {
    const char *name, *unit, *fallback, *meaning;
    std::function<bool(std::string_view, Scene &)> set;
};

// Built on the first call and kept for the life of the program, so parse_scene() can hold a
// pointer to a row. Two names may set one field, as xtalk and crosstalk do; the pair that comes
// later in the text then wins.
const std::vector<Key> &keys() {
    static const std::vector<Key> table = {
        {"distance", "mm", "800", "target distance at time 0",
         real(&Scene::distance_mm, {1.0, 100000.0})},
        {"speed", "mm/s", "0", "target speed (virtual time; positive moves away)",
         real(&Scene::speed_mm_s, {-100000.0, 100000.0})},
        {"reflectivity", "0..1", "0.5", "target reflectivity (0 black .. 1.0 white; a crosstalk calibration at 800 mm wants a very dark 0.01)",
         real(&Scene::reflectivity, {0.0, 1.0})},
        {"ambient", "klux", "0.5", "ambient light (gray value, distance noise)",
         real(&Scene::ambient_klux, {0.0, 200.0})},
        {"xtalk", "amplitude", "0", "cover-glass crosstalk at 12000 us, phase 0",
         real(&Scene::xtalk, {0.0, 100000.0})},
        {"crosstalk", "amplitude", "0", "the same as xtalk", real(&Scene::xtalk, {0.0, 100000.0})},
        {"temperature", "degC", "40", "chip temperature at time 0",
         real(&Scene::temperature_c, {-40.0, 125.0})},
        {"drift", "degC/s", "0", "chip temperature change per virtual second",
         real(&Scene::drift_c_s, {-100.0, 100.0})},
        {"freq", "MHz", "24", "modulation frequency named by OTP byte 7 (12, 18, 24, 36)",
         [](std::string_view v, Scene &s) {
             uint64_t u;
             if (!parse_uint(v, u) || (u != 12 && u != 18 && u != 24 && u != 36)) return false;
             s.freq_mhz = static_cast<unsigned>(u);
             return true;
         }},
        {"seed", "integer", "1", "noise generator seed", whole(&Scene::seed, 0, UINT64_MAX)},
        {"dist_noise", "raw units", "3", "distance noise, one sigma",
         real(&Scene::dist_noise, {0.0, 10000.0})},
        {"noise", "raw units", "3", "the same as dist_noise", real(&Scene::dist_noise, {0.0, 10000.0})},
        {"amp_noise", "fraction", "0.01", "amplitude noise, one sigma",
         real(&Scene::amp_noise, {0.0, 1.0})},
        {"chip_error", "factor", "1", "scale of the chip's own ranging errors (0 = ideal)",
         real(&Scene::chip_error, {0.0, 10.0})},
        {"dim_pixels", "16-bit mask", "0", "pixels whose DCS amplitude is dimmed",
         whole(&Scene::dim_pixels, 0, 0xFFFF)},
        {"dim_level", "fraction", "0.5", "amplitude of a dim pixel against a good one",
         real(&Scene::dim_level, {0.0, 1.0})},
        {"addr", "7-bit", "0x55", "I2C address at power-on", whole(&Scene::addr, 0, 0x7F)},
        {"boot_ms", "ms", "5", "time until direct 0x20 reads 1",
         whole(&Scene::boot_us, 0, 1000000, 1000)},
        {"mailbox_us", "us", "300", "TOF read latency until 0x53 turns non-zero",
         whole(&Scene::mailbox_us, 0, 10000000)},
        {"otp_us", "us", "1500", "OTP read time during which 0x53 reads 2",
         whole(&Scene::otp_us, 0, 10000000)},
        {"fail_at", "i[:i...]", "-", "these bus accesses (0-based, reads and writes) fail",
         [](std::string_view v, Scene &s) {
             // This list is cleared first and filled in place, so a bad entry leaves the part read
             // so far in the scene. "3:7" stores 3 and 7; an empty value skips the loop and is
             // refused by the final return.
             s.fail_at.clear();
             while (!v.empty()) {
                 size_t colon = v.find(':');
                 uint64_t u;
                 if (!parse_uint(v.substr(0, colon), u)) return false;
                 s.fail_at.push_back(u);
                 if (colon == std::string_view::npos) break;
                 v.remove_prefix(colon + 1);
                 if (v.empty()) return false;
             }
             return !s.fail_at.empty();
         }},
        {"fail_read", "REG[@N]", "-", "reads of this direct register fail: the first, @N the N-th, @N+ from the N-th, @* every",
         counted(&Scene::fail_read, parse_register)},
        {"fail_write", "REG[@N]", "-", "writes of this direct register fail, counted as fail_read",
         counted(&Scene::fail_write, parse_register)},
        {"fail_request", "KIND[@N]", "-", "i2c-dev emulation: client requests of KIND (rdwr, smbus, read, write, any) to the sensor fail, counted as fail_read",
         counted(&Scene::fail_request, parse_request)},
        {"station", "mm[/r][:...]", "-", "where a station puts the target at each factory step (reflectivity r; default: where the step asks)",
         [](std::string_view v, Scene &s) {
             s.station.clear();
             while (!v.empty()) {
                 const size_t colon = v.find(':');
                 std::string_view entry = v.substr(0, colon);
                 const size_t slash = entry.find('/');
                 StationPlace place;
                 // The distance limits are those of the `distance` key. Without a slash
                 // `reflectivity` keeps the default of StationPlace; format_scene() and
                 // place_station_target() take a negative value as not given.
                 if (!parse_double(entry.substr(0, slash), place.distance_mm) || place.distance_mm < 1.0 ||
                     place.distance_mm > 100000.0)
                     return false;
                 if (slash != std::string_view::npos &&
                     (!parse_double(entry.substr(slash + 1), place.reflectivity) || place.reflectivity < 0.0 ||
                      place.reflectivity > 1.0))
                     return false;
                 s.station.push_back(place);
                 if (colon == std::string_view::npos) break;
                 v.remove_prefix(colon + 1);
                 if (v.empty()) return false;
             }
             return !s.station.empty();
         }},
        {"fail_rate", "0..1", "0", "probability that an access fails",
         real(&Scene::fail_rate, {0.0, 1.0})},
        {"fail_code", "integer", "5", "status of a failed access (non-zero)",
         [](std::string_view v, Scene &s) {
             int64_t i;
             // The range is tested on the 64-bit value, before the cast to int could change it.
             if (!parse_int(v, i) || i == 0 || i < INT32_MIN || i > INT32_MAX) return false;
             s.fail_code = static_cast<int>(i);
             return true;
         }},
        {"drop_ms", "ms", "-", "the sensor drops off the bus at this virtual time",
         [](std::string_view v, Scene &s) {
             uint64_t u;
             // The bound keeps u * 1000 within half the unsigned range, so the cast to int64_t
             // cannot turn negative. A negative drop_us is what format_scene() takes as no drop.
             if (!parse_uint(v, u) || u > UINT64_MAX / 2000) return false;
             s.drop_us = static_cast<int64_t>(u * 1000);
             return true;
         }},
        {"fault", "name[+name]", "-", "a named fault, as listed below",
         [](std::string_view v, Scene &s) {
             if (v.empty()) return false;
             while (!v.empty()) {
                 size_t plus = v.find('+');
                 // Names go to set_fault() one by one and no earlier fault is cleared here, so
                 // repeated fault= pairs add up. format_scene() relies on that by writing one pair
                 // per fault.
                 if (!set_fault(v.substr(0, plus), s)) return false;
                 if (plus == std::string_view::npos) break;
                 v.remove_prefix(plus + 1);
                 if (v.empty()) return false;
             }
             return true;
         }},
    };
    return table;
}

// Strips spaces and tabs only, not line ends. The result is a view into the same characters and
// must not outlive them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Applies the pairs to `out` from left to right, on top of what it already holds, so a later pair
// overrides an earlier one. On failure `error` is set and the pairs before the bad one stay
// applied; a caller that needs all or nothing must parse into a copy. A value cannot contain a
// comma, which is why lists use ':' and '+'.
bool parse_scene(std::string_view text, Scene &out, std::string &error) {
    text = trim(text);
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view pair = trim(text.substr(0, comma));
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
        // text again and the loop would never end.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (pair.empty()) continue;  // tolerate "a=1,,b=2" and a trailing comma
        size_t eq = pair.find('=');
        // Without an '=' the whole pair becomes the name, so a mistyped word is reported as an
        // unknown key and a known key without a value as a bad value.
        std::string_view name = trim(pair.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view{}
                                                              : trim(pair.substr(eq + 1));
        const Key *key = nullptr;
        for (const Key &k : keys())
            if (name == k.name) key = &k;
        if (key == nullptr) {
            error = "unknown scene key '" + std::string(name) + "'";
            return false;
        }
        // The missing '=' is tested first, so a setter runs only for a pair that has one.
        if (eq == std::string_view::npos || !key->set(value, out)) {
            error = "bad value '" + std::string(value) + "' for scene key '" +
                    std::string(name) + "' (" + key->unit + ")";
            return false;
        }
    }
    return true;
}

std::string scene_help() {
    std::ostringstream os;
    for (const Key &k : keys()) {
        // The pad widths are unsigned subtractions: a name over 14 characters, a unit over 13 or a
        // fallback over 6 would wrap to a huge count and make the string constructor throw. Widen
        // the columns before adding a longer entry.
        os << "  " << k.name << std::string(14 - std::string_view(k.name).size(), ' ') << k.unit
           << std::string(13 - std::string_view(k.unit).size(), ' ') << "default "
           << k.fallback << std::string(6 - std::string_view(k.fallback).size(), ' ')
           << k.meaning << "\n";
    }
    os << "Faults (fault=NAME, several joined with '+'):\n";
    // Here the column grows with the name, at least 16 wide and always two blanks after it, so a
    // fault name of any length fits.
    for (const Fault &f : fault_table())
        os << "  " << f.name << std::string(std::max<size_t>(16, std::string_view(f.name).size() + 2) - std::string_view(f.name).size(), ' ')
           << f.meaning << "\n";
    return os.str();
}

// Writes the scene in the syntax of parse_scene(), for reading it back. Scalars are written even
// at their defaults, so they do not depend on the scene they are later parsed into; empty lists,
// unset faults and an unset drop time are left out.
std::string format_scene(const Scene &s) {
    std::ostringstream os;
    // 17 significant digits are enough for a double to read back to the same value, at the price
    // of output such as 0.10000000000000001 for 0.1.
    os.precision(17);
    // The first pair has no comma before it, so every later piece, including those from
    // format_counted(), starts with one. The conversion of addr to unsigned makes it print as a
    // number even if its type is a character type.
    os << "distance=" << s.distance_mm << ",speed=" << s.speed_mm_s
       << ",reflectivity=" << s.reflectivity << ",ambient=" << s.ambient_klux
       << ",xtalk=" << s.xtalk << ",temperature=" << s.temperature_c << ",drift=" << s.drift_c_s
       << ",freq=" << s.freq_mhz << ",seed=" << s.seed << ",dist_noise=" << s.dist_noise
       << ",amp_noise=" << s.amp_noise << ",chip_error=" << s.chip_error
       << ",dim_pixels=" << s.dim_pixels << ",dim_level=" << s.dim_level
       << ",addr=" << unsigned(s.addr) << ",mailbox_us=" << s.mailbox_us
       << ",otp_us=" << s.otp_us << ",fail_rate=" << s.fail_rate << ",fail_code=" << s.fail_code;
    // The key counts whole milliseconds: 5000 us is written as boot_ms=5, while a time that is not
    // a multiple of 1000 us is left out instead of rounded.
    if (s.boot_us % 1000 == 0) os << ",boot_ms=" << s.boot_us / 1000;
    if (!s.fail_at.empty()) {
        os << ",fail_at=";
        for (size_t i = 0; i < s.fail_at.size(); ++i) os << (i ? ":" : "") << s.fail_at[i];
    }
    format_counted(os, "fail_read", s.fail_read, false);
    format_counted(os, "fail_write", s.fail_write, false);
    format_counted(os, "fail_request", s.fail_request, true);
    // The division rounds down to whole milliseconds: 12345 us is written as 12.
    if (s.drop_us >= 0) os << ",drop_ms=" << s.drop_us / 1000;
    if (!s.station.empty()) {
        os << ",station=";
        for (size_t i = 0; i < s.station.size(); ++i) {
            os << (i ? ":" : "") << s.station[i].distance_mm;
            if (s.station[i].reflectivity >= 0.0) os << "/" << s.station[i].reflectivity;
        }
    }
    for (const Fault &f : fault_table())
        if (s.*(f.flag)) os << ",fault=" << f.name;
    return os.str();
}

namespace {

// Splits off the `bus=N` pair of one entry: the rest goes to parse_scene().
bool take_bus(std::string_view entry, long &bus, std::string &rest, std::string &error) {
    // `bus` doubles as the marker for "not seen yet", which the duplicate test below uses; this
    // needs kAnyBus to lie outside the accepted range 0..INT32_MAX.
    bus = kAnyBus;
    rest.clear();
    while (!entry.empty()) {
        const size_t comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
        const size_t eq = pair.find('=');
        if (trim(pair.substr(0, eq)) != "bus") {
            // Other pairs are copied unchanged, each with a comma after it: "bus=1,addr=0x55"
            // leaves "addr=0x55,". parse_scene() skips the empty pair after the last comma. The
            // bus pair must not reach it, since the key table has no such key.
            rest.append(pair).append(",");
            continue;
        }
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(pair.substr(eq + 1));
        uint64_t u = 0;
        if (eq == std::string_view::npos || !parse_uint(value, u) || u > INT32_MAX) {
            error = "bad value '" + std::string(value) + "' for scene key 'bus' (bus number)";
            return false;
        }
        if (bus != kAnyBus) {
            error = "scene key 'bus' given twice";
            return false;
        }
        bus = static_cast<long>(u);
    }
    return true;
}

}  // namespace

// Each entry starts from its own copy of `base`, so keys given for one sensor do not carry over to
// the next. `out` is replaced only after every entry has parsed; on failure it is untouched and
// `error` says why.
bool parse_scene_list(std::string_view text, const Scene &base, std::vector<Placement> &out, std::string &error) {
    std::vector<std::string_view> entries;
    for (;;) {
        const size_t semicolon = text.find(';');
        // Blank entries are dropped, so a trailing ';' adds no sensor. The sensor numbers in the
        // error messages count only the entries kept, from 1.
        if (!trim(text.substr(0, semicolon)).empty()) entries.push_back(text.substr(0, semicolon));
        if (semicolon == std::string_view::npos) break;
        text.remove_prefix(semicolon + 1);
    }
    // Empty text still yields one sensor, equal to `base` and without a bus number.
    if (entries.empty()) entries.push_back({});
    std::vector<Placement> list;
    for (size_t i = 0; i < entries.size(); ++i) {
        Placement p;
        p.scene = base;
        std::string rest;
        // take_bus() has to run first, because it fills `rest`, the text that parse_scene() reads.
        if (!take_bus(entries[i], p.bus, rest, error) || !parse_scene(rest, p.scene, error)) {
            if (entries.size() > 1) error = "sensor " + std::to_string(i + 1) + ": " + error;
            return false;
        }
        // Comparing with the first entry is enough: each entry already in the list has passed the
        // same test.
        if (!list.empty() && (p.bus == kAnyBus) != (list.front().bus == kAnyBus)) {
            error = "sensor " + std::to_string(i + 1) + ": either every sensor names its bus (bus=N) or none does";
            return false;
        }
        list.push_back(std::move(p));
    }
    out = std::move(list);
    return true;
}

std::string scene_list_help() {
    return "Several sensors: scenes separated by ';', each with its own keys and faults;\n"
           "addr= is a sensor's power-on address, and bus=N puts it on bus N (every\n"
           "sensor names its bus, or none does and they share one):\n"
           "    addr=0x55,distance=800;addr=0x56,distance=300\n"
           "    bus=1,addr=0x55;bus=3,addr=0x55,fault=gray_never\n"
           "A sensor whose address is changed (direct 0x02) answers at the new address\n"
           "only, until it loses power. Two sensors at one address both answer; their\n"
           "read bytes collide (the AND of both).\n";
}

// The station's entry for this step overrides the requested place; steps beyond the list use the
// arguments. With station=800/0.1:300, step 1 asking for 500 mm at 0.5 gets 300 mm at 0.5, since
// that entry names no reflectivity.
void place_station_target(Scene &scene, size_t step, double distance_mm, double reflectivity) {
    if (step < scene.station.size()) {
        distance_mm = scene.station[step].distance_mm;
        if (scene.station[step].reflectivity >= 0.0) reflectivity = scene.station[step].reflectivity;
    }
    scene.distance_mm = distance_mm;
    // With the speed at zero target_distance_mm() gives the same distance at any time, however
    // late in virtual time the step runs.
    scene.speed_mm_s = 0.0;
    scene.reflectivity = reflectivity;
}

}  // namespace rq57sim
