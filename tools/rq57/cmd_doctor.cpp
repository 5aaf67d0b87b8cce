// cmd_doctor.cpp - rq57 doctor: the first bring-up on a board, checked in
// order. For each check it says ok, or what is wrong and the command that
// mends it: the kernel's i2c-dev (nodes, module), the node's permission, the
// adapter's functionality, the addresses that answer, then on the sensor the
// boot flag, identification and frequency, temperature and a few readings.
// Without --bus every bus is looked at. Exit 0 only when all is well.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.h"
#include "command.h"
#include "commands.h"
#include "output.h"
#include "rq57transport/bus.h"

namespace rq57tool {
namespace {

constexpr int kReadings = 3;
// Nodes looked for by opening them as well, for a /dev that lists no nodes
// (a container's, or the emulation's).
constexpr int kProbedBuses = 16;

// One line of the report. An empty `fix` means there is no command to offer, which can also be so
// for a failed check.
struct Check {
    std::string bus;  // "/dev/i2c-1", or "" for the system as a whole
    std::string name;
    bool ok = true;
    std::string detail;
    std::string fix;  // the command that mends it
};

// Collects the checks in the order they were made and prints them only at the end, so text and
// JSON come from the same list and a failure on one bus does not hide the next.
class Report {
public:
    void ok(const std::string &bus, const std::string &name, const std::string &detail) {
        checks_.push_back(Check{bus, name, true, detail, ""});
    }
    void wrong(const std::string &bus, const std::string &name, const std::string &detail, const std::string &fix) {
        checks_.push_back(Check{bus, name, false, detail, fix});
    }
    bool all_well() const {
        for (const Check &c : checks_)
            if (!c.ok) return false;
        // An empty report does not count as well: with no check made, nothing has been shown to
        // work.
        return !checks_.empty();
    }
    void print(Format format) const {
        if (format == Format::Json) {
            nlohmann::json checks = nlohmann::json::array();
            for (const Check &c : checks_) {
                nlohmann::json j{{"check", c.name}, {"ok", c.ok}, {"detail", c.detail}};
                // An empty bus or fix is written as null, so a script need not tell an empty
                // string from a missing value.
                j["bus"] = c.bus.empty() ? nlohmann::json() : nlohmann::json(c.bus);
                j["fix"] = c.fix.empty() ? nlohmann::json() : nlohmann::json(c.fix);
                checks.push_back(j);
            }
            std::printf("%s\n", nlohmann::json{{"ok", all_well()}, {"checks", checks}}.dump().c_str());
            return;
        }
        // A start value that no check uses. Since "" is a real value, meaning the system, starting
        // from it would drop the heading of a first system check.
        std::string bus = "-";
        for (const Check &c : checks_) {
            // A heading is printed at each change of bus and the checks are not sorted, so a
            // system check added after the buses gets a second heading of its own.
            if (c.bus != bus) {
                bus = c.bus;
                std::printf("%s\n", bus.empty() ? "the system" : bus.c_str());
            }
            std::printf("  %-5s %-15s %s\n", c.ok ? "ok" : "FAIL", c.name.c_str(), c.detail.c_str());
            if (!c.fix.empty()) std::printf("        %-15s %s\n", "to mend:", c.fix.c_str());
        }
        std::printf("%s\n", all_well() ? "all is well" : "something is wrong: see FAIL above");
    }

private:
    std::vector<Check> checks_;
};

// Any failure of stat counts as absent, not only a missing file.
bool exists(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// The i2c-dev nodes there are: those /dev lists, and those that open.
std::set<int> find_nodes() {
    // A set, so a bus found both by listing and by opening appears once, and callers walk the
    // buses in ascending order.
    std::set<int> buses;
    if (DIR *d = ::opendir("/dev")) {
        while (const dirent *e = ::readdir(d)) {
            int bus = -1;
            char rest = 0;
            // The extra %c catches trailing characters: "i2c-1" converts one item and passes,
            // "i2c-1x" converts two and is refused. Comparing with node_name then drops other
            // spellings of a number, such as "i2c-01", which also parses as 1.
            if (std::sscanf(e->d_name, "i2c-%d%c", &bus, &rest) == 1 && bus >= 0 &&
                rq57transport::node_name(bus) == std::string("/dev/") + e->d_name)
                buses.insert(bus);
        }
        ::closedir(d);
    }
    for (int bus = 0; bus < kProbedBuses; ++bus) {
        const int fd = ::open(rq57transport::node_name(bus).c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        // Any error but ENOENT means that something is there, for instance a node this user may
        // not open; it is kept so that check_node can report the reason. errno is read only when
        // open failed, so the close above cannot disturb it.
        if (fd >= 0 || errno != ENOENT) buses.insert(bus);
    }
    return buses;
}

std::string list_of(const std::set<int> &buses) {
    std::string text;
    for (int b : buses) text += (text.empty() ? "" : ", ") + rq57transport::node_name(b);
    return text;
}

// Why there are no nodes, and what to do.
void no_nodes(Report &r) {
    // sysfs spells the module's name with an underscore. Its presence separates the two causes: no
    // driver for the nodes, or a driver with no adapter to serve.
    const bool module = exists("/sys/module/i2c_dev");
    if (!module) {
        r.wrong("", "i2c-dev", "no /dev/i2c-* nodes: the kernel's i2c-dev module is not loaded",
                "sudo modprobe i2c-dev (and echo i2c-dev | sudo tee -a /etc/modules to load it at boot)");
        return;
    }
    r.wrong("", "i2c-dev", "the i2c-dev module is loaded, but the system has no I2C adapter",
            "enable the I2C bus in the board's configuration (its device tree overlay), then reboot");
}

// Who may open the node, and how to become one of them.
void permission_refused(Report &r, const std::string &node) {
    // The general advice is set first and replaced only if the node's own data offers something
    // better; if stat fails, it stands.
    struct stat st {};
    std::string fix = "run as root, or give your user read-write access to " + node + " (a udev rule)";
    std::string detail = node + ": permission denied";
    if (::stat(node.c_str(), &st) == 0) {
        const group *g = ::getgrgid(st.st_gid);
        char mode[8];
        // The mask leaves at most four octal digits, so "0660" and its terminator fit well within
        // the buffer.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        // A group id without an entry in the group database is shown as its number.
        const std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
        detail += " (group " + name + ", mode " + mode + ")";
        // Joining the group helps only if the group may both read and write: mode 0660 passes,
        // 0600 and 0640 do not. Group 0 is left out, so nobody is told to join root's group.
        if (st.st_gid != 0 && (st.st_mode & 0060) == 0060)
            fix = "sudo usermod -aG " + name + " $USER, then log out and in again";
    }
    r.wrong(node, "permission", detail, fix);
}

// One byte read from `addr`: does anything acknowledge there?
bool answers(int fd, uint8_t addr) {
    // The byte's value is ignored. I2C_RDWR returns the number of messages carried out, so 1 means
    // the read went through; a missing acknowledge and any other bus error both give false.
    uint8_t byte = 0;
    i2c_msg msg{addr, I2C_M_RD, 1, &byte};
    i2c_rdwr_ioctl_data request{&msg, 1};
    return ::ioctl(fd, I2C_RDWR, &request) == 1;
}

// Whether the device at `addr` boots as an RQ57 does: the host's boot probe.
bool is_rq57(int bus, uint8_t addr) {
    // Opens the bus for itself and keeps the backend until the probe has returned. The device
    // struct is zeroed but for the address.
    std::unique_ptr<Backend> backend = Backend::bus(bus);
    RQ57_Dev_t dev{};
    dev.i2c_addr = addr;
    rq57host::Account a;
    return rq57host::probe_boot(dev, a) == 0;
}

std::string hex_list(const std::vector<uint8_t> &addrs) {
    std::string text;
    for (uint8_t a : addrs) text += (text.empty() ? "" : " ") + hex2(a);
    return text;
}

// The node's checks; true when the sensor's own checks can follow. On a bus
// that was not named (`named` false) a bus without an RQ57 is no fault.
bool check_node(Report &r, int bus, uint8_t addr, bool named) {
    // The checks go from the node to the adapter to the addresses, and each failure ends the run,
    // as the later ones need what it tested. Every return after the open must close `fd`.
    const std::string node = rq57transport::node_name(bus);
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Only a refusal by permission has a remedy to work out; other errors are reported with
        // the system's text and no fix.
        if (errno == EACCES || errno == EPERM) permission_refused(r, node);
        else r.wrong(node, "permission", node + ": " + std::strerror(errno), "");
        return false;
    }
    r.ok(node, "permission", "opens read-write");
    unsigned long funcs = 0;
    // Fails if the node opens but is not an i2c-dev adapter. The message is built before the
    // close, which could change errno.
    if (::ioctl(fd, I2C_FUNCS, &funcs) != 0) {
        r.wrong(node, "functionality", node + " is not an I2C adapter (" + std::strerror(errno) + ")",
                "rq57 doctor, to look at every bus");
        ::close(fd);
        return false;
    }
    // An adapter may offer SMBus commands without raw messages, and the address scan below relies
    // on I2C_RDWR.
    if ((funcs & I2C_FUNC_I2C) == 0) {
        r.wrong(node, "functionality", "the adapter does SMBus transfers only; the RQ57 needs plain I2C",
                "connect the sensor to an adapter with plain I2C transfers");
        ::close(fd);
        return false;
    }
    r.ok(node, "functionality", "plain I2C transfers");
    std::vector<uint8_t> answering;
    // The counter is unsigned rather than uint8_t, so it cannot wrap at the inclusive upper bound;
    // the casts narrow it only for use.
    for (unsigned a = rq57host::kFirstAddr; a <= rq57host::kLastAddr; ++a)
        if (answers(fd, static_cast<uint8_t>(a))) answering.push_back(static_cast<uint8_t>(a));
    ::close(fd);
    // Tells only that some device acknowledges at the address. Whether it is an RQ57 is settled by
    // the boot probe in check_sensor.
    const bool found = std::find(answering.begin(), answering.end(), addr) != answering.end();
    std::vector<uint8_t> sensors;  // other addresses where an RQ57 boots
    // Other devices get the boot probe only when nothing answers at the wanted address, to tell a
    // sensor at another address from a missing one. The scan's descriptor is closed by now, and
    // is_rq57 opens the bus anew.
    if (!found)
        for (uint8_t a : answering)
            if (is_rq57(bus, a)) sensors.push_back(a);
    const std::string seen = answering.empty() ? "nothing answers" : "answering: " + hex_list(answering);
    if (found) {
        r.ok(node, "addresses", seen);
        return true;
    }
    if (!sensors.empty()) {
        // With several sensors found the lowest address is suggested, since the scan ran upwards.
        r.wrong(node, "addresses", seen + "; nothing at " + hex2(addr) + ", but an RQ57 answers at " + hex2(sensors[0]),
                "rq57 --bus " + std::to_string(bus) + " --addr " + hex2(sensors[0]) + " doctor");
    } else if (!named) {
        // Recorded as ok because a board may have many buses without a sensor; the plan adds a
        // failure of its own if no bus had one.
        r.ok(node, "addresses", seen + "; no RQ57 on this bus");
    } else {
        r.wrong(node, "addresses", seen + "; nothing at " + hex2(addr),
                "check the sensor's supply, ground, SDA and SCL, and that it is wired to " + node);
    }
    return false;
}

// The sensor's checks, through the host's bring-up and sample.
void check_sensor(Report &r, int bus, uint8_t addr) try {
    const std::string node = rq57transport::node_name(bus);
    std::unique_ptr<Backend> backend = Backend::bus(bus);
    Session s{*backend, addr, std::nullopt};
    rq57host::Account a;
    s.dev.i2c_addr = addr;
    // The probe comes before the full bring-up, so a sensor that does not boot is reported as such
    // and not as a failed identification.
    if (rq57host::probe_boot(s.dev, a) != 0) {
        if (a.cause == rq57host::Cause::NoBoot)
            r.wrong(node, "boot", explain(s, a), "power the sensor off and on again; check its supply and enable pin");
        else
            r.wrong(node, "boot", explain(s, a), "");
        return;
    }
    r.ok(node, "boot", "direct 0x20 reads 1");
    // The account is cleared before each use, so that explain cannot report a cause left from an
    // earlier step.
    a = rq57host::Account{};
    if (rq57host::bring_up(s.dev, 0, a, addr) != 0) {
        // One call covers identification and frequency; the cause decides which of the two the
        // failure is filed under, and only the blank frequency gets advice.
        const bool blank = a.cause == rq57host::Cause::NoFrequency;
        r.wrong(node, blank ? "frequency" : "identification", explain(s, a),
                blank ? "none: the sensor's factory data is blank; replace the sensor" : "");
        return;
    }
    // Even with every %u at ten digits the text takes 77 bytes with its terminator, so it is not
    // cut short.
    char id[96];
    std::snprintf(id, sizeof id, "firmware %u.%u, OTP id 0x%08x, modulation %u MHz", s.dev.fw_version[0],
                  s.dev.fw_version[1], s.dev.otp_word0, s.dev.freq_mhz);
    r.ok(node, "identification", id);
    rq57host::Temperature t;
    a = rq57host::Account{};
    if (rq57host::read_temperature(s.dev, t, a) != 0) {
        r.wrong(node, "temperature", explain(s, a), "");
        return;
    }
    // Temperature is held in tenths of a degree: 253 is printed as 25.3.
    r.ok(node, "temperature", "word " + std::to_string(t.word) + ", " + std::to_string(t.tenths / 10) + "." +
                                  std::to_string(t.tenths % 10) + " C");
    std::string seen;
    bool failed = false;
    for (int i = 0; i < kReadings; ++i) {
        const rq57host::Sample sample = rq57host::take_sample(s.dev);
        // Only a failed sample makes the check fail. Other samples without a distance, as can
        // happen with no target in view, are listed by their status and pass. All the readings are
        // taken even after a failure, so the report shows whether it repeats.
        failed = failed || sample.status == rq57host::SampleStatus::Failed;
        seen += (seen.empty() ? "" : ", ") + std::string(reading_status(sample));
        if (sample.has_distance()) seen += " " + std::to_string(sample.dist) + " mm";
    }
    if (failed) r.wrong(node, "readings", seen, "");
    else r.ok(node, "readings", seen);
} catch (const Failure &f) {
    // Reached for a Failure thrown anywhere in the function, opening the bus included. It becomes
    // one more entry and the remaining buses are still checked. The body's locals are gone here,
    // so the node name is built again from the parameter.
    r.wrong(rq57transport::node_name(bus), "sensor", f.what(), "");
}

struct DoctorCommand : Command {
    std::string format = "text";

    void declare(CLI::App &cmd) override {
        // The option writes into the member when the command line is parsed, and plan reads it
        // afterwards.
        cmd.add_option("--format", format, "text, or json (one object) for scripts")->type_name("FORMAT");
        cmd.footer("Looks at /dev/i2c-N with --bus N (each of --bus N,N,...), else at every bus; --addr names the "
                   "sensor's address.");
    }

    Plan plan(CLI::App &, const Globals &g) override {
        // Unsuitable options are refused here, before any bus is opened, and end as usage errors
        // instead of failed checks.
        const Format f = parse_format(format);
        if (f == Format::Csv) throw Failure("--format: doctor writes text or json", kExitUsage);
        if (g.sim_given)
            throw Failure("doctor looks at the I2C buses; on the virtual RQ57: rq57 sim -- rq57 doctor", kExitUsage);
        if (g.addrs.size() > 1)
            throw Failure("doctor looks for one address: --addr " + hex2(g.addr) + " (each bus of --bus N,N,... is "
                          "looked at)", kExitUsage);
        Plan p;
        p.uses_stored_block = false;
        // The work runs after plan has returned, so the format and globals are captured by value;
        // a reference to `g` could outlive what it names.
        p.alone = [f, g] {
            Report r;
            // Counts the buses where the wanted address answered, whether or not the sensor then
            // passed its checks.
            int sensors = 0;
            // A bus named twice, as in --bus 1,1, is checked once.
            std::set<int> buses;
            if (g.on_bus) {
                buses.insert(g.buses.begin(), g.buses.end());
            } else {
                buses = find_nodes();
                if (buses.empty()) no_nodes(r);
            }
            // With --bus the nodes are looked up only to tell whether the named ones exist and
            // which could be named instead; without it the first search is reused.
            const std::set<int> present = g.on_bus ? find_nodes() : buses;
            for (int bus : buses) {
                const std::string node = rq57transport::node_name(bus);
                // A bus counts as missing only if both tests fail. stat finds nodes by any number,
                // while the search also finds those that open without being visible in /dev.
                if (g.on_bus && !exists(node.c_str()) && present.count(bus) == 0) {
                    if (present.empty()) no_nodes(r);
                    else r.wrong(node, "i2c-dev", node + " does not exist; there are " + list_of(present),
                                 "rq57 doctor, to look at every bus");
                    continue;
                }
                // Without --bus the list of nodes concerns the whole system, so it is reported
                // once, at the first bus of the set.
                if (g.on_bus) r.ok(node, "i2c-dev", "the node is there");
                else if (bus == *buses.begin()) r.ok("", "i2c-dev", "nodes " + list_of(buses));
                if (check_node(r, bus, g.addr, g.on_bus)) {
                    check_sensor(r, bus, g.addr);
                    // Counted after failed sensor checks too: those are already in the report, and
                    // saying that no sensor answers would contradict them.
                    ++sensors;
                }
            }
            // Without this, a board whose buses all open but hold no sensor would have only ok
            // entries and exit 0. When there are no buses, no_nodes has already recorded the
            // failure.
            if (!g.on_bus && !buses.empty() && sensors == 0)
                r.wrong("", "sensor", "no RQ57 answers at " + hex2(g.addr) + " on any bus",
                        "check the sensor's supply, ground, SDA and SCL; rq57 --addr ADDR doctor for another address");
            r.print(f);
            check_stdout();
            return r.all_well() ? 0 : kExitFailure;
        };
        return p;
    }
};

const Registration doctor_command{{"doctor", "check a board's first bring-up step by step, with what mends each "
                                             "problem",
                                   5, make_command<DoctorCommand>}};

}  // namespace
}  // namespace rq57tool
