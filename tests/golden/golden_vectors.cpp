// golden_vectors.cpp - runs every floating-point path of the core over a
// fixed, wide set of inputs and prints each result exactly: floating values in
// hex-float, integers in hex. The x86-64 output is the checked-in fixture;
// every target must reproduce it bit for bit.
//
//   rq57_golden            print the vectors
//   rq57_golden FIXTURE    compare with FIXTURE; report the lines that differ
//
// The inputs come from a fixed integer generator and from hand-picked edges
// (signed zeros, subnormals, rounding boundaries, sentinels, the largest
// values), so nothing depends on the target's own arithmetic to make them.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal.h"
#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "scripted_bus.h"

namespace {

std::vector<std::string> g_out;

void emit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void emit(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_out.emplace_back(buf);
}

// Exact text of a double. A NaN's sign and payload are not results of the
// algorithms (x86-64 and ARM make different default NaNs), so all NaNs print
// alike.
std::string hx(double v) {
    if (v != v) return "nan";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}
std::string hx(float v) { return hx(static_cast<double>(v)); }

// A 64-bit linear congruential generator (Knuth's MMIX constants): the same
// sequence on every target.
struct Lcg {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 32);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

double bits_to_double(uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}
float bits_to_float(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// A double of random sign and mantissa with a binary exponent in [lo, hi]
// (unbiased; lo = -1023 gives subnormals).
double random_double(Lcg &r, int lo, int hi) {
    const uint64_t top = r.next();
    uint64_t mant = (top << 20) ^ r.next();
    mant &= (1ull << 52) - 1;
    uint64_t exp = static_cast<uint64_t>(lo + static_cast<int>(r.below(static_cast<uint32_t>(hi - lo + 1))) + 1023);
    uint64_t sign = static_cast<uint64_t>(r.next() & 1u) << 63;
    return bits_to_double(sign | (exp << 52) | mant);
}

float random_float(Lcg &r, int lo, int hi) {
    uint32_t mant = r.next() & ((1u << 23) - 1);
    uint32_t exp = static_cast<uint32_t>(lo + static_cast<int>(r.below(static_cast<uint32_t>(hi - lo + 1))) + 127);
    uint32_t sign = (r.next() & 1u) << 31;
    return bits_to_float(sign | (exp << 23) | mant);
}

const double kInf = std::numeric_limits<double>::infinity();

// Doubles every math helper sees: edges, then random values of every size.
std::vector<double> math_inputs(uint64_t seed) {
    std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-300, -1e-300,
                             bits_to_double(1),  // smallest subnormal
                             -bits_to_double(0x000FFFFFFFFFFFFFull),
                             1.570796326794895, 3.14159265358979, -3.14159265358979, 4.712388980384685,
                             6.283185307179586, 1.0000000000000002, 0.9999999999999999, 10.0, -10.0,
                             1e9, -1e9, 1e10, 1.35e10, 1e15, 1e300, kInf, -kInf};
    Lcg r{seed};
    for (int i = 0; i < 40; ++i) v.push_back(random_double(r, -1023, -1));  // tiny
    for (int i = 0; i < 120; ++i) v.push_back(random_double(r, -4, 4));    // around a turn
    for (int i = 0; i < 40; ++i) v.push_back(random_double(r, 5, 33));     // many turns
    for (int i = 0; i < 20; ++i) v.push_back(random_double(r, 34, 1023));  // huge
    for (int k = -200; k <= 200; k += 7) v.push_back(k / 20.0);             // a grid over +-10
    return v;
}

// ---- the math helpers ------------------------------------------------------

void math_helpers() {
    const std::vector<double> xs = math_inputs(1);
    for (double x : xs) {
        emit("zk x=%s fabs=%s atan=%s sin=%s cos=%s", hx(x).c_str(), hx(ZK_fabs(x)).c_str(),
             hx(ZK_atan(x)).c_str(), hx(ZK_sin(x)).c_str(), hx(ZK_cos(x)).c_str());
    }
    // atan2 over pairs: every quadrant, the axes and both zeros.
    const std::vector<double> ys = math_inputs(2);
    Lcg r{3};
    const double axes[] = {0.0, -0.0, 1.0, -1.0, 1e-310, -7.5};
    for (double y : axes)
        for (double x : axes) emit("zk atan2 y=%s x=%s -> %s", hx(y).c_str(), hx(x).c_str(), hx(ZK_atan2(y, x)).c_str());
    for (int i = 0; i < 300; ++i) {
        double y = ys[r.below(static_cast<uint32_t>(ys.size()))];
        double x = xs[r.below(static_cast<uint32_t>(xs.size()))];
        emit("zk atan2 y=%s x=%s -> %s", hx(y).c_str(), hx(x).c_str(), hx(ZK_atan2(y, x)).c_str());
    }
    // Horner over random coefficient sets of degree 0..6.
    for (int i = 0; i < 80; ++i) {
        int degree = static_cast<int>(r.below(7));
        double c[7];
        std::string cs;
        for (int k = 0; k <= degree; ++k) {
            c[k] = random_double(r, -8, 8);
            cs += hx(c[k]) + (k < degree ? "," : "");
        }
        double x = random_double(r, -6, 3);
        emit("zk poly x=%s c=%s -> %s", hx(x).c_str(), cs.c_str(), hx(ZK_eval_poly(x, c, degree)).c_str());
    }
}

// ---- a bus that always has a sample, a gray value and a DCS phase ready ---

// The scripted bus with the mailbox on and every ready flag of direct 0x3C
// held up. Each sample's distance and amplitude come from `next_sample`,
// loaded when the distance's high byte (read first) is read.
struct FeedBus {
    rq57test::ScriptedBus bus;
    std::function<void(uint16_t &dist, uint16_t &amp)> next_sample;
    std::function<uint8_t(uint8_t reg)> dcs_byte;

