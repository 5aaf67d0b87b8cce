// host_sensors_test.cpp - several sensors in one process: each gives exactly
// the readings, calibration results, block and bus traffic it gives when a
// process drives it alone, in single-shot and continuous mode, interleaved
// flow by flow or each from its own thread; a fault on one sensor marks no
// other's readings; an address change is checked before and after.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rig.h"
#include "rq57/rq57_regs.h"
#include "rq57host/checks.h"
#include "rq57host/host.h"
#include "rq57host/sensor.h"
#include "rq57transport/link.h"

namespace {

using rq57host::Account;
using rq57host::CalibKind;

// What a sensor's script gave, flow by flow, and its bus traffic.
struct Outcome {
    std::vector<std::string> results;
    std::vector<rq57sim::TraceEntry> trace;
};

std::string sample_text(const rq57host::Sample &s) {
    return std::to_string(static_cast<int>(s.status)) + " " + std::to_string(s.dist) + " " + std::to_string(s.raw) +
           " " + std::to_string(s.amp) + " " + std::to_string(s.exp_us) + " " +
           std::to_string(static_cast<int>(s.account.cause)) + " " + std::to_string(s.account.bus_errno);
}

std::string status_text(int status, const Account &a) {
    return std::to_string(status) + " " + std::to_string(static_cast<int>(a.step)) + " " +
           std::to_string(static_cast<int>(a.cause)) + " " + std::to_string(a.detail);
}

// The sensor's own block, told apart from every other sensor's.
std::vector<uint8_t> own_block(const RQ57_Dev_t &dev, unsigned index) {
    std::vector<uint8_t> block(dev.calib, dev.calib + sizeof dev.calib);
    block[RQ57_CALIB_OFS_XT_AMP_VAL] = static_cast<uint8_t>(3 + index);
    return block;
}

constexpr unsigned kSamples = 6;

// One sensor's script, one flow per step, so that several sensors' scripts
// can be interleaved. `run(dev_flow)` runs a flow on the sensor; `sample()`
// takes one sample.
template <class Run, class SampleFn>
struct Script {
    unsigned index;
    int mode;
    uint8_t addr;
    Run run;
    SampleFn sample;
    Outcome &out;
    unsigned step = 0;

    static constexpr unsigned kSteps = 1 + kSamples + 1 + kSamples + 1 + kSamples + 1 + 1;

