// Several virtual sensors on one bus and on several buses: the scene list, routing
// by address, the address change, faults kept to their sensor, and each sensor's
// readings those it gives alone.
#include <gtest/gtest.h>

#include <vector>

#include "core_state.h"
#include "rq57/rq57.h"
#include "rq57/rq57_regs.h"
#include "rq57sim/sim.h"

using namespace rq57sim;

namespace {

constexpr uint64_t kBootedUs = 10000;

std::vector<Placement> placements(const char *text, const Scene &base = Scene{}) {
    std::vector<Placement> list;
    std::string error;
    EXPECT_TRUE(parse_scene_list(text, base, list, error)) << text << ": " << error;
    return list;
}

// A booted board of the scene list.
struct Booted {
    explicit Booted(const char *text) : board(placements(text)) { board.advance_us(kBootedUs); }
    Board board;
};

int reads_at(Bus &bus, uint8_t addr, uint8_t reg, uint8_t *value) { return bus.read(addr, reg, value); }

}  // namespace

TEST(SimSceneList, PlacesEachSensorWithItsOwnKeys) {
    Scene base;
    base.seed = 9;
    const std::vector<Placement> two = placements(" addr=0x55,distance=800 ; addr=0x56,distance=300;", base);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].bus, kAnyBus);
    EXPECT_EQ(two[0].scene.addr, 0x55);
    EXPECT_EQ(two[0].scene.distance_mm, 800.0);
    EXPECT_EQ(two[1].scene.addr, 0x56);
    EXPECT_EQ(two[1].scene.distance_mm, 300.0);
    EXPECT_EQ(two[1].scene.seed, 9u) << "a key an entry does not name keeps the base's value";

    const std::vector<Placement> buses = placements("bus=1,addr=0x55;fault=gray_never,bus=3");
    ASSERT_EQ(buses.size(), 2u);
    EXPECT_EQ(buses[0].bus, 1);
    EXPECT_EQ(buses[1].bus, 3);
    EXPECT_FALSE(buses[0].scene.gray_never);
    EXPECT_TRUE(buses[1].scene.gray_never);

    // One entry is a scene as parse_scene reads it; no entry is one sensor of the base.
    Scene alone;
    std::string error;
    ASSERT_TRUE(parse_scene("distance=150,fail_read=0x22@2", alone, error));
    const std::vector<Placement> one = placements("distance=150,fail_read=0x22@2");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(format_scene(one[0].scene), format_scene(alone));
    const std::vector<Placement> none = placements(" ", base);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(format_scene(none[0].scene), format_scene(base));
}

