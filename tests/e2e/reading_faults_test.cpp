// reading_faults_test.cpp - the single-fault sweep of readings and block
// sends (reading_sweep.h) on the virtual sensor in process. The healthy
// prefix runs once; every run resumes it: the sensor, the core's and the
// host's process-wide state and the record as they were.
#include "fault_harness.h"
#include "module_state.h"
#include "reading_sweep.h"
#include "watch.h"

namespace rq57fault {
namespace {

class VirtualWorld {
public:
    explicit VirtualWorld(const std::string &scene)
        : live_(scene_of(scene)), bus_(live_), saved_sensor_(scene_of(scene)) {
        reset_core_state();
        live_.set_tracing(false);
        live_.advance_us(kBootedUs);
    }
    RQ57_Dev_t dev{};
    // Every access; after a crosstalk calibration, at its dark target (four
    // times the accesses), an even spread as many.
    size_t points(const rq57sweep::RangingCase &) const { return 3000; }

    void save() {
        saved_sensor_.assume_state(live_);
        saved_core_ = rq57::module_state;
        saved_watch_ = rq57host::watch;
        saved_keeper_ = rq57host::keeper;
        saved_dev_ = dev;
    }
    void resume(long fail_at) {
        live_.assume_state(saved_sensor_);
        rq57::module_state = saved_core_;
        rq57host::watch = saved_watch_;
        rq57host::keeper = saved_keeper_;
        dev = saved_dev_;
        // A run ends within the bounded waits of a fault or two and a put-back.
        bus_.arm(fail_at < 0 ? Inject::None : Inject::Loud, static_cast<uint64_t>(fail_at < 0 ? 0 : fail_at),
                 60'000'000, 1'000'000, "a reading sweep run");
    }

private:
    rq57sim::Sensor live_;
    FaultBus bus_;
    rq57sim::Sensor saved_sensor_;
    rq57::ModuleState saved_core_{};
    rq57host::Watch saved_watch_{};
    rq57host::Keeper saved_keeper_{};
    RQ57_Dev_t saved_dev_{};
};

class ReadingFaults : public testing::TestWithParam<rq57sweep::RangingCase> {};

TEST_P(ReadingFaults, EveryReadingIsRightOrFailedAndRightAgainWithinTwoSamples) {
    VirtualWorld w(GetParam().scene);
    rq57sweep::sweep_ranging(w, GetParam(), "virtual sensor");
}

INSTANTIATE_TEST_SUITE_P(Host, ReadingFaults, testing::ValuesIn(rq57sweep::kRanging), rq57sweep::case_name);

TEST(BlockSendFaults, AFailedSendLeavesTheBlockInForceOnChipAndRecordAndReadingsAsBefore) {
    VirtualWorld w("distance=800");
    rq57sweep::sweep_block_send(w, "virtual sensor");
}

}  // namespace
}  // namespace rq57fault
