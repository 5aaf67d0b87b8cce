// module.cpp - _rq57, the extension under the rq57 package: a Device class
// whose methods release the interpreter's lock while the sensor works, and
// the translation of the device's failures into Python exceptions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device.h"
#include "rq57host/block_file.h"

namespace py = pybind11;
using rq57py::Device;

namespace {

// ---- a Ctrl-C during a long flow --------------------------------------------------------
// The exception a signal handler raised, kept from the moment it was seen
// inside the flow until the flow has put the chip back.
PyObject *g_pending_type = nullptr, *g_pending_value = nullptr, *g_pending_trace = nullptr;

// Passed as the SignalCheck into long flows, which run without the interpreter's lock, so it takes
// the lock for the length of the check. Python runs signal handlers in the main thread only: in a
// flow started from another thread PyErr_CheckSignals returns 0 and the flow goes on.
bool signal_raised() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    // Fetching takes ownership of the exception and clears the interpreter's error indicator, so
    // the flow can finish putting the chip back with no Python error pending. The three pointers
    // stay here until unlocked() hands them back.
    PyErr_Fetch(&g_pending_type, &g_pending_value, &g_pending_trace);
    return true;
}

// Runs `work` with the interpreter's lock released. Other Python threads run
// meanwhile; a second caller of the same sensor waits for the first.
template <class Work>
auto unlocked(Work work) -> decltype(work()) {
    // The release object lives inside the try block, so unwinding has already taken the lock back
    // when the handler below touches Python state. Exceptions other than Interrupted pass through,
    // also with the lock held again, and end up in translate(). `work` itself runs without the
    // lock and must not create, copy or drop Python objects; callers convert its plain C++ result
    // afterwards.
    try {
        py::gil_scoped_release release;
        return work();
    } catch (const rq57py::Interrupted &) {
        // PyErr_Restore takes over the three references, so the globals are cleared without
        // releasing them; a release here would drop them twice. error_already_set then picks up
        // the restored error and carries it through pybind11 to the caller.
        PyErr_Restore(g_pending_type, g_pending_value, g_pending_trace);
        g_pending_type = g_pending_value = g_pending_trace = nullptr;
        throw py::error_already_set();
    }
}

// Runs with the interpreter's lock held, when a bound function lets a C++ exception out. Each
// branch leaves a Python error set and returns. A type not caught here is rethrown out of the
// function, and pybind11 offers it to the next translator, for example its own, which turns other
// standard exceptions into RuntimeError and the like.
void translate(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const rq57py::SensorFailure &f) {
        // The exception classes are written in Python, so they are looked up when a failure occurs
        // and not at load time. An empty step and a bus_errno of 0 become None, so Python code can
        // tell "no failed access" from a real errno.
        py::object errors = py::module_::import("rq57._errors");
        py::object cls = errors.attr(f.calibration ? "CalibrationError" : "Error");
        py::object exc = cls(f.message, py::arg("step") = f.step.empty() ? py::object(py::none()) : py::object(py::str(f.step)),
                             py::arg("reason") = f.reason, py::arg("status") = f.status,
                             py::arg("errno") = f.bus_errno != 0 ? py::object(py::int_(f.bus_errno)) : py::none(),
                             py::arg("failed_accesses") = f.failed_accesses, py::arg("log") = py::tuple(py::cast(f.log)));
        // The instance is already built with its keyword fields, and setting it together with its
        // class raises that very object instead of calling the class again.
        PyErr_SetObject(cls.ptr(), exc.ptr());
    } catch (const rq57py::BusOpenError &e) {
        // PyErr_SetFromErrnoWithFilename reads the global errno, so it is set right before the
        // call. Python picks the OSError subclass from it: ENOENT gives FileNotFoundError, EACCES
        // gives PermissionError.
        errno = e.err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path.c_str());
    } catch (const rq57py::BadArgument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    }
}