TEST(SimSceneList, RefusesBadEntriesNamingTheSensorAndKey) {
    const struct {
        const char *text, *says;
    } cases[] = {
        {"distanse=800", "unknown scene key 'distanse'"},
        {"addr=0x55;addr=0x56,distance=far", "sensor 2: bad value 'far' for scene key 'distance'"},
        {"bus=1,addr=0x55;addr=0x56", "sensor 2: either every sensor names its bus"},
        {"addr=0x55;bus=2", "sensor 2: either every sensor names its bus"},
        {"bus=x", "bad value 'x' for scene key 'bus'"},
        {"bus=-1", "bad value '-1' for scene key 'bus'"},
        {"bus", "bad value '' for scene key 'bus'"},
        {"bus=1,bus=2", "scene key 'bus' given twice"},
    };
    for (const auto &c : cases) {
        std::vector<Placement> list(1);
        std::string error;
        EXPECT_FALSE(parse_scene_list(c.text, Scene{}, list, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    }
    // The single-sensor syntax knows no bus.
    Scene s;
    std::string error;
    EXPECT_FALSE(parse_scene("bus=1", s, error));
}

// Each access reaches the sensor at its address and no other; an address where
// nobody answers is not acknowledged, and no sensor sees the access.
TEST(SimBus, RoutesEachAccessByAddress) {
    Booted b("addr=0x55,freq=12;addr=0x56,freq=36");
    Bus &bus = b.board.bus(1);
    ASSERT_EQ(bus.size(), 2u);
    ASSERT_EQ(bus.write(0x56, RQ57_REG_AMP_TH, 0x3C), 0);
    EXPECT_EQ(bus.sensor(1).direct(RQ57_REG_AMP_TH), 0x3C);
    EXPECT_NE(bus.sensor(0).direct(RQ57_REG_AMP_TH), 0x3C);

    const uint64_t before = bus.sensor(0).reads() + bus.sensor(1).reads();
    uint8_t v = 0xEE;
    for (uint8_t nobody : {0x00, 0x54, 0x57, 0x7F}) {
        EXPECT_EQ(reads_at(bus, nobody, RQ57_REG_BOOT_STATUS, &v), kNoAcknowledge) << int(nobody);
        EXPECT_EQ(bus.write(nobody, RQ57_REG_AMP_TH, 1), kNoAcknowledge) << int(nobody);
        EXPECT_FALSE(bus.acknowledges(nobody));
    }
    EXPECT_EQ(v, 0xEE);
    EXPECT_EQ(bus.sensor(0).reads() + bus.sensor(1).reads(), before);
    EXPECT_EQ(bus.answering(0x56), std::vector<size_t>{1});

    // Each one's own OTP: the frequency code of its scene.
    RQ57_Dev_t low{}, high{};
    low.i2c_addr = 0x55;
    high.i2c_addr = 0x56;
    CoreBinding bind(b.board);
    uint8_t code_low = 0, code_high = 0;
    EXPECT_EQ(RQ57_OTPReadByte(&low, RQ57_OTP_FREQ_CODE, &code_low), 0);
    EXPECT_EQ(RQ57_OTPReadByte(&high, RQ57_OTP_FREQ_CODE, &code_high), 0);
    EXPECT_EQ(code_low, 1);
    EXPECT_EQ(code_high, 4);
}

// RQ57_SetSlaveAddr moves a sensor: it answers at the new address only, until a
// power cycle puts it back at its power-on address. Moved onto another sensor's
// address, both answer and their read bytes collide.
TEST(SimBus, MovedSensorAnswersAtItsNewAddressUntilPowerIsLost) {
    Booted b("addr=0x55;addr=0x57");
    Bus &bus = b.board.bus(1);
    CoreBinding bind(b.board);
    RQ57_Dev_t dev{};
    dev.i2c_addr = 0x55;
    ASSERT_EQ(RQ57_SetSlaveAddr(&dev, 0x56), 0);
    EXPECT_FALSE(bus.acknowledges(0x55));
    EXPECT_EQ(bus.answering(0x56), std::vector<size_t>{0});
    EXPECT_EQ(bus.sensor(0).addr(), 0x56);
    uint8_t v = 0;
    EXPECT_EQ(RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &v), 0);
    EXPECT_EQ(v, 1);
    RQ57_Dev_t old{};
    old.i2c_addr = 0x55;
    EXPECT_EQ(RQ57_ReadByte(&old, RQ57_REG_BOOT_STATUS, &v), kNoAcknowledge);
    // A ranging-core reset keeps the address; losing power does not.
    ASSERT_EQ(RQ57_WriteByte(&dev, RQ57_REG_TOF_RESET, 1), 0);
    EXPECT_EQ(bus.sensor(0).addr(), 0x56);
    b.board.power_cycle();
    EXPECT_EQ(bus.answering(0x55), std::vector<size_t>{0});
    EXPECT_FALSE(bus.acknowledges(0x56));
    EXPECT_EQ(bus.sensor(1).addr(), 0x57);
    EXPECT_EQ(RQ57_ReadByte(&old, RQ57_REG_BOOT_STATUS, &v), 0);
    EXPECT_EQ(v, 0) << "booting again after the power cycle";

    // Two at one address: both take the write, a read gives the AND of their bytes.
    b.board.advance_us(kBootedUs);
    ASSERT_EQ(bus.write(0x55, RQ57_REG_AMP_TH, 0xF0), 0);
    ASSERT_EQ(bus.write(0x57, RQ57_REG_AMP_TH, 0x3C), 0);
    ASSERT_EQ(bus.write(0x57, RQ57_REG_SLAVE_ADDR, 0x55), 0);
    EXPECT_EQ(bus.answering(0x55), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(bus.read(0x55, RQ57_REG_AMP_TH, &v), 0);
    EXPECT_EQ(v, 0x30);
    ASSERT_EQ(bus.write(0x55, RQ57_REG_AMP_TH + 1, 0x12), 0);
    EXPECT_EQ(bus.sensor(0).direct(RQ57_REG_AMP_TH + 1), 0x12);
    EXPECT_EQ(bus.sensor(1).direct(RQ57_REG_AMP_TH + 1), 0x12);
}

// A fault belongs to the sensor whose entry names it: the other answers as healthy.
TEST(SimBus, FaultsStayWithTheSensorThatNamesThem) {
    const char *faults[] = {"fault=never_boot", "fail_read=0x20@*", "fail_at=0:1:2:3", "fail_rate=1",
                            "drop_ms=1", "fault=garbage"};
    for (const char *fault : faults) {
        SCOPED_TRACE(fault);
        const std::string text = std::string("addr=0x55,") + fault + ";addr=0x56";
        Booted b(text.c_str());
        Bus &bus = b.board.bus(1);
        Sensor healthy(Scene{});
        healthy.advance_us(kBootedUs);
        for (uint8_t reg : {RQ57_REG_BOOT_STATUS, RQ57_REG_AMP_TH, RQ57_REG_FW_VERSION0, RQ57_REG_STEPLSB}) {
            uint8_t got = 0xEE, want = 0xEE;
            EXPECT_EQ(bus.read(0x56, reg, &got), 0);
            ASSERT_EQ(healthy.read(0x55, reg, &want), 0);
            EXPECT_EQ(got, want) << int(reg);
        }
        uint8_t boot = 0;
        const int status = bus.read(0x55, RQ57_REG_BOOT_STATUS, &boot);
        EXPECT_TRUE(status != 0 || boot != 1 || bus.sensor(0).direct(RQ57_REG_AMP_TH) != healthy.direct(RQ57_REG_AMP_TH))
            << "the faulty sensor shows its fault";
    }
}

// Two buses on one clock: the same address on each reaches its own sensor, and a
// wait while one bus is selected lets the sensors of every bus run on.
TEST(SimBoard, BusesAreIndependentOnOneClock) {
    Board board(placements("bus=1,addr=0x55,boot_ms=5;bus=3,addr=0x55,boot_ms=8,freq=18"));
    EXPECT_EQ(board.buses(), (std::vector<long>{1, 3}));
    EXPECT_EQ(board.find(2), nullptr);
    CoreBinding bind(board);
    EXPECT_EQ(bind.selected(), 1);
    RQ57_Dev_t dev{};
    dev.i2c_addr = 0x55;
    RQ57_Delay1ms(8);
    uint8_t code = 0;
    EXPECT_EQ(RQ57_OTPReadByte(&dev, RQ57_OTP_FREQ_CODE, &code), 0);
    EXPECT_EQ(code, 3);
    bind.select(3);
    uint8_t booted = 0;
    EXPECT_EQ(RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &booted), 0);
    EXPECT_EQ(booted, 1) << "bus 3's sensor booted during the wait on bus 1";
    EXPECT_EQ(RQ57_OTPReadByte(&dev, RQ57_OTP_FREQ_CODE, &code), 0);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(board.bus(3).now_us(), board.now_us());
    EXPECT_EQ(board.bus(1).sensor(0).now_us(), board.now_us());
    bind.select(2);
    EXPECT_EQ(RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &booted), kNoAcknowledge) << "a bus with no sensor";

    // A sensor added later powers on then, on the board's clock.
    Sensor &late = board.bus(2).add(Scene{});
    EXPECT_EQ(late.now_us(), board.now_us());
    EXPECT_EQ(RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &booted), 0);
    EXPECT_EQ(booted, 0);
    RQ57_Delay1ms(5);
    EXPECT_EQ(RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &booted), 0);
    EXPECT_EQ(booted, 1);
}