    FeedBus() {
        bus.mailbox = true;
        bus.regs[RQ57_REG_MEAS_STATUS] = kReady;
        bus.on_write = [this](uint8_t reg, uint8_t) {
            if (reg == RQ57_REG_MEAS_STATUS) bus.regs[reg] = kReady;
        };
        bus.on_read = [this](uint8_t reg) {
            if (reg == RQ57_REG_DIST + 1 && next_sample) {
                uint16_t d = 0, a = 0;
                next_sample(d, a);
                set16(RQ57_REG_DIST, d);
                set16(RQ57_REG_AMP, a);
            }
            if (dcs_byte && reg >= RQ57_REG_DCS_DATA && reg < RQ57_REG_DCS_DATA + RQ57_REG_DCS_DATA_LEN)
                bus.regs[reg] = dcs_byte(reg);
            // The trace is not needed here; keep it from growing.
            if (bus.trace.size() > 4096) bus.clear_trace();
        };
    }
    void set16(uint8_t reg, uint16_t v) {
        bus.regs[reg] = static_cast<uint8_t>(v & 0xFFu);
        bus.regs[reg + 1] = static_cast<uint8_t>(v >> 8);
    }
    uint16_t get16(uint8_t reg) const { return static_cast<uint16_t>(bus.regs[reg] | (bus.regs[reg + 1] << 8)); }
    static constexpr uint8_t kReady = RQ57_MEAS_BUF_VALID | RQ57_MEAS_DCS | RQ57_MEAS_GRAY;
};

uint32_t xt_amp_val(const RQ57_Dev_t &dev) { return rq57::block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL); }
void set_xt_amp_val(RQ57_Dev_t &dev, uint32_t v) { rq57::set_block_u32(&dev, RQ57_CALIB_OFS_XT_AMP_VAL, v); }

const uint8_t kFreqs[] = {12, 18, 24, 36};

uint8_t random_freq(Lcg &r) {
    // Mostly the four real frequencies, sometimes any other code.
    return r.below(4) == 0 ? static_cast<uint8_t>(1 + r.below(255)) : kFreqs[r.below(4)];
}

uint16_t random_u16(Lcg &r) {
    // Small, mid-sized and full-range values alike.
    switch (r.below(3)) {
    case 0: return static_cast<uint16_t>(r.below(256));
    case 1: return static_cast<uint16_t>(r.below(16384));
    default: return static_cast<uint16_t>(r.next());
    }
}

// ---- crosstalk ---------------------------------------------------------------

