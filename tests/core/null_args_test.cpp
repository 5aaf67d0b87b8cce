// Null pointers where an operation reads or stores a value: every such entry
// point refuses at once, with no bus traffic and nothing written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "internal.h"
#include "scripted_bus.h"

using namespace rq57test;

namespace {

// One entry point called with one of its pointers null. `call` returns what
// the operation returned (void operations return `expect` themselves).
struct NullCase {
    // Printed when an expectation fails; the rows share the same EXPECT lines, so this text is
    // what tells them apart.
    const char *what;
    // Lambdas with [&] refer to locals of the test body, so the table must be run inside that
    // test. The long long result holds both the int status codes and the uint16_t values some rows
    // hand back.
    std::function<long long(RQ57_Dev_t *)> call;
    long long expect;
};

}  // namespace

// Each row runs against its own bus and device record, then has three things checked: the returned
// value, an empty bus trace, and a record that is byte for byte what it was before the call.
TEST(NullArguments, RefusedWithoutTraffic) {
    uint16_t h = 0, h2 = 0;
    // Sized for a whole DCS frame, 4 phases of 24 raw bytes and 64 samples, so in each Read_DCS
    // row the null pointer is the one bad argument.
    uint8_t buf[96] = {};
    uint16_t samples[64] = {};
    float xs[4] = {0, 1, 2, 3}, ys[4] = {1, 2, 3, 4}, coef[2] = {};
    const NullCase cases[] = {
        {"RQ57_ReadByte", [](RQ57_Dev_t *d) { return RQ57_ReadByte(d, 0x20, nullptr); }, -1},
        {"RQ57_ReadHalfWord", [](RQ57_Dev_t *d) { return RQ57_ReadHalfWord(d, 0x22, nullptr); }, -1},
        {"RQ57_TOFReadByte", [](RQ57_Dev_t *d) { return RQ57_TOFReadByte(d, 0x87, nullptr); }, -1},
        {"RQ57_OTPReadByte", [](RQ57_Dev_t *d) { return RQ57_OTPReadByte(d, 7, nullptr); }, -1},
        {"RQ57_GetOtpData", [](RQ57_Dev_t *d) { return RQ57_GetOtpData(d, nullptr, 0, 3); }, -1},
        {"RQ57_GetRevisionVersionData", [](RQ57_Dev_t *d) { return RQ57_GetRevisionVersionData(d, nullptr, 5, 6); },
         -1},
        {"RQ57_GetFirmwareVersion", [](RQ57_Dev_t *d) { return RQ57_GetFirmwareVersion(d, nullptr); }, -1},
        {"RQ57_ReadOTPCalibData", [](RQ57_Dev_t *d) { return RQ57_ReadOTPCalibData(d, nullptr); }, -1},
        {"RQ57_GetRangingData", [](RQ57_Dev_t *d) { return RQ57_GetRangingData(d, nullptr); }, -1},
        {"RQ57_GetGrayData", [](RQ57_Dev_t *d) { return RQ57_GetGrayData(d, nullptr); }, -1},
        {"RQ57_GetTemperatureFromRQ57", [](RQ57_Dev_t *d) { return RQ57_GetTemperatureFromRQ57(d, nullptr); }, -1},
        {"RQ57_temperature", [](RQ57_Dev_t *d) { return RQ57_temperature(d, nullptr); }, -1},
        {"AE_algo_func", [](RQ57_Dev_t *d) { return AE_algo_func(d, 3000, 100, 1500, 700, 1000, nullptr); }, -1},
        {"Read_DCS raw", [&](RQ57_Dev_t *d) { return Read_DCS(d, nullptr, samples); }, -1},
        {"Read_DCS samples", [&](RQ57_Dev_t *d) { return Read_DCS(d, buf, nullptr); }, -1},
        {"polyfit x", [&](RQ57_Dev_t *) { return polyfit(nullptr, ys, 4, 1, coef); }, -1},
        {"polyfit y", [&](RQ57_Dev_t *) { return polyfit(xs, nullptr, 4, 1, coef); }, -1},
        {"polyfit coef", [&](RQ57_Dev_t *) { return polyfit(xs, ys, 4, 1, nullptr); }, -1},
        {"RQ57_RenewDRNU", [](RQ57_Dev_t *) { return RQ57_RenewDRNU(nullptr, 16); }, -1},
        {"XTalk_Correction",
         [](RQ57_Dev_t *d) {
             XTalk_Correction(d, nullptr);
             return 0;
         },
         0},
        {"XTalk_Main dist",
         [&](RQ57_Dev_t *d) {
             // Preset so that a write to the amplitude, despite the missing distance, would show
             // up as something other than 1234.
             h2 = 1234;
             XTalk_Main(d, nullptr, &h2);
             return h2;
         },
         1234},
        {"XTalk_Main amp",
         [&](RQ57_Dev_t *d) {
             // The mirror case: the distance must stay at 3000 when there is no amplitude to
             // correct it with.
             h = 3000;
             XTalk_Main(d, &h, nullptr);
             return h;
         },
         3000},
        {"find_max_val values",
         [&](RQ57_Dev_t *) {
             // The count is 16, not 0, so it is the null array that has to stop the call; the old
             // maximum of 77 must survive.
             h = 77;
             find_max_val(nullptr, 16, &h);
             return h;
         },
         77},
        {"find_max_val max",
         [&](RQ57_Dev_t *) {
             // There is no output to inspect here, so the row relies on the call returning and on
             // the checks in the loop.
             find_max_val(samples, 16, nullptr);
             return 0;
         },
         0},
        {"BubbleSort",
         [](RQ57_Dev_t *) {
             BubbleSort(nullptr, 16);
             return 0;
         },
         0},
        {"ZK_eval_poly", [](RQ57_Dev_t *) { return ZK_eval_poly(2.0, nullptr, 3) == 0.0 ? 0 : 1; }, 0},
    };
    for (const auto &c : cases) {
        ScriptedBus bus;
        bus.mailbox = true;
        bus.regs[0x3C] = 0x07;  // every flag up: an operation that went on would finish
        bus.regs[0x3E] = 0x01;
        RQ57_Dev_t dev = make_dev(24);
        // Must be copied before the call, as the comparison below needs the untouched state.
        const RQ57_Dev_t before = dev;
        rq57::module_state.drnu.drnu_steplsb = 99;
        EXPECT_EQ(c.call(&dev), c.expect) << c.what;
        EXPECT_TRUE(bus.trace.empty()) << c.what;
        EXPECT_EQ(std::memcmp(&dev, &before, sizeof dev), 0) << c.what << ": the record changed";
    }
    // An absent table is no table: the fit's slope is 0, as after a failed fit.
    rq57::module_state.drnu.drnu_steplsb = 99;
    // The loop compares only the device record, so this module-level effect needs its own check.
    // Starting from 99, a slope of 0 can only come from this call.
    EXPECT_EQ(RQ57_RenewDRNU(nullptr, 16), -1);
    EXPECT_EQ(rq57::module_state.drnu.drnu_steplsb, 0);
}

