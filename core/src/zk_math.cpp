// zk_math.cpp - self-contained numeric helpers: rational approximations of
// arc tangent and sine in double precision, a 16-bit sort and difference.
// No libm: results are the same on every target.
#include "internal.h"

namespace {

// Coefficients, constant term first. The digits are those of the stored
// doubles of the approximation; keep them as they are.
constexpr double kAtanNum[6] = {33.05861847398955,   58.655751569001964,  32.390974856200444,
                                5.85319521126286,    0.19523741936234276, -0.0024346033004411264};
constexpr double kAtanDen[5] = {33.05861847399242, 69.67529105952465, 49.00434821821625,
                                12.97557886270924, 1.0};
constexpr double kSinNum[5] = {207823.68416961012, -76586.41563884694, 7064.136081400688,
                               -237.85932457812157, 2.8078274176220686};
constexpr double kSinDen[4] = {132304.6665086493, 5651.686795316918, 108.99981103712905, 1.0};

// Angle constants of the approximation; they are a few bits off the nearest
// doubles to the true values, and the results depend on exactly these.
constexpr double kHalfPi = 1.570796326794895;
constexpr double kPi = 3.14159265358979;
constexpr double kMinusThreeHalfPi = -4.712388980384685;
constexpr double kInvTwoPi = 0.1591549430918955;

}  // namespace

extern "C" {

double ZK_fabs(double x) { return x < 0 ? -x : x; }

double ZK_eval_poly(double x, const double *coef, int degree) {
    // No coefficients, no polynomial: nothing is read.
    if (coef == nullptr || degree < 0) return 0.0;
    double r = coef[degree];
    for (int i = degree - 1; i >= 0; --i) r = coef[i] + r * x;
    return r;
}

double ZK_atan(double x) {
    const double a = ZK_fabs(x);
    if (a == 0) return 0.0;
    const double t = a > 1.0 ? 1.0 / a : a;
    const double z = t * t;
    const double p = ZK_eval_poly(z, kAtanNum, 5);
    const double q = ZK_eval_poly(z, kAtanDen, 4);
    double r = t * (p / q);
    if (a > 1.0) r = kHalfPi - r;
    if (x < 0) r = -r;
    return r;
}

double ZK_atan2(double y, double x) {
    if (x == 0) {
        if (y == 0) return 0.0;
        if (y > 0) return kHalfPi;
        if (y < 0) return -kHalfPi;
    }
    if (y == 0) {
        if (x > 0) return 0.0;
        if (x < 0) return kPi;  // never -pi
    }
    if (ZK_fabs(x) >= ZK_fabs(y)) {
        const double r = ZK_atan(y / x);
        if (x > 0) return r;
        if (y > 0) return r + kPi;
        return r + (-kPi);
    }
    if (y > 0) return kHalfPi - ZK_atan(x / y);
    return -kHalfPi - ZK_atan(x / y);
}

double ZK_sin(double x) {
    const double a = ZK_fabs(x);
    const double u = a * kInvTwoPi;  // turns
    // Whole turns through a signed 32-bit count; far beyond it the count
    // saturates instead of being undefined.
    const double f = u - static_cast<double>(rq57::trunc_sat<int32_t>(u));
    const double q = f * 4.0;  // quarter turns
    double t = q;
    if (q > 2.0) t = q + (-2.0);
    if (t > 1.0) t = 2.0 - t;
    const double z = t * t;
    const double den = ZK_eval_poly(z, kSinDen, 3);
    const double num = ZK_eval_poly(z, kSinNum, 4);
    const double r = t * (num / den);
    return ((x < 0) != (q > 2.0)) ? -r : r;
}

double ZK_cos(double x) {
    if (x > kPi) return ZK_sin(kMinusThreeHalfPi + x);
    return ZK_sin(kHalfPi + x);
}

void BubbleSort(uint16_t *values, uint32_t count) {
    if (values == nullptr || count == 0) return;
    // Every pass runs, even one that exchanges nothing.
    for (uint32_t pass = 0; pass + 1 < count; ++pass) {
        for (uint32_t j = 0; j + 1 < count - pass; ++j) {
            if (values[j + 1] < values[j]) {
                const uint16_t v = values[j];
                values[j] = values[j + 1];
                values[j + 1] = v;
            }
        }
    }
}

uint16_t zk_abs_sub(uint16_t a, uint16_t b) { return rq57::abs_diff(a, b); }

}  // extern "C"
