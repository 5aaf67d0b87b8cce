// host_board_test.cpp - host sensors on the buses of one virtual board: each
// gives the readings it gives on a board of its own, and an address change
// meets the other sensors that really answer on the bus.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rq57host/sensor.h"
#include "rq57transport/link.h"

namespace {

std::shared_ptr<rq57transport::SimBoard> board_of(const std::string &list) {
    std::vector<rq57sim::Placement> sensors;
    std::string error;
    EXPECT_TRUE(rq57sim::parse_scene_list(list, rq57sim::Scene{}, sensors, error)) << error;
    auto board = std::make_shared<rq57transport::SimBoard>(sensors);
    board->board.advance_us(10000);
    return board;
}

std::string sample_text(const rq57host::Sample &s) {
    return std::to_string(static_cast<int>(s.status)) + " " + std::to_string(s.dist) + " " + std::to_string(s.raw) +
           " " + std::to_string(s.amp) + " " + std::to_string(s.exp_us);
}

struct Placed {
    long bus;
    uint8_t addr;
    const char *scene;
};

// Every sensor brought up in `mode`, then `n` samples of each in turn.
std::vector<std::vector<std::string>> readings(const std::vector<Placed> &placed, int mode, unsigned n) {
    std::string list;
    for (const Placed &p : placed)
        list += "bus=" + std::to_string(p.bus) + ",addr=" + std::to_string(p.addr) + "," + p.scene + ";";
    const auto board = board_of(list);
    std::vector<std::unique_ptr<rq57transport::Link>> links;
    std::vector<std::unique_ptr<rq57host::Sensor>> sensors;
    std::vector<std::vector<std::string>> out(placed.size());
    for (const Placed &p : placed) {
        links.push_back(rq57transport::Link::open_board(board, p.bus, {.bind_core = false}));
        sensors.push_back(std::make_unique<rq57host::Sensor>(links.back()->port(), links.back()->name().c_str(), p.addr));
    }
    for (size_t i = 0; i < sensors.size(); ++i) {
        rq57host::Account a;
        out[i].push_back(std::to_string(sensors[i]->bring_up(mode, a)));
    }
    for (unsigned k = 0; k < n; ++k)
        for (size_t i = 0; i < sensors.size(); ++i) out[i].push_back(sample_text(sensors[i]->sample()));
    return out;
}

// A failed sample in continuous mode is left out: the host stops that run in
// its next flow, and whether a frame completes before the stop depends on how
// long the other sensors took in between, as it would on a real bus.
TEST(HostBoard, EachSensorReadsAsItDoesOnItsOwn) {
    for (int mode : {0, 1}) {
        const std::vector<Placed> placed = {
            {1, 0x55, "distance=800,seed=3"},
            {1, 0x56, mode == 0 ? "distance=300,reflectivity=0.2,seed=4,fail_read=0x22@3" : "distance=300,seed=4"},
            {1, 0x29, "distance=1500,seed=5,xtalk=20"},
            {3, 0x55, "distance=600,seed=6,freq=36"},
        };
        const auto together = readings(placed, mode, 5);
        for (size_t i = 0; i < placed.size(); ++i)
            EXPECT_EQ(together[i], readings({placed[i]}, mode, 5)[0]) << "mode " << mode << " sensor " << i;
        if (mode == 0) {
            EXPECT_EQ(together[1][3].rfind("4 ", 0), 0u) << "the fault happened to its sensor";
        }
    }
}

TEST(HostBoard, AMoveMeetsTheOtherSensorsOnTheBus) {
    const auto board = board_of("addr=0x55;addr=0x56");
    auto link = rq57transport::Link::open_board(board, 1, {.bind_core = false});
    rq57host::Sensor first(link->port(), link->name().c_str(), 0x55);
    rq57host::Account a;
    ASSERT_EQ(first.bring_up(0, a), 0);
    EXPECT_NE(first.change_address(0x56, a), 0);
    EXPECT_EQ(first.explain(a), "address change: another device answers at 0x56 on virtual bus 1");
    ASSERT_EQ(first.change_address(0x57, a), 0) << first.explain(a);
    const rq57sim::Bus &bus = board->board.bus(1);
    EXPECT_EQ(bus.answering(0x57), std::vector<size_t>{0});
    EXPECT_EQ(bus.answering(0x56), std::vector<size_t>{1});
    EXPECT_FALSE(bus.acknowledges(0x55));
    EXPECT_TRUE(first.sample().has_distance());
}

}  // namespace
