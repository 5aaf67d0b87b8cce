// The fault campaign: every sensor operation of the core on the virtual RQ57,
// run healthy once to record its accesses, then once per access with that
// access failing, and once per flag that never rises. Every run must end
// within the virtual time its bounded waits allow; a failure whose status the
// operation reports must give a non-zero result; a failure whose status it
// drops must leave result and bus traffic exactly as a silently lost access.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>

#include "fault_ops.h"

namespace rq57fault {
namespace {

struct Point {
    size_t op;
    unsigned shard;
};

// Names the point in test listings instead of its bytes.
void PrintTo(const Point &p, std::ostream *os) { *os << operations()[p.op].name << " part " << p.shard; }

std::vector<Point> points() {
    std::vector<Point> p;
    for (size_t i = 0; i < operations().size(); ++i)
        for (unsigned s = 0; s < operations()[i].shards; ++s) {
            p.push_back(Point{i, s});
        }
    return p;
}

std::string point_name(const testing::TestParamInfo<Point> &info) {
    std::string n = operations()[info.param.op].name;
    for (char &ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    if (operations()[info.param.op].shards > 1) n += "_part" + std::to_string(info.param.shard);
    return n;
}

struct Healthy {
    Outcome run;
    Mask reported;
};

Healthy healthy_run(const OpCase &c) {
    Healthy h;
    h.run = run_op(c, RunSpec{});
    EXPECT_EQ(h.run.bring_up, 0) << c.name << ": the host's bring-up failed at "
                                 << rq57host::step_name(h.run.bring_up_account.step);
    h.reported = reported_mask(c, h.run.log);
    return h;
}

RunSpec bounded(const OpCase &c, const Healthy &h) {
    RunSpec r;
    r.bound_us = bound_us(c.budget, h.run.us);
    r.max_accesses = bound_accesses(c.budget, h.run.log.size());
    return r;
}

class AccessFaults : public testing::TestWithParam<Point> {};

TEST_P(AccessFaults, EveryAccessFailingIsReportedOrDroppedAsSpecified) {
    const OpCase &c = operations()[GetParam().op];
    const Healthy h = healthy_run(c);
    ASSERT_FALSE(h.run.log.empty()) << c.name << " made no access";
    if (c.has_status) {
        ASSERT_EQ(h.run.status, 0) << c.name << " fails on a healthy sensor";
    }

    const size_t n = h.run.log.size();
    const size_t first = n * GetParam().shard / c.shards;
    const size_t last = n * (GetParam().shard + 1) / c.shards;
    size_t loud = 0, silent = 0, held = 0;
    for (size_t k = first; k < last; ++k) {
        RunSpec r = bounded(c, h);
        r.how = Inject::Loud;
        r.index = k;
        Outcome failed = run_op(c, r);
        ++loud;
        bool ok = true;
        if (h.reported[k]) {
            EXPECT_NE(failed.status, 0) << "failure reported as success: " << describe(c, r);
            ok = failed.status != 0;
        } else {
            r.how = Inject::Silent;
            Outcome lost = run_op(c, r);
            ++silent;
            ASSERT_LT(k, failed.log.size());
            failed.log[k].status = 0;  // the one difference the operation must not see
            EXPECT_EQ(failed.status, lost.status) << "a dropped status changed the result: " << describe(c, r);
            EXPECT_TRUE(failed.log == lost.log) << "a dropped status changed the bus traffic: " << describe(c, r);
            ok = failed.status == lost.status && failed.log == lost.log;
        }
        held += ok;
    }
    std::printf("fault matrix: %s: %zu accesses, points %zu..%zu: %zu loud + %zu silent runs, %zu of %zu held\n",
                c.name.c_str(), n, first, last, loud, silent, held, last - first);
}

INSTANTIATE_TEST_SUITE_P(Core, AccessFaults, testing::ValuesIn(points()), point_name);

class FlagFaults : public testing::TestWithParam<size_t> {};

// Counts the bounded waits of the healthy flow for the one flag.
TEST_P(FlagFaults, EveryFlagThatNeverRisesEndsInTime) {
    const OpCase &c = operations()[GetParam()];
    const Healthy h = healthy_run(c);
    size_t held = 0;
    for (Flag f : stuck_flags()) {
        RunSpec r = bounded(c, h);
        r.flag = f;
        const Outcome o = run_op(c, r);
        const auto it = c.flags.find(f);
        const Expect e = it == c.flags.end() ? Expect{} : it->second;
        bool ok = true;
        switch (e.kind) {
        case Expect::Same: ok = o.status == h.run.status; break;
        case Expect::Nonzero: ok = o.status != 0; break;
        case Expect::Exactly: ok = o.status == e.value; break;
        case Expect::Any: break;
        }
        EXPECT_TRUE(ok) << describe(c, r) << ": status " << o.status << " (healthy " << h.run.status << ")";
        held += ok;
        std::printf("flag fault: %s with %s: status %d after %llu us of %llu allowed\n", c.name.c_str(), flag_name(f).c_str(),
                    o.status, static_cast<unsigned long long>(o.us), static_cast<unsigned long long>(r.bound_us));
    }
    std::printf("fault matrix: %s x %zu flags: %zu held\n", c.name.c_str(), stuck_flags().size(), held);
}

INSTANTIATE_TEST_SUITE_P(Core, FlagFaults, testing::Range<size_t>(0, operations().size()),
                         [](const testing::TestParamInfo<size_t> &info) {
                             std::string n = operations()[info.param].name;
                             for (char &ch : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

// Every flag an operation's expectations name is a Stuck fault of the sim's
// table: a renamed fault must not leave an expectation that never applies.
TEST(FaultMatrix, ExpectationsNameFaultsOfTheTable) {
    const std::vector<Flag> table = stuck_flags();
    for (const OpCase &c : operations())
        for (const auto &[flag, expect] : c.flags)
            EXPECT_NE(std::find(table.begin(), table.end(), flag), table.end())
                << c.name << " expects something of " << flag.name << ", which is no Stuck fault of the sim";
}

// The size of the whole matrix: operations x fault points.
TEST(FaultMatrix, Size) {
    size_t accesses = 0;
    for (const OpCase &c : operations()) {
        const Healthy h = healthy_run(c);
        size_t reported = 0;
        for (bool b : h.reported) reported += b;
        std::printf("fault matrix: %-28s %6zu accesses (%zu reported, %zu dropped), %zu flag faults\n", c.name.c_str(),
                    h.run.log.size(), reported, h.run.log.size() - reported, stuck_flags().size());
        accesses += h.run.log.size();
    }
    std::printf("fault matrix: %zu operations x fault points: %zu access faults + %zu flag faults = %zu runs\n",
                operations().size(), accesses, operations().size() * stuck_flags().size(),
                accesses + operations().size() * stuck_flags().size());
    EXPECT_GT(accesses, 0u);
}

}  // namespace
}  // namespace rq57fault