    void next() {
        const unsigned k = step++;
        Account a;
        if (k == 0) {
            out.results.push_back(status_text(run([&](RQ57_Dev_t &dev) { return rq57host::bring_up(dev, mode, a, addr); }), a));
        } else if (k <= kSamples || (k > kSamples + 1 && k <= 2 * kSamples + 1) ||
                   (k > 2 * kSamples + 2 && k <= 3 * kSamples + 2)) {
            out.results.push_back(sample_text(sample()));
        } else if (k == kSamples + 1) {
            rq57host::CalibReport report;
            rq57host::CheckedOptions options;
            const int st = run([&](RQ57_Dev_t &dev) {
                return rq57host::calibrate_checked(dev, CalibKind::Drnu, options, report, a);
            });
            out.results.push_back(status_text(st, a) + " " + std::to_string(report.verify.after.mean_mm));
        } else if (k == 2 * kSamples + 2) {
            const int st = run([&](RQ57_Dev_t &dev) {
                const std::vector<uint8_t> block = own_block(dev, index);
                return rq57host::set_block(dev, block.data(), block.size(), a);
            });
            out.results.push_back(status_text(st, a));
        } else if (k == 3 * kSamples + 3) {
            rq57host::Temperature t;
            const int st = run([&](RQ57_Dev_t &dev) { return rq57host::read_temperature(dev, t, a); });
            out.results.push_back(status_text(st, a) + " " + std::to_string(t.tenths));
        } else {
            const int st = run([&](RQ57_Dev_t &dev) { return rq57host::stop_measurement(dev, a); });
            const std::string block = run([&](RQ57_Dev_t &dev) { return std::string(dev.calib, dev.calib + 96); });
            out.results.push_back(status_text(st, a) + " " + block);
        }
    }
};

template <class Run, class SampleFn>
Script<Run, SampleFn> script(unsigned index, int mode, uint8_t addr, Run run, SampleFn sample, Outcome &out) {
    return Script<Run, SampleFn>{index, mode, addr, run, sample, out};
}

// Where the sensors are: each a virtual sensor on a link of its own, or all
// on one virtual board (one clock), on bus 1 or in turn on buses 1 and 3.
enum class Layout { OwnLinks, OneBus, TwoBuses };

struct Place {
    long bus;
    uint8_t addr;
};

Place place_of(Layout layout, unsigned index) {
    if (layout == Layout::OwnLinks) return {1, 0x55};
    return {layout == Layout::TwoBuses && index % 2 == 1 ? 3 : 1, static_cast<uint8_t>(0x50 + index)};
}

// Sensors 1 and 2 fail now and then. On a board's one clock, how long the
// others take decides whether a continuous frame ends before a put-back
// stops it: there the faults are single-shot only.
bool has_fault(Layout layout, int mode, unsigned index) {
    return (index == 1 || index == 2) && (layout == Layout::OwnLinks || mode == 0);
}

// Every sensor looks at the DRNU box (150 mm) in its own scene; sensor 1's
// distance reads fail now and then, sensor 2's sensor never delivers a sample
// after a while (on a board: three samples in a row fail).
std::string scene_of(Layout layout, int mode, unsigned index) {
    std::string scene = "distance=" + std::to_string(148 + index) + ",seed=" + std::to_string(11 + index) +
                        ",reflectivity=0." + std::to_string(3 + index % 6) + ",xtalk=" + std::to_string(5 * index);
    if (!has_fault(layout, mode, index)) return scene;
    if (index == 1) return scene + ",fail_read=0x22@3";
    return scene + (layout == Layout::OwnLinks ? ",fail_read=0x3c@1500+" : ",fail_read=0x22@9:0x22@10:0x22@11");
}

std::string board_list(Layout layout, int mode, unsigned from, unsigned to) {
    std::string list;
    for (unsigned i = from; i < to; ++i) {
        const Place p = place_of(layout, i);
        list += "bus=" + std::to_string(p.bus) + ",addr=" + std::to_string(p.addr) + "," + scene_of(layout, mode, i) + ";";
    }
    return list;
}

std::shared_ptr<rq57transport::SimBoard> board_of(const std::string &list) {
    std::vector<rq57sim::Placement> sensors;
    std::string error;
    EXPECT_TRUE(rq57sim::parse_scene_list(list, rq57sim::Scene{}, sensors, error)) << error;
    auto board = std::make_shared<rq57transport::SimBoard>(sensors);
    board->board.advance_us(rq57test::kBootedUs);
    return board;
}

// The sensor driven as the process's one sensor, through the free functions,
// on a sensor or a board of its own.
Outcome alone(Layout layout, int mode, unsigned index) {
    const Place p = place_of(layout, index);
    Outcome out;
    const auto run = [&](RQ57_Dev_t &dev) {
        auto s = script(
            index, mode, p.addr, [&](auto flow) { return flow(dev); }, [&] { return rq57host::take_sample(dev); },
            out);
        while (s.step < s.kSteps) s.next();
    };
    if (layout == Layout::OwnLinks) {
        rq57test::Rig rig{scene_of(layout, mode, index), {.bring_up = false, .booted_us = rq57test::kBootedUs}};
        run(rig.dev);
        out.trace = rig.sensor.trace();
    } else {
        rq57test::reset_core_state();
        auto board = board_of(board_list(layout, mode, index, index + 1));
        auto link = rq57transport::Link::open_board(board, p.bus);
        RQ57_Dev_t dev{};
        run(dev);
    }
    return out;
}

// One of several sensors, on its link.
struct Member {
    Member(std::unique_ptr<rq57transport::Link> l, uint8_t addr)
        : link(std::move(l)), sensor(link->port(), link->name().c_str(), addr) {}
    // Sensor `index` on a virtual sensor of its own (its scene is the same in both modes).
    explicit Member(unsigned index)
        : Member(rq57transport::Link::open_sim(rq57test::rig_scene(scene_of(Layout::OwnLinks, 0, index)),
                                               {.bind_core = false}),
                 0x55) {
        link->sensor()->advance_us(rq57test::kBootedUs);
    }
    std::unique_ptr<rq57transport::Link> link;
    rq57host::Sensor sensor;
};

// The sensors of a case, each on its link.
std::vector<std::unique_ptr<Member>> members_of(Layout layout, int mode, unsigned n) {
    std::vector<std::unique_ptr<Member>> members;
    if (layout == Layout::OwnLinks) {
        for (unsigned i = 0; i < n; ++i) members.push_back(std::make_unique<Member>(i));
        return members;
    }
    auto board = board_of(board_list(layout, mode, 0, n));
    for (unsigned i = 0; i < n; ++i) {
        const Place p = place_of(layout, i);
        members.push_back(
            std::make_unique<Member>(rq57transport::Link::open_board(board, p.bus, {.bind_core = false}), p.addr));
    }
    return members;
}

auto member_script(Member &m, unsigned index, int mode, Outcome &out) {
    return script(
        index, mode, m.sensor.addr(), [&m](auto flow) { return m.sensor.with(flow); },
        [&m] { return m.sensor.sample(); }, out);
}

void expect_alike(const Outcome &together, const Outcome &by_itself, unsigned index) {
    EXPECT_EQ(together.results, by_itself.results) << "sensor " << index;
    ASSERT_EQ(together.trace.size(), by_itself.trace.size()) << "sensor " << index;
    for (size_t i = 0; i < together.trace.size(); ++i) {
        const rq57sim::TraceEntry &a = together.trace[i], &b = by_itself.trace[i];
        ASSERT_TRUE(a.t_us == b.t_us && a.kind == b.kind && a.addr == b.addr && a.reg == b.reg && a.value == b.value &&
                    a.status == b.status && a.wait_us == b.wait_us)
            << "sensor " << index << " trace entry " << i << ": " << rq57sim::format_trace_entry(a) << " against "
            << rq57sim::format_trace_entry(b);
    }
}

struct Case {
    unsigned sensors;
    int mode;
    bool threads;
    Layout layout = Layout::OwnLinks;
};

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    const char *layouts[] = {"", "OneBus", "TwoBuses"};
    return std::to_string(info.param.sensors) + (info.param.mode == 1 ? "Continuous" : "SingleShot") +
           (info.param.threads ? "Threads" : "Interleaved") + layouts[static_cast<int>(info.param.layout)];
}

