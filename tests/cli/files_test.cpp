// files_test.cpp - block files written safely: only onto a regular file or a
// missing name, through a symlink to its target, with the old mode kept, and
// never when reading the sensor's block failed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tool_runner.h"

using namespace clitest;

namespace {

const std::string kOld = "an older block that must survive a failed save";

// The sensor's block as a healthy run saves it.
std::string good_block() {
    TempDir dir;
    const Result r = run_tool({"calib", "save", dir.file("good.bin")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(dir.file("good.bin"));
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

}  // namespace

TEST(CalibSave, WritesExactlyTheSensorsBlockAndLeavesNothingBehind) {
    TempDir dir;
    const std::string cal = dir.file("chip.bin");
    write_file(cal, "old content that must go entirely");
    const Result r = run_tool({"calib", "save", cal});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string block = read_file(cal);
    ASSERT_EQ(block.size(), 96u);
    EXPECT_EQ(static_cast<uint8_t>(block[10]) | static_cast<uint8_t>(block[11]) << 8, 720) << "factory box length";
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"chip.bin"}) << "no temporary file stays behind";
    EXPECT_TRUE(contains(r.out, "calibration block from the sensor written to " + cal)) << r.out;
}

// What stands at the name decides: a device node, a FIFO or a directory is
// never replaced, whoever runs the tool.
TEST(CalibSave, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/null", dir.file("to_null").c_str()), 0);
    for (const std::string &target : {std::string("/dev/null"), std::string("/dev/full"), dir.file("fifo"),
                                     dir.file("folder"), dir.file("to_null")}) {
        const mode_t before = mode_of(target);
        const Result r = run_tool({"--trace", dir.file("t"), "calib", "save", target});
        EXPECT_EQ(r.exit_code, 1) << target;
        EXPECT_EQ(r.err, "rq57: " + target + ": not a regular file\n") << target;
        EXPECT_EQ(mode_of(target), before) << target << " is as it was";
        EXPECT_EQ(read_file(dir.file("t")), "") << "refused before any bus traffic";
    }
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
}

TEST(CalibSave, FollowsASymlinkToItsTargetAndKeepsTheMode) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("store").c_str(), 0755), 0);
    const std::string real = dir.file("store/board.bin");
    write_file(real, kOld);
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink("store/board.bin", dir.file("current.bin").c_str()), 0);
    // A dangling link makes its target.
    ASSERT_EQ(symlink("store/new.bin", dir.file("next.bin").c_str()), 0);

    ASSERT_EQ(run_tool({"calib", "save", dir.file("current.bin")}).exit_code, 0);
    EXPECT_TRUE(S_ISLNK(mode_of(dir.file("current.bin")))) << "the link stays a link";
    EXPECT_EQ(read_file(real), good_block());
    EXPECT_EQ(mode_of(real) & 07777, 0640u) << "the old file's mode";

    ASSERT_EQ(run_tool({"calib", "save", dir.file("next.bin")}).exit_code, 0);
    EXPECT_TRUE(S_ISLNK(mode_of(dir.file("next.bin"))));
    EXPECT_EQ(read_file(dir.file("store/new.bin")).size(), 96u);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"current.bin", "next.bin", "store"}));
}