void crosstalk_conversions() {
    for (uint32_t d = 0; d <= 65535; d += 251) emit("xt dist2phase %" PRIx32 " -> %s", d, hx(XTalk_Dist2Phase(static_cast<uint16_t>(d))).c_str());
    const uint16_t dist_edges[] = {1, 14999, 15000, 15001, 29999, 30000, 65299, 65300, 65500, 65535};
    for (uint16_t d : dist_edges) emit("xt dist2phase %x -> %s", d, hx(XTalk_Dist2Phase(d)).c_str());

    std::vector<double> phases = {0.0, -0.0, -0.1, 6.2831853, 3.1415926, -6.2831853, -62.83, -62.8318531,
                                  -62.9, 62.9, 1e9, -1e9, 1e300, -1e300, kInf, -kInf,
                                  std::numeric_limits<double>::quiet_NaN(), bits_to_double(1)};
    for (int k = -700; k <= 700; k += 3) phases.push_back(k / 100.0);
    Lcg r{4};
    for (int i = 0; i < 100; ++i) phases.push_back(random_double(r, -20, 6));
    for (double p : phases) emit("xt phase2dist %s -> %x", hx(p).c_str(), XTalk_Phase2Dist(p));
}

void crosstalk_correction() {
    Lcg r{5};
    RQ57_Dev_t dev = rq57test::make_dev();
    const uint32_t xt_edges[] = {0, 1, 99, 100, 3500, 65535, 65536, 1000000, 16777217, 4294967295u};
    const uint16_t amp_edges[] = {0, 1, 39, 40, 1500, 65535};
    const uint16_t dist_edges[] = {0, 1, 7499, 15000, 22501, 29999, 30000, 65299, 65300, 65500};
    // A grid over the edges at the four frequencies ...
    for (uint8_t f : kFreqs)
        for (uint32_t xt : xt_edges)
            for (uint16_t a : amp_edges) {
                dev.freq_mhz = f;
                dev.exp3d_us = 3000;
                set_xt_amp_val(dev, xt);
                std::string res;
                for (uint16_t d0 : dist_edges) {
                    uint16_t d = d0, amp = a;
                    XTalk_Main(&dev, &d, &amp);
                    char buf[16];
                    std::snprintf(buf, sizeof buf, " %x", d);
                    res += buf;
                }
                emit("xt main f=%u e=3000 xt=%" PRIx32 " a=%x ->%s", f, xt, a, res.c_str());
            }
    // ... and random samples over every input.
    for (int i = 0; i < 1500; ++i) {
        dev.freq_mhz = random_freq(r);
        dev.exp3d_us = random_u16(r);
        uint32_t xt = r.below(2) ? r.below(20000) : r.next();
        set_xt_amp_val(dev, xt);
        RQ57_RangingData_t s{static_cast<uint16_t>(r.below(65300)), random_u16(r)};
        const RQ57_RangingData_t in = s;
        XTalk_Correction(&dev, &s);
        emit("xt corr f=%u e=%x xt=%" PRIx32 " d=%x a=%x -> %x %x", dev.freq_mhz, dev.exp3d_us, xt, in.dist, in.amp,
             s.dist, s.amp);
    }
}

void crosstalk_calibration() {
    Lcg r{6};
    for (int i = 0; i < 160; ++i) {
        FeedBus fb;
        RQ57_Dev_t dev = rq57test::make_dev(random_freq(r));
        // Twelve samples around a base distance and amplitude (the first two
        // are discarded by the calibration).
        const uint16_t base_d = static_cast<uint16_t>(r.below(30000));
        const uint16_t base_a = random_u16(r);
        const uint32_t spread = 1 + r.below(200);
        Lcg noise{static_cast<uint64_t>(i) + 100};
        fb.next_sample = [&](uint16_t &d, uint16_t &a) {
            d = static_cast<uint16_t>(base_d + noise.below(spread));
            a = static_cast<uint16_t>(base_a + noise.below(spread));
        };
        int st = XTalk_Calibration(&dev);
        emit("xt calib f=%u d=%x a=%x spread=%" PRIx32 " -> st=%d xt=%" PRIx32 " e=%x", dev.freq_mhz, base_d, base_a,
             spread, st, xt_amp_val(dev), dev.exp3d_us);
    }
}

// ---- least squares ---------------------------------------------------------------