TEST(NullArguments, ValidPointersStillWork) {
    // The guard refuses nothing that is there: one call per family.
    ScriptedBus bus;
    bus.mailbox = true;
    // Differs from the initial 0 of b, so reading back 3 proves the byte was really delivered.
    bus.otp[7] = 3;
    RQ57_Dev_t dev = make_dev(24);
    uint8_t b = 0;
    EXPECT_EQ(RQ57_OTPReadByte(&dev, 7, &b), 0);
    EXPECT_EQ(b, 3);
    // The largest value sits in the middle, so returning just the first or last element would
    // fail.
    uint16_t values[3] = {5, 9, 7}, max = 0;
    find_max_val(values, 3, &max);
    EXPECT_EQ(max, 9);
    // The points lie on y = 2x + 1, and coef[1] is the factor of x, hence 2.
    float xs[3] = {0, 1, 2}, ys[3] = {1, 3, 5}, coef[2] = {};
    EXPECT_EQ(polyfit(xs, ys, 3, 1, coef), 0);
    EXPECT_FLOAT_EQ(coef[1], 2.0f);
}

TEST(EvalPoly, NegativeDegreeReadsNothing) {
    // The coefficient before the array holds 7: a read of coef[-1] would
    // give it back.
    struct {
        double before = 7.0;
        double coef[3] = {1.0, 2.0, 3.0};
    } poly;
    for (int degree : {-1, -2, -1000}) EXPECT_EQ(ZK_eval_poly(2.0, poly.coef, degree), 0.0) << degree;
    // Degree 0 is the lowest one evaluated: just coef[0], which is 1.
    EXPECT_EQ(ZK_eval_poly(2.0, poly.coef, 0), 1.0);
    // Coefficients run from the constant term upwards: 1 + 4 + 12 = 17, whereas the reverse order
    // would give 3 + 4 + 4 = 11. These small whole numbers are exact in double, so plain equality
    // works.
    EXPECT_EQ(ZK_eval_poly(2.0, poly.coef, 2), 1.0 + 2.0 * 2.0 + 3.0 * 4.0);
}