TEST(CalibSave, IntoAMissingFolderFailsNamingIt) {
    TempDir dir;
    const Result r = run_tool({"calib", "save", dir.file("missing/cal.bin")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "rq57: " + dir.file("missing/cal.bin") + ": No such file or directory\n");
}

// info, calib show and calib save read the sensor's state: when bring-up or
// the block read failed they fail, and FILE keeps what it held.
TEST(SensorState, CommandsThatReadItFailWhenReadingFailed) {
    const struct { const char *name; std::vector<std::string> scene; Env env; } sensors[] = {
        {"virtual drop", {"--sim", "drop_ms=0"}, {}},
        {"virtual OTP busy", {"--sim", "fault=otp_busy"}, {}},
        {"i2c-dev, every transfer failing", {"--bus", "1"},
         [] {
             Env e = emulation("distance=800");
             e["RQ57_SIM_IOCTL_FAIL"] = "all";
             return e;
         }()},
    };
    for (const auto &s : sensors) {
        TempDir dir;
        const std::string cal = dir.file("keep.bin");
        write_file(cal, kOld);
        for (std::vector<std::string> command : {std::vector<std::string>{"calib", "save", cal},
                                                 std::vector<std::string>{"calib", "show"},
                                                 std::vector<std::string>{"info"}}) {
            auto args = s.scene;
            args.insert(args.end(), command.begin(), command.end());
            const Result r = run_tool(args, s.env);
            EXPECT_EQ(r.exit_code, 1) << s.name << " " << command[0];
            EXPECT_FALSE(contains(r.out, "calibration block")) << s.name << "\n" << r.out;
            EXPECT_EQ(lines_of(r.err).size(), 1u) << s.name << "\n" << r.err;
        }
        EXPECT_EQ(read_file(cal), kOld) << s.name;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.bin"}) << s.name;
    }
}

// One failed access at a time, at every access `calib save` makes: the file
// is either the sensor's true block (exit 0) or what it was (exit 1).
TEST(SensorState, NoSingleFailedAccessSavesAWrongBlock) {
    const std::string good = good_block();
    TempDir dir;
    ASSERT_EQ(run_tool({"--trace", dir.file("t"), "calib", "save", dir.file("probe.bin")}).exit_code, 0);
    unsigned accesses = 0;
    for (const auto &line : lines_of(read_file(dir.file("t"))))
        if (!contains(line, " wait ")) ++accesses;
    ASSERT_GT(accesses, 100u);
    unsigned failed = 0;
    for (unsigned at = 0; at < accesses; ++at) {
        const std::string cal = dir.file("cal.bin");
        write_file(cal, kOld);
        const Result r = run_tool({"--sim", "fail_at=" + std::to_string(at), "calib", "save", cal});
        if (r.exit_code == 0) {
            EXPECT_EQ(read_file(cal), good) << "access " << at;
        } else {
            ++failed;
            EXPECT_EQ(r.exit_code, 1) << "access " << at;
            EXPECT_EQ(read_file(cal), kOld) << "access " << at;
        }
    }
    // Only the boot probe may retry a failed read; every other access counts.
    EXPECT_GE(failed, accesses - 10) << failed << " of " << accesses;
}

// Every way a block file is read refuses a FIFO at once, before any bus
// traffic: none waits for a writer that never comes.
TEST(BlockFiles, AFifoIsRefusedAtOnceWhereverABlockIsRead) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct { std::vector<std::string> args; Env env; std::string err; } cases[] = {
        {{"--calib", fifo, "info"}, {}, "rq57: " + fifo + ": not a regular file\n"},
        {{"info"}, {{"RQ57_CALIB", fifo}}, "rq57: RQ57_CALIB: " + fifo + ": not a regular file\n"},
        {{"calib", "show", fifo}, {}, "rq57: " + fifo + ": not a regular file\n"},
        {{"calib", "load", fifo}, {}, "rq57: " + fifo + ": not a regular file\n"},
    };
    for (const auto &c : cases) {
        auto args = c.args;
        args.insert(args.begin(), {"--trace", dir.file("t")});
        const Result r = run_tool(args, c.env);
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir.file("t")), "") << "refused before any bus traffic";
    }
}

// A write-protected block of one's own is replaced only with --force, and stays
// write-protected; the check comes before any bus traffic.
TEST(CalibSave, AWriteProtectedFileNeedsForce) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the tool as an ordinary user";
    constexpr int kUser = 65534;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string cal = dir.file("kept.bin");
    write_file(cal, kOld);
    ASSERT_EQ(chmod(cal.c_str(), 0444), 0);
    ASSERT_EQ(chown(cal.c_str(), kUser, kUser), 0);
    for (const auto &cmd : {std::vector<std::string>{"calib", "save", cal},
                            std::vector<std::string>{"--sim", "distance=150", "calibrate", "drnu", "--save", cal}}) {
        auto args = cmd;
        args.insert(args.begin(), {"--trace", dir.file("t")});
        const Result r = run_tool_as(kUser, args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "rq57: " + cal + ": the file is write-protected; --force replaces it\n");
        EXPECT_EQ(read_file(dir.file("t")), "");
        EXPECT_EQ(read_file(cal), kOld);
    }
    const Result forced = run_tool_as(kUser, {"--force", "calib", "save", cal});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(read_file(cal), good_block());
    EXPECT_EQ(mode_of(cal) & 07777, 0444u);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"kept.bin", "t"}));
}
