// reading_faults_i2cdev_test.cpp - the single-fault sweep of readings and
// block sends (reading_sweep.h) over the real i2c-dev transport on
// /dev/i2c-1, emulated by the preloaded librq57sim_i2cdev.so. The emulation
// keeps its sensor as the healthy prefix left it and fails one request of
// each run (rq57sim_i2cdev_checkpoint, rq57sim_i2cdev_rewind).
#include <dlfcn.h>

#include <cstdlib>

#include "module_state.h"
#include "reading_sweep.h"
#include "rq57transport/bus.h"
#include "watch.h"

namespace {

constexpr int kBus = 1;

using Checkpoint = int (*)(long);
using Rewind = int (*)(long, long);

class BusWorld {
public:
    // The sensor is made at the first open, with the scene of RQ57_SIM.
    explicit BusWorld(const char *scene) {
        setenv("RQ57_SIM", scene, 1);
        checkpoint_ = reinterpret_cast<Checkpoint>(dlsym(RTLD_DEFAULT, "rq57sim_i2cdev_checkpoint"));
        rewind_ = reinterpret_cast<Rewind>(dlsym(RTLD_DEFAULT, "rq57sim_i2cdev_rewind"));
        rq57::reset_module_state();
        EXPECT_EQ(rq57transport::choose_checked_bus(kBus), 0) << "no emulated /dev/i2c-1";
        rq57host::bind(rq57transport::callbacks());
    }
    bool emulated() const { return checkpoint_ != nullptr && rewind_ != nullptr; }
    RQ57_Dev_t dev{};
    // A run costs about a thousand times what it does in process: a spread
    // of the accesses (after a crosstalk calibration, at its dark target,
    // every reading takes several times as many).
    size_t points(const rq57sweep::RangingCase &c) const { return c.calibration == rq57host::CalibKind::Xtalk ? 12 : 48; }

    void save() {
        ASSERT_EQ(checkpoint_(kBus), 0);
        core_ = rq57::module_state;
        watch_ = rq57host::watch;
        keeper_ = rq57host::keeper;
        saved_dev_ = dev;
    }
    void resume(long fail_at) {
        ASSERT_EQ(rewind_(kBus, fail_at), 0);
        rq57::module_state = core_;
        rq57host::watch = watch_;
        rq57host::keeper = keeper_;
        dev = saved_dev_;
    }

private:
    Checkpoint checkpoint_ = nullptr;
    Rewind rewind_ = nullptr;
    rq57::ModuleState core_{};
    rq57host::Watch watch_{};
    rq57host::Keeper keeper_{};
    RQ57_Dev_t saved_dev_{};
};

class ReadingFaultsOnTheBus : public testing::TestWithParam<rq57sweep::RangingCase> {};

TEST_P(ReadingFaultsOnTheBus, EveryReadingIsRightOrFailedAndRightAgainWithinTwoSamples) {
    BusWorld w(GetParam().scene);
    ASSERT_TRUE(w.emulated()) << "the i2c-dev emulation is not preloaded";
    rq57sweep::sweep_ranging(w, GetParam(), "i2c-dev");
}

INSTANTIATE_TEST_SUITE_P(Transport, ReadingFaultsOnTheBus, testing::ValuesIn(rq57sweep::kRanging),
                         rq57sweep::case_name);

TEST(BlockSendFaultsOnTheBus, AFailedSendLeavesTheBlockInForceOnChipAndRecordAndReadingsAsBefore) {
    BusWorld w("distance=800");
    ASSERT_TRUE(w.emulated()) << "the i2c-dev emulation is not preloaded";
    rq57sweep::sweep_block_send(w, "i2c-dev");
}

}  // namespace
