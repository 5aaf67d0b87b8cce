// listing.cpp - listings (opendir or fdopendir, then readdir) of /dev show each
// emulated node that /dev does not hold itself, as a character device, after the
// folder's own entries; those of the sysfs adapter folders show each emulated
// adapter as an entry "i2c-N" (a link, as sysfs makes them). A sysfs folder that
// does not exist lists only "." and ".." and the emulated adapters.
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
#include <string_view>
#include <vector>

#include "adapters.h"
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
    unsigned char type = DT_CHR;
    bool own_entries = true;  // false: the folder does not exist; a stand-in's entries are hidden
    dirent entry{};
    dirent64 entry64{};
};

std::map<DIR *, Listing> &listings() {
    static auto *l = new std::map<DIR *, Listing>;
    return *l;
}
std::atomic<int> g_listings{0};

// The folder `path` names whose listing shows the emulated buses, or empty.
std::string_view listed_folder(const char *path) {
    if (names_folder(path, "/dev")) return "/dev";
    if (!is_sys_path(path)) return {};
    for (std::string_view folder : kAdapterFolders)
        if (names_folder(path, folder)) return folder;
    return {};
}

std::string folder_of_fd(int fd) {
    char dir[64];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), dir, sizeof dir - 1);
    if (n <= 0) return {};
    dir[n] = '\0';
    return dir;
}

// The emulated buses `folder` does not hold itself. Needs world_lock().
DIR *watch(DIR *d, std::string_view folder, bool own_entries) {
    if (d == nullptr) return d;
    Listing l;
    l.type = folder == "/dev" ? DT_CHR : DT_LNK;
    l.own_entries = own_entries;
    for (long bus : config().buses) {
        const std::string name = std::string(folder) + "/i2c-" + std::to_string(bus);
        if (!own_entries || ::syscall(SYS_faccessat, AT_FDCWD, name.c_str(), F_OK) != 0) l.nodes.push_back(bus);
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
    e.d_type = l.type;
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
    while (Entry *e = real(d)) {
        const bool dots = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
        if (it->second.own_entries || dots) return e;
    }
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

// The kernel makes the sysfs folders with i2c-dev; without them the root stands
// in, its own entries hidden.
EMU_EXPORT DIR *opendir(const char *path) {
    DIR *d = real_opendir()(path);
    const std::string_view folder = listed_folder(path);
    if (folder.empty()) return d;
    const bool own_entries = d != nullptr;
    if (!own_entries) {
        if (errno != ENOENT || folder == "/dev") return d;
        std::lock_guard<std::mutex> hold(world_lock());
        DIR *stand_in = config().buses.empty() ? nullptr : real_opendir()("/");
        if (stand_in == nullptr) return errno = ENOENT, nullptr;
        return watch(stand_in, folder, false);
    }
    std::lock_guard<std::mutex> hold(world_lock());
    return watch(d, folder, true);
}

EMU_EXPORT DIR *fdopendir(int fd) {
    DIR *d = real_fdopendir()(fd);
    if (d == nullptr) return d;
    const std::string path = folder_of_fd(fd);
    const std::string_view folder = listed_folder(path.c_str());
    if (folder.empty()) return d;
    std::lock_guard<std::mutex> hold(world_lock());
    return watch(d, folder, true);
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