class SeveralSensors : public ::testing::TestWithParam<Case> {};

TEST_P(SeveralSensors, EachGivesWhatItGivesAlone) {
    const Case c = GetParam();
#ifdef RQ57_UNDER_EMULATION
    if (c.threads) GTEST_SKIP() << "the user-mode emulator here stops at the first thread a program starts";
#endif
    std::vector<std::unique_ptr<Member>> members = members_of(c.layout, c.mode, c.sensors);
    std::vector<Outcome> together(c.sensors);
    if (c.threads) {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < c.sensors; ++i)
            threads.emplace_back([&, i] {
                auto s = member_script(*members[i], i, c.mode, together[i]);
                while (s.step < s.kSteps) s.next();
            });
        for (std::thread &t : threads) t.join();
    } else {
        std::vector<decltype(member_script(*members[0], 0, 0, together[0]))> scripts;
        for (unsigned i = 0; i < c.sensors; ++i) scripts.push_back(member_script(*members[i], i, c.mode, together[i]));
        for (unsigned k = 0; k < scripts[0].kSteps; ++k)
            for (auto &s : scripts) s.next();
    }
    // On a board's one clock each sensor's traffic is its own but for how
    // often it polls: its readings are compared.
    for (unsigned i = 0; i < c.sensors; ++i) {
        if (c.layout == Layout::OwnLinks) together[i].trace = members[i]->link->sensor()->trace();
        expect_alike(together[i], alone(c.layout, c.mode, i), i);
    }
    // The faults happened, and stayed with their sensors.
    const auto failed = [&](unsigned i) {
        for (const std::string &r : together[i].results)
            if (r.rfind("4 ", 0) == 0) return true;  // SampleStatus::Failed
        return false;
    };
    for (unsigned i = 0; i < c.sensors; ++i)
        EXPECT_EQ(failed(i), has_fault(c.layout, c.mode, i)) << "sensor " << i << ": "
                                                             << ::testing::PrintToString(together[i].results);
}

INSTANTIATE_TEST_SUITE_P(Host, SeveralSensors,
                         ::testing::Values(Case{2, 0, false}, Case{4, 1, false}, Case{8, 0, false}, Case{8, 1, false},
                                           Case{4, 0, true}, Case{8, 1, true},
                                           Case{2, 1, false, Layout::OneBus}, Case{4, 0, false, Layout::OneBus},
                                           Case{8, 1, true, Layout::OneBus}, Case{4, 1, false, Layout::TwoBuses},
                                           Case{8, 0, true, Layout::TwoBuses}),
                         case_name);

// Other sensors' links open and close while a sensor is in force (another
// thread's): the sensor's accesses still reach its own sensor.
TEST(HostSensor, LinksThatComeAndGoLeaveTheSensorInForceAlone) {
    Member m(0);
    Account a;
    ASSERT_EQ(m.sensor.bring_up(0, a), 0);
    const auto boot_flag = [](RQ57_Dev_t &dev) {
        uint8_t booted = 0;
        return RQ57_ReadByte(&dev, RQ57_REG_BOOT_STATUS, &booted) == 0 ? booted : -1;
    };
    const rq57sim::Scene silent = rq57test::rig_scene("fault=never_boot");
    const int seen = m.sensor.with([&](RQ57_Dev_t &dev) {
        int flags = 0;
        {
            auto other = rq57transport::Link::open_sim(silent, {.bind_core = false});
            flags += boot_flag(dev);
        }
        auto board = std::make_shared<rq57transport::SimBoard>(std::vector<rq57sim::Placement>{{1, silent}});
        {
            auto on_board = rq57transport::Link::open_board(board, 1, {.bind_core = false});
            flags += boot_flag(dev);
        }
        return flags + boot_flag(dev);
    });
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(m.sensor.sample().has_distance());
}