uint8_t address(int addr) {
    // Negative numbers are refused first because the cast would turn -1 into 4294967295 before the
    // host's rule saw it. The int is narrowed to uint8_t only after both tests have passed, so a
    // value such as 0x129 has to be refused here and not cut down to 0x29.
    if (addr < 0 || rq57host::is_reserved_addr(static_cast<unsigned>(addr)))
    {
        char text[64];
        std::snprintf(text, sizeof text, "addr must be a 7-bit I2C address from 0x%02x to 0x%02x",
                      rq57host::kFirstAddr, rq57host::kLastAddr);
        throw rq57py::BadArgument(text);
    }
    return static_cast<uint8_t>(addr);
}

// The returned pointer also serves as a lookup key in ReadingTypes::status, which compares
// addresses before it compares text.
const char *status_name(const rq57py::SampleResult &r) { return rq57host::reading_status_name(r.status, r.cause); }

py::tuple calib_names() {
    py::list names;
    for (const rq57host::CalibDescriptor &d : rq57host::kCalibKinds) names.append(d.name);
    return py::tuple(names);
}

// Turns the name given in Python into the host's kind. For an unknown name the message lists the
// whole table, with a separator before each entry but the first, as in "one of drnu, xtalk,
// steplsb".
rq57host::CalibKind calib_kind(const std::string &name) {
    if (const rq57host::CalibDescriptor *d = rq57host::find_calib(name.c_str())) return d->kind;
    std::string names;
    for (const rq57host::CalibDescriptor &d : rq57host::kCalibKinds) names += (names.empty() ? "" : ", ") + std::string(d.name);
    throw rq57py::BadArgument("calibration '" + name + "': one of " + names);
}

// The plain form of a reading, status first. A distance is passed on only for an Ok sample and is
// None otherwise, while amplitude, exposure and time are given in either case. Microseconds become
// seconds: 1500000 gives 1.5.
py::tuple reading_tuple(const rq57py::SampleResult &r) {
    const bool has = r.status == rq57host::SampleStatus::Ok;
    py::object reason = r.reason.empty() ? py::object(py::none()) : py::object(py::str(r.reason));
    return py::make_tuple(status_name(r), has ? py::object(py::int_(r.dist_mm)) : py::none(), r.amp, r.exp_us,
                          r.time_us / 1e6, reason);
}

