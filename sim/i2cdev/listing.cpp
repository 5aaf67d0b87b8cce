// listing.cpp - a listing of /dev (opendir or fdopendir, then readdir) shows each
// emulated node that /dev does not hold itself, as a character device, after the
// folder's own entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bus.h"
#include "files.h"
#include "interpose.h"

namespace rq57i2c {
namespace {

REAL(opendir, DIR *(*)(const char *))
REAL(fdopendir, DIR *(*)(int))
REAL(readdir, dirent *(*)(DIR *))
REAL(readdir64, dirent64 *(*)(DIR *))
REAL(rewinddir, void (*)(DIR *))
REAL(closedir, int (*)(DIR *))

struct Listing {
    std::vector<long> nodes;  // still to show
    size_t next = 0;
    dirent entry{};
    dirent64 entry64{};
};

std::map<DIR *, Listing> &listings() {
    static auto *l = new std::map<DIR *, Listing>;
    return *l;
}
std::atomic<int> g_listings{0};

bool is_dev(const char *path) { return path != nullptr && (std::strcmp(path, "/dev") == 0 || std::strcmp(path, "/dev/") == 0); }

bool is_dev_fd(int fd) {
    char dir[16];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), dir, sizeof dir);
    return n == 4 && std::memcmp(dir, "/dev", 4) == 0;
}

// The emulated nodes /dev does not hold. Needs world_lock().
DIR *watch(DIR *d) {
    if (d == nullptr) return d;
    Listing l;
    for (long bus : config().buses) {
        const std::string name = "/dev/i2c-" + std::to_string(bus);
        if (::syscall(SYS_faccessat, AT_FDCWD, name.c_str(), F_OK) != 0) l.nodes.push_back(bus);
    }
    if (l.nodes.empty()) return d;
    listings()[d] = std::move(l);
    g_listings.fetch_add(1, std::memory_order_release);
    return d;
}

// The next made-up entry of `d`, or null. Needs world_lock().
template <class Entry>
Entry *made_up(Listing &l, Entry &e) {
    if (l.next >= l.nodes.size()) return nullptr;
    const long bus = l.nodes[l.next++];
    e = Entry{};
    e.d_ino = kNodeInodeBase + static_cast<ino_t>(bus);
    e.d_off = static_cast<decltype(e.d_off)>(l.next);
    e.d_reclen = sizeof e;
    e.d_type = DT_CHR;
    std::snprintf(e.d_name, sizeof e.d_name, "i2c-%ld", bus);
    return &e;
}

template <class Entry>
Entry *next_entry(DIR *d, Entry *(*real)(DIR *), Entry Listing::*slot) {
    if (g_listings.load(std::memory_order_acquire) == 0) return real(d);
    std::lock_guard<std::mutex> hold(world_lock());
    auto it = listings().find(d);
    if (it == listings().end()) return real(d);
    const int saved = errno;
    errno = 0;
    if (Entry *e = real(d)) return e;
    if (errno != 0) return nullptr;
    errno = saved;
    return made_up(it->second, it->second.*slot);
}

void forget_listing(DIR *d) {
    if (g_listings.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(world_lock());
    if (listings().erase(d) != 0) g_listings.fetch_sub(1, std::memory_order_release);
}

}  // namespace
}  // namespace rq57i2c

using namespace rq57i2c;

EMU_EXPORT DIR *opendir(const char *path) {
    DIR *d = real_opendir()(path);
    if (d == nullptr || !is_dev(path)) return d;
    std::lock_guard<std::mutex> hold(world_lock());
    return watch(d);
}

EMU_EXPORT DIR *fdopendir(int fd) {
    DIR *d = real_fdopendir()(fd);
    if (d == nullptr || !is_dev_fd(fd)) return d;
    std::lock_guard<std::mutex> hold(world_lock());
    return watch(d);
}

EMU_EXPORT dirent *readdir(DIR *d) { return next_entry(d, real_readdir(), &Listing::entry); }
EMU_EXPORT dirent64 *readdir64(DIR *d) { return next_entry(d, real_readdir64(), &Listing::entry64); }

EMU_EXPORT void rewinddir(DIR *d) {
    real_rewinddir()(d);
    if (g_listings.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(world_lock());
    if (auto it = listings().find(d); it != listings().end()) it->second.next = 0;
}

EMU_EXPORT int closedir(DIR *d) {
    forget_listing(d);
    return real_closedir()(d);
}