namespace {

// Brings a record up and takes `n` single-shot samples with a fixed exposure.
void bring_up(RQ57_Dev_t &dev, uint8_t addr) {
    dev = RQ57_Dev_t{};
    dev.i2c_addr = addr;
    ASSERT_EQ(RQ57_InitDevice(&dev), 0);
    ASSERT_EQ(RQ57_config(&dev), 0);
    ASSERT_EQ(RQ57_Set3dExp(&dev, 400), 0);
}

std::vector<uint32_t> sample(RQ57_Dev_t &dev) {
    RQ57_RangingData_t d{};
    EXPECT_EQ(RQ57_GetRangingData(&dev, &d), 0);
    return {d.dist, d.amp};
}

}  // namespace

// Driven in turn on one bus, each sensor gives the samples it gives alone.
TEST(SimBoard, EachSensorReadsAsItDoesAlone) {
    const char *scenes[] = {"addr=0x55,distance=800,seed=3", "addr=0x56,distance=300,reflectivity=0.2,seed=4",
                            "addr=0x29,distance=1500,seed=5"};
    constexpr int kSamples = 4;
    std::vector<std::vector<std::vector<uint32_t>>> alone;
    for (const char *text : scenes) {
        rq57test::reset_core_state();
        Board board(placements(text));
        board.advance_us(kBootedUs);
        CoreBinding bind(board);
        RQ57_Dev_t dev;
        bring_up(dev, board.bus(1).sensor(0).addr());
        alone.emplace_back();
        for (int i = 0; i < kSamples; ++i) alone.back().push_back(sample(dev));
    }

    rq57test::reset_core_state();
    const std::string list = std::string(scenes[0]) + ";" + scenes[1] + ";" + scenes[2];
    Booted b(list.c_str());
    CoreBinding bind(b.board);
    RQ57_Dev_t devs[3];
    for (size_t s = 0; s < 3; ++s) bring_up(devs[s], b.board.bus(1).sensor(s).addr());
    for (int i = 0; i < kSamples; ++i)
        for (size_t s = 0; s < 3; ++s) EXPECT_EQ(sample(devs[s]), alone[s][i]) << "sensor " << s << " sample " << i;
}