// Copies the elements' memory as it lies, in the machine's byte order, so T must be a plain number
// or character type. The length is in bytes: one status of 12 char32_t takes 48, and 10 readings
// make a status column of 480.
template <class T>
py::bytes as_bytes(const std::vector<T> &v) {
    return py::bytes(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

// rq57.Reading and the Status members, taken from the package at the first
// reading (it is imported by then) and kept for the process.
struct ReadingTypes {
    py::object reading;
    // These objects own the references to the members; the raw pointers in `seen` are borrowed
    // from them and stay valid because entries are not removed.
    std::vector<std::pair<std::string, py::object>> statuses;  // value, member
    // The member for each name text reading_status_name has given so far.
    std::vector<std::pair<const char *, PyObject *>> seen;

    PyObject *status(const char *name) {
        // Compares addresses, not characters, so a name met before costs no string comparison. A
        // new address with known text falls through to the comparison below and gets an entry of
        // its own. This needs name texts that stay in place, unchanged, for the life of the
        // process.
        for (const auto &[text, member] : seen)
            if (text == name) return member;
        for (const auto &[value, member] : statuses)
            if (value == name) {
                seen.emplace_back(name, member.ptr());
                return member.ptr();
            }
        // Reached when the host layer has a status name that the package's Status lacks. The two
        // lists must be changed together; otherwise the reading ends in a RuntimeError.
        throw std::logic_error(std::string("no rq57.Status for ") + name);
    }
};

// Called with the interpreter's lock held, which guards it: no C++ static
// guard, on which a second thread would wait holding the lock while the first
// runs Python code to fill it in. Never freed: the interpreter may outlive
// static destructors.
ReadingTypes &reading_types() {
    static ReadingTypes *types = nullptr;
    if (types == nullptr) {
        // Filled in as a local and published only when complete. If the import, an attribute or a
        // cast throws, `types` stays null and the next reading tries again.
        auto t = std::make_unique<ReadingTypes>();
        const py::module_ package = py::module_::import("rq57");
        t->reading = package.attr("Reading");
        for (const py::handle member : package.attr("Status"))
            t->statuses.emplace_back(member.attr("value").cast<std::string>(), py::reinterpret_borrow<py::object>(member));
        // Importing and iterating run Python code, during which the lock may pass to another
        // thread. The null test is therefore repeated; a thread that comes second drops its own
        // copy through the unique_ptr and uses the published one.
        if (types == nullptr) types = t.release();  // another thread may have been first meanwhile
    }
    return *types;
}

// A reading as the rq57.Reading it is, made as tuple.__new__ makes a tuple
// subclass's instance: allocated by its type, the fields set in order.
py::object reading_object(const rq57py::SampleResult &r) {
    ReadingTypes &types = reading_types();
    const bool has = r.status == rq57host::SampleStatus::Ok;
    // The order has to match the fields of rq57.Reading, since they are set by position; it
    // differs from reading_tuple, where the status comes first. All six values exist before the
    // tuple is allocated, so a conversion that throws cannot leave a half-filled one behind.
    py::object fields[] = {
        has ? py::object(py::int_(r.dist_mm)) : py::object(py::none()),
        py::int_(r.amp),
        py::int_(r.exp_us),
        py::reinterpret_borrow<py::object>(types.status(status_name(r))),
        py::float_(static_cast<double>(r.time_us) / 1e6),
        r.reason.empty() ? py::object(py::none()) : py::object(py::str(r.reason)),
    };
    auto *type = reinterpret_cast<PyTypeObject *>(types.reading.ptr());
    PyObject *made = type->tp_alloc(type, std::size(fields));
    if (made == nullptr) throw py::error_already_set();
    // PyTuple_SET_ITEM takes over the reference it is given, hence release(): the array gives each
    // one up and does not drop it again at the end of the function.
    for (size_t i = 0; i < std::size(fields); ++i) PyTuple_SET_ITEM(made, i, fields[i].release().ptr());
    return py::reinterpret_steal<py::object>(made);
}

// The readings of one stream, with the host's rule of when it gives up.
struct Stream {
    py::object device;  // keeps the Device alive
    rq57host::StreamWatch watch;

    py::tuple read() {
        // The cast needs the interpreter's lock, so it comes before unlocked(). The same `watch`
        // goes into read() and read_many(), so failures in a row are counted across both kinds of
        // call.
        Device &d = device.cast<Device &>();
        return reading_tuple(unlocked([&] { return d.read(&watch); }));
    }
    // n readings as the columns of Sensor.read_many's array.
    py::tuple read_many(size_t n) {
        Device &d = device.cast<Device &>();
        // All n readings are collected in C++ vectors under one release of the lock, and only the
        // finished columns become Python bytes. An exception part way leaves no partial result for
        // the caller.
        const rq57py::ReadingColumns c = unlocked([&] { return d.read_many(watch, n, signal_raised); });
        return py::make_tuple(as_bytes(c.dist_mm), as_bytes(c.no_distance), as_bytes(c.amp), as_bytes(c.exp_us),
                              as_bytes(c.status), as_bytes(c.time_s));
    }
    // Raises rq57.Error once the sensor is gone.
    void check() const {
        if (!watch.gone().ok()) throw device.cast<Device &>().stream_failure(watch);
    }
};

// The host's block-file reading: OSError for what the system refused, ValueError
// for a file that is no block (not a regular file, not 96 bytes).
py::bytes read_block_file(const std::string &path) {
    uint8_t block[RQ57_CALIB_BLOCK_SIZE];
    rq57host::FileResult r;
    {
        // Only C++ data is used inside this block, so other Python threads can run while the disk
        // is slow. The lock is back before any of the results below are turned into Python
        // objects.
        py::gil_scoped_release release;
        r = rq57host::read_block_file(path.c_str(), block);
    }
    if (r.problem == rq57host::FileProblem::System) {
        errno = r.err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    if (!r.ok()) {
        char text[rq57host::kFileTextSize];
        // The message is written into the local buffer, and the exception keeps its own copy of
        // the text once thrown.
        throw py::value_error(rq57host::file_problem_text(r, path.c_str(), text, sizeof text));
    }
    return py::bytes(reinterpret_cast<const char *>(block), sizeof block);
}

}  // namespace

PYBIND11_MODULE(_rq57, m) {
    m.doc() = "The native side of the rq57 package: one RQ57 on a bus or on the virtual sensor, driven by the "
              "host layer's flows. Use `import rq57`; rq57.Sensor wraps a Device.";
    m.attr("__version__") = RQ57_VERSION;
    // pybind11 tries the translator registered last first, so translate() sees an exception before
    // the built-in conversions do.
    py::register_exception_translator(translate);
    m.def("read_block_file", &read_block_file, py::arg("path"),
          "The 96 bytes of a block file; a FIFO, device node or folder is refused before it is opened.");
    // The addresses a sensor may have: 0x00-0x07 and 0x78-0x7F are the bus's own.
    m.attr("FIRST_ADDR") = rq57host::kFirstAddr;
    m.attr("LAST_ADDR") = rq57host::kLastAddr;
    m.attr("CALIBRATIONS") = calib_names();  // the host's kinds, in order

    // Builds Python objects, so it is applied to the result of unlocked() and not inside it.
    // Firmware and frequency are None for a device that is not an RQ57, and the frequency also
    // when it is 0.
    const auto found_tuples = [](const std::vector<rq57host::Found> &found) {
        py::list out;
        for (const rq57host::Found &f : found) {
            char text[rq57host::kLineSize];
            rq57host::found_text(f, text, sizeof text);
            const bool rq57 = f.is_rq57();
            out.append(py::make_tuple(f.addr, rq57,
                                      rq57 ? py::object(py::make_tuple(f.fw_version[0], f.fw_version[1])) : py::none(),
                                      rq57 && f.freq_mhz != 0 ? py::object(py::int_(f.freq_mhz)) : py::none(),
                                      std::string(text)));
        }
        return out;
    };
    // The helper is captured by copy because it is a local of the module's initialisation, which
    // has returned by the time Python calls this.
    m.def("scan_bus", [found_tuples](int bus) { return found_tuples(unlocked([&] { return rq57py::scan_bus(bus); })); },
          py::arg("bus"),
          "What answers on /dev/i2c-<bus>: (addr, is_rq57, firmware or None, freq_mhz or None, text) per address.");
    m.def("scan_sim",
          [found_tuples](const std::string &scene) {
              return found_tuples(unlocked([&] { return rq57py::scan_sim(scene); }));
          },
          py::arg("scene"), "The same on the bus of a virtual RQ57 looking at `scene`.");

    // No constructor is bound: a Stream comes from Device.stream, which gives it a fresh watch and
    // a reference to the Python Device object.
    py::class_<Stream>(m, "Stream", "The readings of one stream, with the host's rule of when it gives up.")
        .def("read", &Stream::read, "One reading, as Device.read gives it.")
        .def("read_many", &Stream::read_many, py::arg("n"),
             "n readings as bytes of native-order columns: distance_mm (int32, 0 without a distance), no "
             "distance (uint8 0 or 1), amplitude and exposure_us (uint16), status (12 UCS-4 characters) and "
             "timestamp (float64 seconds); rq57.Error once the sensor is gone, as check() raises it.")
        .def("check", &Stream::check, "Raises rq57.Error once the sensor is gone (three failed readings in a row).");

    // No constructor is bound here either; open_bus and open_sim return a unique_ptr whose
    // ownership passes to the Python object.
    py::class_<Device>(m, "Device", "An RQ57 that is up: the sensor rq57.Sensor drives. Every method releases the "
                                    "interpreter's lock while the sensor works, and runs one at a time.")
        .def_static(
            "open_bus",
            [](int bus, int addr, int mode) {
                // Checked before the lock is released and before a bus is opened, so a bad address
                // costs no bus traffic.
                const uint8_t a = address(addr);
                return unlocked([&] { return Device::open_bus(bus, a, mode); });
            },
            py::arg("bus"), py::arg("addr"), py::arg("mode"),
            "Brings up the sensor at `addr` on /dev/i2c-<bus>; mode 0 single-shot, 1 continuous.")
        .def_static(
            "open_sim",
            [](const std::string &scene, int addr, int mode) {
                const uint8_t a = address(addr);
                return unlocked([&] { return Device::open_sim(scene, a, mode); });
            },
            py::arg("scene"), py::arg("addr"), py::arg("mode"),
            "Brings up an in-process virtual RQ57 looking at `scene` (KEY=VALUE pairs).")
        .def("close", [](Device &d) { unlocked([&] { d.close(); }); },
             "Stops measurement and closes the sensor's link; rq57.Error when the stop failed. "
             "Closing twice does nothing.")
        .def_property_readonly("is_open", [](Device &d) { return unlocked([&] { return d.is_open(); }); },
                               "False once closed.")
        .def(
            "change_address",
            [](Device &d, int addr) {
                const uint8_t a = address(addr);
                unlocked([&] { d.change_address(a); });
            },
            py::arg("addr"),
            "Moves the sensor to `addr`, checked: no other device may answer there, and afterwards the sensor "
            "answers there alone. It keeps the address until it loses power.")
        .def("read", [](Device &d) { return reading_tuple(unlocked([&] { return d.read(); })); },
             "One sample: (status, distance_mm or None, amplitude, exposure_us, seconds, reason or None).")
        .def("reading", [](Device &d) { return reading_object(unlocked([&] { return d.read(); })); },
             "One sample as an rq57.Reading.")
        .def("stream", [](py::object d) { return Stream{d, {}}; }, "The readings of a stream, watched for a sensor that is gone.")
        .def("wait_us", [](Device &d, uint64_t us) { unlocked([&] { d.wait_us(us, signal_raised); }); },
             py::arg("us"), "Lets `us` microseconds pass on the sensor's clock; on a bus Ctrl-C ends it.")
        .def("now_us", [](Device &d) { return unlocked([&] { return d.now_us(); }); },
             "Microseconds on the sensor's clock (virtual on the virtual sensor, else since bring-up).")
        .def("block", [](Device &d) { return as_bytes(unlocked([&] { return d.block(); })); },
             "The 96-byte calibration block the sensor holds.")
        .def(
            "set_block",
            [](Device &d, py::buffer data, bool force) {
                py::buffer_info info = data.request();
                if (info.ndim != 1 || info.itemsize != 1)
                    throw rq57py::BadArgument("the calibration block must be bytes");
                const auto *p = static_cast<const uint8_t *>(info.ptr);
                // The bytes are copied while the lock is held. Once it is released, another thread
                // could write to a bytearray passed in, and the device would be sent a mixture.
                std::vector<uint8_t> bytes(p, p + info.size);
                unlocked([&] { d.set_block(bytes, force); });
            },
            py::arg("block"), py::arg("force") = false,
            "Sends a 96-byte calibration block to the sensor; on failure the block stays as it was. "
            "A block no calibration can produce is refused naming the field, unless force.")
        .def(
            "calibrate",
            [](Device &d, const std::string &kind, uint32_t target_mm, bool check) {
                // An unknown name raises ValueError here, before the sensor is touched.
                const rq57host::CalibKind k = calib_kind(kind);
                return as_bytes(unlocked([&] { return d.calibrate(k, target_mm, check, signal_raised); }));
            },
            py::arg("kind"), py::arg("target_mm"), py::arg("check"),
            "Runs the calibration `kind` (drnu, xtalk, steplsb; target_mm 0 for its default) and returns the new "
            "block; rq57.CalibrationError when it fails.")
        .def(
            "factory",
            [](Device &d, uint32_t box_mm, uint32_t step_mm, bool check, py::object place) {
                rq57py::FactoryPlace tell;
                // With None, `tell` stays an empty function. Otherwise the lambda holds a borrowed
                // handle, not an owning object, because the std::function may be copied or
                // destroyed without the interpreter's lock, where reference counts must not
                // change. The `place` argument keeps the callable alive for the whole call.
                if (!place.is_none())
                    tell = [callable = py::handle(place)](const rq57host::FactoryStep &step, size_t index) {
                        // The sequence calls this from inside unlocked(), so the lock has to be
                        // taken again before any Python call. It is declared first and so released
                        // last, after the callback's result has been dropped.
                        py::gil_scoped_acquire gil;
                        try {
                            const py::object go = callable(index, rq57host::calib_name(step.kind), step.target_mm,
                                                           step.target);
                            // A callback that returns nothing lets the sequence go on; False, or
                            // another false value such as 0, stops it.
                            return go.is_none() || PyObject_IsTrue(go.ptr()) == 1;
                        } catch (py::error_already_set &e) {
                            // Raised once the chip is put back, as a signal's exception is.
                            e.restore();
                            // restore() puts the callback's exception back into the interpreter,
                            // and the fetch moves it into the slots that unlocked() reads when
                            // Interrupted arrives.
                            PyErr_Fetch(&g_pending_type, &g_pending_value, &g_pending_trace);
                            throw rq57py::Interrupted{};
                        }
                    };
                return as_bytes(unlocked([&] { return d.factory(box_mm, step_mm, check, tell, signal_raised); }));
            },
            py::arg("box_mm"), py::arg("step_mm"), py::arg("check"), py::arg("place"),
            "Runs the host's factory sequence (DRNU, crosstalk, step-LSB; 0 for the default distances) and returns "
            "the block; place(index, kind, target_mm, target) is told each step first, False stops; "
            "rq57.CalibrationError when a step fails.")
        .def("temperature_tenths", [](Device &d) { return unlocked([&] { return d.temperature(); }); },
             "The chip temperature in tenths of a degree Celsius.")
        .def("info",
             [](Device &d) {
                 // Info is a plain C++ struct, filled in without the lock; the dict is built from
                 // that copy once the lock is back.
                 const rq57py::Info i = unlocked([&] { return d.info(); });
                 py::dict out;
                 out["virtual"] = i.is_virtual;
                 out["where"] = i.where;
                 out["addr"] = i.addr;
                 out["library_version"] = i.sdk_version;
                 out["firmware"] = py::make_tuple(i.fw_version[0], i.fw_version[1]);
                 out["otp_id"] = py::make_tuple(i.otp_word0, i.otp_word8);
                 out["otp_byte4"] = i.otp_byte4;
                 out["otp_revision"] = py::make_tuple(i.otp_revision[0], i.otp_revision[1]);
                 out["freq_mhz"] = i.freq_mhz;
                 out["unambiguous_range_mm"] = i.unambiguous_mm;
                 out["range_mode"] = i.range_mode;
                 out["exposure_us"] = i.exp3d_us;
                 out["max_exposure_us"] = i.max_exp_us;
                 out["auto_exposure"] = i.auto_exposure;
                 return out;
             },
             "What bring-up learnt, as a dict (rq57.Info); no bus traffic.")
        .def("update_scene", [](Device &d, const std::string &text) { unlocked([&] { d.update_scene(text); }); },
             py::arg("text"), "The virtual sensor only: applies KEY=VALUE pairs onto its scene.")
        .def("scene", [](Device &d) { return unlocked([&] { return d.scene(); }); },
             "The virtual sensor's scene as text; \"\" on a bus.");
}
