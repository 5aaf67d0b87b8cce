// block_file_test.cpp - block files: read whole or refused, replaced only where
// the user could have written in place, keeping owner, group and mode, and
// leaving no temporary file behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "rq57host/block_file.h"

using rq57host::BlockFileWriter;
using rq57host::FileProblem;
using rq57host::FileResult;

namespace {

// Doubles as the group id; kOther + 1 serves further down as a group that differs from it.
constexpr uid_t kOther = 65534;  // an ordinary user who owns nothing here

// A scratch folder that lives as long as one test's scope. Forked children hold a copy of the
// object, but they leave through _exit or by a signal, so its destructor does not run there and
// delete the folder under the parent.
class Dir {
public:
    Dir() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/rq57-blockfile-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~Dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }
    // Hidden names are listed too, since just "." and ".." are dropped. Sorting makes the list
    // comparable with a literal vector, because readdir promises no order; a leftover temporary
    // file then shows up as an extra entry.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR *d = ::opendir(path_.c_str());
        // readdir64: a 32-bit target's readdir gives up on large directory offsets.
        while (const dirent64 *e = ::readdir64(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

void write_bytes(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before chmod runs. Setting the mode afterwards makes it exact whatever the umask is, and
    // lets a 0444 file be filled first.
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, which differs from every content the
// tests expect.
std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat describes a symbolic link itself and not its target. If it fails, the result stays all
// zero.
struct stat stat_of(const std::string &path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// One byte value repeated over the whole block, so a file mixed from two saves shows up as unequal
// bytes.
std::string block_text(uint8_t fill) { return std::string(RQ57_CALIB_BLOCK_SIZE, static_cast<char>(fill)); }

// The two-step save: prepare decides whether the path may be replaced, and commit writes the
// block. A refusal from prepare is returned as it is and commit is not called; the writer is
// destroyed on both ways out.
FileResult save(const std::string &path, uint8_t fill, bool force = false) {
    BlockFileWriter w;
    const FileResult prepared = w.prepare(path.c_str(), force);
    if (!prepared.ok()) return prepared;
    const std::string bytes = block_text(fill);
    return w.commit(reinterpret_cast<const uint8_t *>(bytes.data()));
}

// The text is turned into a std::string before the local buffer goes out of scope.
std::string text_of(const FileResult &r, const std::string &path) {
    char out[rq57host::kFileTextSize];
    return rq57host::file_problem_text(r, path.c_str(), out, sizeof out);
}

// Runs `body` in a child that is an ordinary user (uid and gid 65534); its
// exit status is what `body` returns. Needs root to become that user.
int as_other_user(const std::function<int()> &body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: setuid gives up root, and without root the groups could no longer be
        // changed. Status 99 reports that the switch failed, apart from the small numbers the
        // bodies return.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as 100, so it cannot pass for
    // the 0 of success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

// Writes by and for an ordinary user: root runs them, from a fresh folder.
class BlockFileWriteAsUsers : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef RQ57_UNDER_EMULATION
        GTEST_SKIP() << "the user-mode emulator cannot run a child as another user";
#endif
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an ordinary user";
    }
    Dir dir;
};

// Runs each kind of path through one read and checks problem, size, errno and message together.
// The 95 and 97 byte files sit directly on either side of the 96 that is accepted.
TEST(BlockFileRead, TakesExactlyOneBlockAndNamesWhatElseItFound) {
    Dir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    write_bytes(dir.file("empty"), "");
    write_bytes(dir.file("short"), std::string(95, 'x'));
    write_bytes(dir.file("long"), std::string(97, 'x'));
    write_bytes(dir.file("exact"), block_text(0x5A));
    // A short file reports its real size, such as 95, while a long one reports -1 and is worded as
    // "more than 96 bytes". The errno is set just for the missing file.
    const struct { std::string path; FileProblem problem; long size; int err; const char *words; } cases[] = {
        {dir.file("exact"), FileProblem::None, 0, 0, ""},
        {dir.file("empty"), FileProblem::WrongSize, 0, 0, ": 0 bytes, but a calibration block is exactly 96 bytes"},
        {dir.file("short"), FileProblem::WrongSize, 95, 0, ": 95 bytes"},
        {dir.file("long"), FileProblem::WrongSize, -1, 0, ": more than 96 bytes"},
        {dir.file("missing"), FileProblem::System, 0, ENOENT, ": No such file or directory"},
        // Refused before opening: a FIFO without a writer would wait for ever.
        {dir.file("fifo"), FileProblem::NotRegular, 0, 0, ": not a regular file"},
        {dir.file("folder"), FileProblem::NotRegular, 0, 0, ": not a regular file"},
        {"/dev/null", FileProblem::NotRegular, 0, 0, ": not a regular file"},
        {"", FileProblem::EmptyName, 0, 0, "an empty file name"},
    };
    for (const auto &c : cases) {
        uint8_t block[RQ57_CALIB_BLOCK_SIZE];
        // A filler that block_text(0x5A) does not contain, so a refused read that still wrote to
        // the start of the block is noticed.
        std::memset(block, 0xEE, sizeof block);
        const FileResult r = rq57host::read_block_file(c.path.c_str(), block);
        EXPECT_EQ(r.problem, c.problem) << c.path;
        EXPECT_EQ(r.size, c.size) << c.path;
        EXPECT_EQ(r.err, c.err) << c.path;
        if (r.ok()) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(block), sizeof block), block_text(0x5A));
        } else {
            EXPECT_EQ(block[0], 0xEE) << c.path << ": the block is untouched";
            EXPECT_NE(text_of(r, c.path).find(c.words), std::string::npos) << text_of(r, c.path);
        }
    }
}

TEST(BlockFileWrite, KeepsModeAndRefusesWhatIsNoRegularFile) {
    Dir dir;
    // The old content is three bytes long, so replacing a file does not depend on it having held a
    // valid block.
    write_bytes(dir.file("kept.bin"), "old", 0640);
    ASSERT_TRUE(save(dir.file("kept.bin"), 1).ok());
    EXPECT_EQ(read_bytes(dir.file("kept.bin")), block_text(1));
    EXPECT_EQ(stat_of(dir.file("kept.bin")).st_mode & 07777, 0640u);

    // The expected mode comes from 0666 with the bits of 027 removed, which is 0640. The umask
    // belongs to the whole process, so the old one is kept for restoring.
    const mode_t mask = ::umask(027);
    ASSERT_TRUE(save(dir.file("new.bin"), 2).ok());
    ::umask(mask);
    EXPECT_EQ(stat_of(dir.file("new.bin")).st_mode & 07777, 0640u) << "a new file's mode follows the umask";

    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(save(dir.file("fifo"), 3).problem, FileProblem::NotRegular);
    // The parent folder does not exist, so the failure is the system's ENOENT and not a refusal by
    // kind.
    EXPECT_EQ(save(dir.file("missing/x.bin"), 3).err, ENOENT);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo", "kept.bin", "new.bin"})) << "no temporary file";
}

TEST_F(BlockFileWriteAsUsers, AWriteProtectedFileOfOnesOwnNeedsForce) {
    ASSERT_EQ(::chown(dir.path().c_str(), kOther, kOther), 0);
    const std::string own = dir.file("own.bin");
    write_bytes(own, "mine", 0444);
    ASSERT_EQ(::chown(own.c_str(), kOther, kOther), 0);
    const int status = as_other_user([&] {
        const FileResult refused = save(own, 4);
        if (refused.problem != FileProblem::ReadOnly || read_bytes(own) != "mine") return 1;
        if (!save(own, 4, true).ok()) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_bytes(own), block_text(4));
    EXPECT_EQ(stat_of(own).st_mode & 07777, 0444u) << "still write-protected";
    EXPECT_EQ(stat_of(own).st_uid, kOther);
}

// A file the user could not have written in place stays as it is, even with
// force, though the folder is theirs.
TEST_F(BlockFileWriteAsUsers, AnotherUsersFileInOnesFolderIsRefused) {
    ASSERT_EQ(::chown(dir.path().c_str(), kOther, kOther), 0);
    const struct { const char *name; mode_t mode; FileProblem problem; } cases[] = {
        {"roots.bin", 0644, FileProblem::System},           // not writable: Permission denied
        {"shared.bin", 0666, FileProblem::OwnerNotKept},    // writable, but its owner cannot be kept
    };
    for (const auto &c : cases) {
        const std::string path = dir.file(c.name);
        write_bytes(path, "root's", c.mode);
        const int status = as_other_user([&] {
            for (bool force : {false, true}) {
                const FileResult r = save(path, 5, force);
                if (r.problem != c.problem) return 1;
                if (c.problem == FileProblem::System && r.err != EACCES) return 2;
            }
            return 0;
        });
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(read_bytes(path), "root's") << c.name;
        EXPECT_EQ(stat_of(path).st_uid, 0u) << c.name;
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"roots.bin", "shared.bin"})) << "no temporary file";
}