void fit(const char *what, const std::vector<float> &x, const std::vector<float> &y, uint32_t degree) {
    float coef[7] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    int st = polyfit(x.data(), y.data(), static_cast<uint32_t>(x.size()), degree, coef);
    std::string cs;
    for (uint32_t k = 0; k <= degree && k < 7; ++k) cs += " " + hx(coef[k]);
    emit("fit %s n=%zu deg=%u -> st=%d%s", what, x.size(), degree, st, cs.c_str());
}

void least_squares() {
    Lcg r{7};
    // Points on i = 0..count-1 with random values of several sizes.
    for (int i = 0; i < 180; ++i) {
        uint32_t degree = r.below(6);
        uint32_t count = degree + 1 + r.below(40);
        std::vector<float> x(count), y(count);
        const int band = static_cast<int>(r.below(4));
        for (uint32_t k = 0; k < count; ++k) {
            x[k] = static_cast<float>(static_cast<int>(k));
            switch (band) {
            case 0: y[k] = static_cast<float>(r.below(65536)); break;
            case 1: y[k] = static_cast<float>(static_cast<int>(k * 37 + r.below(9))); break;
            case 2: y[k] = random_float(r, -20, 20); break;
            default: y[k] = random_float(r, -149, -100); break;  // subnormal and tiny
            }
        }
        fit("grid", x, y, degree);
    }
    // Free x positions, including repeated and ill-conditioned ones.
    for (int i = 0; i < 120; ++i) {
        uint32_t degree = r.below(6);
        uint32_t count = degree + 1 + r.below(20);
        std::vector<float> x(count), y(count);
        const int lo = -static_cast<int>(r.below(10)), hi = static_cast<int>(r.below(10));
        for (uint32_t k = 0; k < count; ++k) {
            x[k] = random_float(r, lo, hi);
            y[k] = random_float(r, -10, 16);
        }
        fit("free", x, y, degree);
    }
    // Refusals: too few points, a degree above 5, a zero pivot.
    fit("few", {1.0f, 2.0f}, {3.0f, 4.0f}, 2);
    fit("deg6", {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, 6);
    fit("same-x", {0, 0, 0, 0}, {1, 2, 3, 4}, 1);
}

void renew_drnu() {
    Lcg r{8};
    std::vector<uint16_t> v;
    auto run = [&](const char *what) {
        int st = RQ57_RenewDRNU(v.data(), static_cast<uint8_t>(v.size()));
        std::string vs;
        for (uint16_t x : v) {
            char buf[8];
            std::snprintf(buf, sizeof buf, " %x", x);
            vs += buf;
        }
        emit("renew %s ->  st=%d steplsb=%x |%s", what, st, rq57::module_state.drnu.drnu_steplsb, vs.c_str());
    };
    // Straight tables of every slope from 0 to 200 and a few offsets.
    for (uint32_t slope = 0; slope <= 200; ++slope) {
        v.assign(16, 0);
        uint32_t ofs = (slope * 977u) % 30000u;
        for (unsigned i = 0; i < 16; ++i) v[i] = static_cast<uint16_t>(ofs + slope * i);
        run("line");
    }
    // Noisy, falling and full-range tables of 2..50 entries.
    for (int i = 0; i < 150; ++i) {
        v.assign(2 + r.below(49), 0);
        uint32_t base = r.below(40000), slope = r.below(1500), noise = 1 + r.below(500);
        bool falling = r.below(5) == 0;
        for (size_t k = 0; k < v.size(); ++k) {
            uint32_t step = slope * static_cast<uint32_t>(k);
            uint32_t val = falling ? base + 30000 - step % 30000 : base + step;
            v[k] = static_cast<uint16_t>(val + r.below(noise));
        }
        run(falling ? "falling" : "noisy");
    }
    v.assign(16, 65535);
    run("flat-max");
    v.assign(1, 5);
    run("one");
}

// ---- temperature ---------------------------------------------------------------

void temperature() {
    Lcg r{9};
    FeedBus fb;
    RQ57_Dev_t dev = rq57test::make_dev();
    auto run = [&](uint32_t a, uint32_t b) {
        for (unsigned i = 0; i < 3; ++i) {
            fb.bus.tof[RQ57_TOF_TEMP_A0 + i] = static_cast<uint8_t>(a >> (8 * i));
            fb.bus.tof[RQ57_TOF_TEMP_B0 + i] = static_cast<uint8_t>(b >> (8 * i));
        }
        uint16_t t = 0xDEAD;
        int st = RQ57_temperature(&dev, &t);
        emit("temp a=%06" PRIx32 " b=%06" PRIx32 " -> st=%d t=%x", a, b, st, t);
    };
    const uint32_t edges[] = {0, 1, 0x7FFFF, 0x80000, 0x80001, 0xFFFFF, 0x100000, 0x7FFFFF, 0x800000, 0xFFFFFF};
    for (uint32_t a : edges)
        for (uint32_t b : edges) run(a, b);
    // Codes around the working range (A' near 0x80000 + a few thousand), then anywhere.
    // (Each code drawn in its own statement: argument order is unspecified.)
    for (int i = 0; i < 500; ++i) {
        const uint32_t mask = i < 300 ? 0x7FFFu : 0xFFFFFFu;
        const uint32_t a = r.next() & mask;
        const uint32_t b = r.next() & mask;
        run(a, b);
    }
}

// ---- auto-exposure: the 98 % probe -------------------------------------------

void exposure_probe() {
    FeedBus fb;
    RQ57_Dev_t dev = rq57test::make_dev();
    dev.max_exp_us = 65535;
    // A stable, in-window sample leaves every decision at "keep": the probe
    // lowers to 98 % on the second call and restores (or divides by three
    // after an amplitude rise of more than 30) on the third.
    constexpr uint16_t kDist = 1000, kTarget = 1500, kTol = 700;
    auto probe = [&](uint16_t e, uint16_t rise) {
        dev.exp3d_us = e;
        RQ57_SetAeFlag(&dev, 1);
        (void)AE_MainFunc(&dev, kDist, kTarget, kTarget, kTol);
        (void)AE_MainFunc(&dev, kDist, kTarget, kTarget, kTol);
        uint16_t lowered = dev.exp3d_us;
        (void)AE_MainFunc(&dev, kDist, static_cast<uint16_t>(kTarget + rise), kTarget, kTol);
        return std::pair<uint16_t, uint16_t>(lowered, dev.exp3d_us);
    };
    // Multiples of 50, where E x 0.98 is a whole number in exact arithmetic
    // and the double product may fall just short of it, and a stride over
    // the rest. Eight per line.
    std::vector<uint16_t> es;
    for (uint32_t e = 0; e <= 65535; e += 50) es.push_back(static_cast<uint16_t>(e));
    for (uint32_t e = 1; e <= 65535; e += 113) es.push_back(static_cast<uint16_t>(e));
    es.push_back(65535);
    for (size_t i = 0; i < es.size(); i += 8) {
        std::string line;
        for (size_t k = i; k < es.size() && k < i + 8; ++k) {
            auto [lowered, after] = probe(es[k], k % 2 ? 31 : 30);
            char buf[40];
            std::snprintf(buf, sizeof buf, " %x>%x>%x", es[k], lowered, after);
            line += buf;
        }
        emit("ae probe%s", line.c_str());
    }
}

// ---- bad pixels: amplitude by square root and the 80 % threshold --------------

void bad_pixels() {
    Lcg r{10};
    FeedBus fb;
    RQ57_Dev_t dev = rq57test::make_dev();
    for (int i = 0; i < 150; ++i) {
        // Raw DCS bytes: random frames, dim ones and near-flat ones.
        const uint32_t mode = r.below(3);
        Lcg bytes{static_cast<uint64_t>(i) + 1000};
        fb.dcs_byte = [&](uint8_t) -> uint8_t {
            switch (mode) {
            case 0: return static_cast<uint8_t>(bytes.next());
            case 1: return static_cast<uint8_t>(bytes.below(4));
            default: return static_cast<uint8_t>(0x80 + bytes.below(3));
            }
        };
        int st = RQ57_FindBadPixel(&dev);
        emit("badpix case=%d mode=%" PRIu32 " -> st=%d mask=%x", i, mode, st, fb.get16(RQ57_REG_TOF_BAD));
    }
}

// ---- step-LSB calibration: the double target and the thirds of the error ----

void steplsb_calibration() {
    Lcg r{11};
    const uint32_t lens[] = {800, 1, 333, 799, 1234, 65535, 4294967295u};
    for (uint32_t len : lens)
        for (uint8_t f : kFreqs) {
            FeedBus fb;
            RQ57_Dev_t dev = rq57test::make_dev(f);
            dev.max_exp_us = 8000;
            dev.exp3d_us = 1000;
            RQ57_SetStepCalibLen(len);
            const uint16_t steplsb0 = static_cast<uint16_t>(r.next());
            rq57::set_block_u16(&dev, RQ57_CALIB_OFS_STEPLSB, steplsb0);
            set_xt_amp_val(dev, r.below(4000));
            // The sensor's distance follows Steplsb as the chip sends it back:
            // a fixed offset plus a response to the register, so the loop
            // either converges or keeps stepping.
            const uint32_t ofs = r.below(30000);
            fb.next_sample = [&](uint16_t &d, uint16_t &a) {
                d = static_cast<uint16_t>((ofs + fb.get16(RQ57_REG_STEPLSB) / 4u) % 30000u);
                a = 1500;
            };
            int st = RQ57_SteplsbCalibration(&dev);
            emit("steplsb len=%" PRIu32 " f=%u steplsb0=%x ofs=%" PRIx32 " -> st=%d steplsb=%x e=%x", len, f, steplsb0, ofs,
                 st, rq57::block_u16(&dev, RQ57_CALIB_OFS_STEPLSB), dev.exp3d_us);
        }
    RQ57_SetStepCalibLen(800);
}

// ---- DRNU calibration: the whole block, the step-0 wrap rule included ---------

void drnu_calibration() {
    Lcg r{12};
    const uint16_t boxes[] = {150, 100, 333, 1000};
    for (uint16_t box : boxes)
        for (uint8_t f : kFreqs)
            for (int variant = 0; variant < 3; ++variant) {
                FeedBus fb;
                RQ57_Dev_t dev = rq57test::make_dev(f);
                dev.max_exp_us = 8000;
                dev.exp3d_us = 1000;
                RQ57_SetCalibBoxLen(box);
                // Step 0 lands on the wrap threshold (f x box x 4 / 10), one
                // above it, or anywhere; each DLL step adds a slope.
                const uint32_t threshold = static_cast<uint32_t>(f) * box * 4u / 10u;
                const uint32_t step0 = variant == 0 ? threshold : variant == 1 ? threshold + 1 : r.below(30000);
                const uint32_t slope = 1 + r.below(1800);
                uint32_t n = 0;
                fb.next_sample = [&](uint16_t &d, uint16_t &a) {
                    const uint32_t step = fb.bus.tof[RQ57_TOF_DLL_STEP] & 0x0Fu;
                    d = static_cast<uint16_t>((step0 + slope * step + (n % 3)) % 30000u);
                    // Alternate the two auto-exposure targets so both settle.
                    a = (n++ % 2) ? 1000 : 600;
                };
                fb.set16(RQ57_REG_TEMPERATURE, static_cast<uint16_t>(300 + r.below(3000)));
                int st = RQ57_Calibration(&dev);
                std::string block;
                for (unsigned k = 0; k < 60; k += 2) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, " %x", rq57::block_u16(&dev, k));
                    block += buf;
                }
                emit("drnu box=%u f=%u step0=%" PRIx32 " slope=%" PRIx32 " -> st=%d block%s", box, f, step0, slope, st,
                     block.c_str());
            }
    RQ57_SetCalibBoxLen(150);
}

int compare(const char *path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    std::vector<std::string> want;
    for (std::string line; std::getline(in, line);) want.push_back(line);
    size_t differing = 0;
    const size_t n = std::max(want.size(), g_out.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string &w = i < want.size() ? want[i] : std::string("<missing>");
        const std::string &g = i < g_out.size() ? g_out[i] : std::string("<missing>");
        if (w == g) continue;
        if (++differing <= 25) std::printf("line %zu\n  fixture: %s\n  here:    %s\n", i + 1, w.c_str(), g.c_str());
    }
    std::printf("%zu lines, %zu differ\n", g_out.size(), differing);
    return differing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    math_helpers();
    crosstalk_conversions();
    crosstalk_correction();
    crosstalk_calibration();
    least_squares();
    renew_drnu();
    temperature();
    exposure_probe();
    bad_pixels();
    steplsb_calibration();
    drnu_calibration();
    if (argc > 1) return compare(argv[1]);
    for (const auto &line : g_out) std::printf("%s\n", line.c_str());
    return 0;
}
