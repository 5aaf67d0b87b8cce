// The self-contained math helpers: exact edge values and accuracy against
// the C library over dense ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rq57/rq57.h"

namespace {

constexpr double kHalfPi = 1.570796326794895;
constexpr double kPi = 3.14159265358979;

bool is_neg_zero(double v) { return v == 0.0 && std::signbit(v); }
bool is_pos_zero(double v) { return v == 0.0 && !std::signbit(v); }

TEST(ZkMath, FabsKeepsNegativeZero) {
    EXPECT_EQ(ZK_fabs(-2.5), 2.5);
    EXPECT_EQ(ZK_fabs(2.5), 2.5);
    EXPECT_TRUE(is_neg_zero(ZK_fabs(-0.0)));
}

TEST(ZkMath, EvalPolyIsHornerConstantTermFirst) {
    const double c3[] = {1.0, 2.0, 3.0};
    EXPECT_EQ(ZK_eval_poly(2.0, c3, 2), 17.0);
    const double c1[] = {7.0};
    EXPECT_EQ(ZK_eval_poly(5.0, c1, 0), 7.0);
    // Horner's order of rounding: ((c2 x + c1) x + c0), each step rounded.
    const double c[] = {0.1, 0.2, 0.3};
    const double x = 0.7;
    EXPECT_EQ(ZK_eval_poly(x, c, 2), 0.1 + (0.2 + 0.3 * x) * x);
}

TEST(ZkMath, AtanEdgeValues) {
    const double a1 = ZK_atan(1.0);
    // The approximation's own value at 1, close to but not the double nearest pi / 4.
    EXPECT_NEAR(a1, M_PI / 4, 1e-13);
    EXPECT_NE(a1, M_PI / 4);
    EXPECT_EQ(ZK_atan(-1.0), -a1);
    EXPECT_TRUE(is_pos_zero(ZK_atan(-0.0)));
    EXPECT_TRUE(is_pos_zero(ZK_atan(0.0)));
    // Beyond 1 the reciprocal is used: atan(x) = pi/2 - atan(1/x) with the
    // approximation's own pi/2.
    EXPECT_EQ(ZK_atan(4.0), kHalfPi - ZK_atan(0.25));
    EXPECT_EQ(ZK_atan(INFINITY), kHalfPi);
}

TEST(ZkMath, Atan2Cases) {
    struct Case {
        double y, x, expected;
    };
    const double a1 = ZK_atan(1.0);
    const Case cases[] = {
        {0.0, -1.0, kPi},          {-0.0, -1.0, kPi},          {1.0, 0.0, kHalfPi},
        {-1.0, 0.0, -kHalfPi},     {0.0, 0.0, 0.0},            {0.0, 2.0, 0.0},
        {1.0, 1.0, a1},            {-1.0, -1.0, a1 + (-kPi)},  {1.0, -1.0, -a1 + kPi},
        {2.0, 1.0, kHalfPi - ZK_atan(0.5)},                    {-2.0, 1.0, -kHalfPi - ZK_atan(-0.5)},
        {0.5, -1.0, ZK_atan(-0.5) + kPi},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZK_atan2(c.y, c.x), c.expected) << "y=" << c.y << " x=" << c.x;
    }
    EXPECT_TRUE(is_pos_zero(ZK_atan2(0.0, 0.0)));
    EXPECT_TRUE(is_pos_zero(ZK_atan2(-0.0, 3.0)));
}

TEST(ZkMath, SinCosEdgeValues) {
    EXPECT_EQ(ZK_cos(0.0), ZK_sin(kHalfPi));
    EXPECT_EQ(ZK_cos(0.0), std::nextafter(1.0, 2.0));  // one unit in the last place above 1
    EXPECT_TRUE(is_pos_zero(ZK_sin(0.0)));
    EXPECT_TRUE(is_neg_zero(ZK_sin(-0.0)));
    // Above pi the cosine shifts by -3 pi / 2 instead of +pi / 2.
    EXPECT_EQ(ZK_cos(4.0), ZK_sin(-4.712388980384685 + 4.0));
    EXPECT_EQ(ZK_cos(3.0), ZK_sin(kHalfPi + 3.0));
    EXPECT_EQ(ZK_sin(-1.25), -ZK_sin(1.25));
    // The approximation's pi is exactly half a turn for it (q = 2.0): +0 at
    // +pi, -0 at -pi; only beyond half a turn does the sign flip.
    EXPECT_TRUE(is_pos_zero(ZK_sin(kPi)));
    EXPECT_TRUE(is_neg_zero(ZK_sin(-kPi)));
}

TEST(ZkMath, SinCosWithin2e14OfLibmUpTo10) {
    double worst_sin = 0, worst_cos = 0;
    for (int i = -1000000; i <= 1000000; ++i) {
        const double x = i * 1e-5;
        worst_sin = std::fmax(worst_sin, std::fabs(ZK_sin(x) - std::sin(x)));
        worst_cos = std::fmax(worst_cos, std::fabs(ZK_cos(x) - std::cos(x)));
    }
    EXPECT_LE(worst_sin, 2e-14);
    EXPECT_LE(worst_cos, 2e-14);
}

TEST(ZkMath, AtanAndAtan2Within1e13OfLibm) {
    double worst = 0;
    for (int i = -1000000; i <= 1000000; ++i) {
        const double x = i * 1e-4;  // -100 .. 100, densest around +-1
        worst = std::fmax(worst, std::fabs(ZK_atan(x) - std::atan(x)));
    }
    EXPECT_LE(worst, 1e-13);

    double worst2 = 0;
    for (int i = -400; i <= 400; ++i) {
        for (int j = -400; j <= 400; ++j) {
            const double y = i * 0.025, x = j * 0.025;
            if (i == 0 && j == 0) continue;
            worst2 = std::fmax(worst2, std::fabs(ZK_atan2(y, x) - std::atan2(y, x)));
        }
    }
    EXPECT_LE(worst2, 1e-13);
}

TEST(ZkMath, BubbleSort) {
    std::vector<uint16_t> v = {3, 1, 2};
    BubbleSort(v.data(), 3);
    EXPECT_EQ(v, (std::vector<uint16_t>{1, 2, 3}));

    std::vector<uint16_t> w = {65535, 0, 7, 7, 300, 1, 65535, 2};
    BubbleSort(w.data(), static_cast<uint32_t>(w.size()));
    EXPECT_EQ(w, (std::vector<uint16_t>{0, 1, 2, 7, 7, 300, 65535, 65535}));

    // Reversed order needs every one of the n - 1 passes.
    std::vector<uint16_t> rev = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    BubbleSort(rev.data(), static_cast<uint32_t>(rev.size()));
    EXPECT_EQ(rev, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    std::vector<uint16_t> one = {9, 4};
    BubbleSort(one.data(), 1);  // a count of 1 sorts nothing
    EXPECT_EQ(one, (std::vector<uint16_t>{9, 4}));
    BubbleSort(one.data(), 0);
    EXPECT_EQ(one, (std::vector<uint16_t>{9, 4}));
    BubbleSort(nullptr, 5);  // must not fault
}

TEST(ZkMath, AbsSub) {
    EXPECT_EQ(zk_abs_sub(3, 65535), 65532);
    EXPECT_EQ(zk_abs_sub(65535, 3), 65532);
    EXPECT_EQ(zk_abs_sub(7, 7), 0);
}

}  // namespace