TEST_F(BlockFileWriteAsUsers, RootReplacingAnotherUsersFileKeepsItTheirs) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string theirs = dir.file("theirs.bin");
    write_bytes(theirs, "old", 0600);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther + 1), 0);
    ASSERT_TRUE(save(theirs, 6).ok());
    const struct stat st = stat_of(theirs);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_gid, kOther + 1);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(as_other_user([&] { return read_bytes(theirs) == block_text(6) ? 0 : 1; }), 0) << "its owner reads it";
}

// A stop signal at any moment of a stream of saves ends the process with the
// file whole (old or new) and no temporary file beside it: signals are held
// from the temporary file's making to its rename or removal.
TEST(BlockFileWrite, ASignalAtAnyMomentLeavesAWholeBlockAndNoTemporaryFile) {
#ifdef RQ57_UNDER_EMULATION
    GTEST_SKIP() << "the user-mode emulator does not deliver a signal to a child mid-write reliably";
#endif
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        Dir dir;
        const std::string path = dir.file("b.bin");
        // The file starts as a whole block, so "old or new" holds from the first moment.
        write_bytes(path, block_text(0));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            // Saves until the signal ends the child. The fill byte wraps, so save 256 writes zeros
            // again.
            for (unsigned i = 1;; ++i) {
                if (!save(path, static_cast<uint8_t>(i)).ok()) ::_exit(1);
                // One byte tells the parent that saving is under way. The negation and cast quiet
                // the warning about an unused result.
                if (i == 1) (void)!::write(ready[1], "r", 1);
            }
        }
        // A child that dies before its first save ends the read instead of hanging it.
        ::close(ready[1]);
        char c;
        const ssize_t got = ::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_EQ(got, 1) << "the saving child died before its first save";
        // The child must die of the signal itself: holding signals during a save may delay one but
        // must not swallow it.
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        const std::string bytes = read_bytes(path);
        ASSERT_EQ(bytes.size(), RQ57_CALIB_BLOCK_SIZE) << sig;
        // The first byte tells which save the file came from, and the other 95 must agree with it.
        EXPECT_EQ(bytes, block_text(static_cast<uint8_t>(bytes[0]))) << sig;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"b.bin"}) << sig;
    }
}
