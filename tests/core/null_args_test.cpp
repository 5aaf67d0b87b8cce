// Null pointers where an operation reads or stores a value: every such entry
// point refuses at once, with no bus traffic and nothing written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_ops.h"
#include "internal.h"
#include "scripted_bus.h"

using namespace rq57test;

// Every operation of the table called with each of its pointer arguments null
// (core_ops.cpp: a row's null_args).
TEST(NullArguments, RefusedWithoutTraffic) {
    for (const rq57ops::CoreOp &op : rq57ops::core_operations())
        for (const rq57ops::NullArg &c : op.null_args) {
            const std::string what = std::string(op.name) + (*c.which ? std::string(" ") + c.which : "");
            ScriptedBus bus;
            bus.mailbox = true;
            bus.regs[0x3C] = 0x07;  // every flag up: an operation that went on would finish
            bus.regs[0x3E] = 0x01;
            RQ57_Dev_t dev = make_dev(24);
            const RQ57_Dev_t before = dev;
            rq57::module_state.drnu.drnu_steplsb = 99;
            EXPECT_EQ(c.call(&dev), c.expect) << what;
            EXPECT_TRUE(bus.trace.empty()) << what;
            EXPECT_EQ(std::memcmp(&dev, &before, sizeof dev), 0) << what << ": the record changed";
        }
    // An absent table is no table: the fit's slope is 0, as after a failed fit.
    rq57::module_state.drnu.drnu_steplsb = 99;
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