// A port whose probes answer as the case says at some addresses (another
// device there, a bus that cannot tell), and as the link does elsewhere.
struct ProbedPort {
    rq57host::Port inner;
    std::map<uint8_t, int> forced;

    static int probe(void *self, uint8_t addr) {
        auto &p = *static_cast<ProbedPort *>(self);
        const auto it = p.forced.find(addr);
        return it != p.forced.end() ? it->second : p.inner.probe(p.inner.context, addr);
    }
    static int write(void *self, uint8_t a, uint8_t r, uint8_t v) {
        auto &p = *static_cast<ProbedPort *>(self);
        return p.inner.write_byte(p.inner.context, a, r, v);
    }
    static int read(void *self, uint8_t a, uint8_t r, uint8_t *v) {
        auto &p = *static_cast<ProbedPort *>(self);
        return p.inner.read_byte(p.inner.context, a, r, v);
    }
    static void wait(void *self, uint64_t us) {
        auto &p = *static_cast<ProbedPort *>(self);
        p.inner.wait_us(p.inner.context, us);
    }
    rq57host::Port port() { return rq57host::Port{write, read, wait, probe, this}; }
};

struct AddressCase {
    const char *name;
    std::string scene;
    uint8_t to;
    bool force;
    std::map<uint8_t, int> forced;  // probe answers, after the move too
    const char *words;              // "" when the move goes through
    uint8_t answers_at;             // where the sensor is afterwards
};

TEST(HostAddress, AMoveIsCheckedBeforeAndAfter) {
    const AddressCase cases[] = {
        {"moved", "", 0x56, false, {}, "", 0x56},
        {"moved to a reserved address when forced", "", 0x03, true, {}, "", 0x03},
        {"reserved", "", 0x03, false, {}, "arguments: an argument the sensor cannot work with", 0x55},
        {"eight bits", "", 0x80, true, {}, "arguments: an argument the sensor cannot work with", 0x55},
        {"taken", "", 0x56, false, {{0x56, 1}}, "address change: another device answers at 0x56 on the virtual RQ57",
         0x55},
        {"unclear", "", 0x56, false, {{0x56, -EIO}}, "address change: a bus transfer failed: Input/output error",
         0x55},
        {"lost write", "fail_write=0x02", 0x56, false, {}, "address change: a bus transfer failed: Input/output error",
         0x55},
        {"old address still answers", "", 0x56, false, {{0x55, 1}},
         "address change: after the move devices answer at both 0x55 and 0x56 on the virtual RQ57", 0x56},
    };
    for (const AddressCase &c : cases) {
        auto link = rq57transport::Link::open_sim(rq57test::rig_scene("distance=600," + c.scene), {.bind_core = false});
        link->sensor()->advance_us(rq57test::kBootedUs);
        ProbedPort probed{link->port(), {}};
        rq57host::Sensor sensor(probed.port(), link->name().c_str());
        Account a;
        ASSERT_EQ(sensor.bring_up(0, a), 0) << c.name;
        probed.forced = c.forced;
        const uint64_t writes = link->sensor()->writes();
        const int st = sensor.change_address(c.to, a, c.force);
        EXPECT_EQ(st == 0, *c.words == '\0') << c.name;
        EXPECT_EQ(sensor.explain(a), st == 0 ? "none: no failure" : c.words) << c.name;
        EXPECT_EQ(link->sensor()->addr(), c.answers_at) << c.name;
        if (std::string(c.words).rfind("arguments", 0) == 0 || c.forced.count(c.to) != 0) {
            EXPECT_EQ(link->sensor()->writes(), writes) << c.name << ": refused before any bus traffic";
        }
        if (st != 0) continue;
        EXPECT_EQ(sensor.addr(), c.to) << c.name;
        EXPECT_FALSE(link->sensor()->acknowledges(0x55)) << c.name;
        // The sensor goes on ranging at its new address, and comes up there again.
        EXPECT_TRUE(sensor.sample().has_distance()) << c.name;
        ASSERT_EQ(sensor.bring_up(1, a), 0) << c.name;
        EXPECT_TRUE(sensor.sample().has_distance()) << c.name;
    }
}

}  // namespace
