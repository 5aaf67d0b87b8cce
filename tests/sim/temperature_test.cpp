// Temperature: the word of direct 0x47 and the codes behind TOF 0x68..0x6D, read back
// through the core's conversion.
#include <gtest/gtest.h>

#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57sim/sim.h"

using namespace rq57sim;

// Sets a scene temperature, reads it back through the core, and checks both the value in tenths of
// a degree and the raw word, which must follow the drift as virtual time passes.
TEST(SimTemperature, CodesRoundTripThroughTheHostConversion) {
    for (double c : {-40.0, -5.3, 0.0, 24.94, 24.96, 40.0, 47.8, 85.0, 125.0}) {
        Scene scene;
        scene.temperature_c = c;
        Sensor s(scene);
        s.advance_us(5000);
        CoreBinding bind(s);
        RQ57_Dev_t dev{};
        dev.i2c_addr = 0x55;
        uint16_t tenths = 0;
        ASSERT_EQ(RQ57_temperature(&dev, &tenths), 0) << c;
        // Tenths are unsigned, so temperatures below zero come back as 0.
        const double expect = c < 0 ? 0.0 : c * 10.0;
        EXPECT_NEAR(tenths, expect, 0.6) << c;
    }
}

TEST(SimTemperature, WordCountsEighthsOfADegreeAndDrifts) {
    Scene scene;
    scene.temperature_c = 40.0;
    scene.drift_c_s = 0.5;
    Sensor s(scene);
    s.advance_us(5000);
    CoreBinding bind(s);
    RQ57_Dev_t dev{};
    dev.i2c_addr = 0x55;
    uint16_t w0 = 0, w1 = 0;
    ASSERT_EQ(RQ57_GetTemperatureFromRQ57(&dev, &w0), 0);
    s.advance_us(4'000'000);  // +2 degC
    ASSERT_EQ(RQ57_GetTemperatureFromRQ57(&dev, &w1), 0);
    // The word is offset by 50 degrees: 90 * 8 = 720. Four seconds at 0.5 add 2 degrees, or 16
    // counts.
    EXPECT_EQ(w0, (40 + 50) * 8);
    EXPECT_EQ(w1 - w0, 16);
    EXPECT_EQ(s.truth().temperature_word, w1);
}