// One trace for a board: every sensor's accesses, the accesses nobody answers,
// and each wait once, in the order they happen.
TEST(SimBoard, TracesTheWholeBoardOnce) {
    Board board(placements("bus=1,addr=0x55;bus=1,addr=0x56;bus=3,addr=0x55"));
    std::vector<std::string> lines;
    auto sink = [](const TraceEntry &e, void *to) {
        static_cast<std::vector<std::string> *>(to)->push_back(format_trace_entry(e));
    };
    board.set_trace_sink(sink, &lines);
    uint8_t v = 0;
    board.advance_us(5000);
    board.bus(1).read(0x56, RQ57_REG_BOOT_STATUS, &v);
    board.bus(1).write(0x29, RQ57_REG_AMP_TH, 7);
    board.bus(3).read(0x55, RQ57_REG_BOOT_STATUS, &v);
    board.bus(2).add(Scene{});  // a bus made later, a sensor added later
    board.bus(2).read(0x55, RQ57_REG_BOOT_STATUS, &v);
    board.set_trace_sink(nullptr, nullptr);
    board.advance_us(10);
    board.bus(1).read(0x55, RQ57_REG_BOOT_STATUS, &v);
    const std::vector<std::string> expected = {
        "         0 wait 5000",
        "      5000 R 56 20 -> 01",
        "      5000 W 29 56 07 FAIL",
        "      5000 R 55 20 -> 01",
        "      5000 R 55 20 -> 00",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(board.bus(1).sensor(0).trace().size(), 2u) << "back on its own trace: the wait and the read";
}
