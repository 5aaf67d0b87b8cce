"""rq57: the RQ57 time-of-flight ranging sensor from Python.

    import rq57

    with rq57.open(bus=1) as sensor:          # /dev/i2c-1, or rq57.open(sim="distance=800")
        print(sensor.read())                  # Reading(distance_mm=801, amplitude=1480, ...)
        for r in sensor.stream(n=10, interval=0.1):
            print(r.distance_mm, r.status)

The sensor is brought up, read and calibrated by the driver's own host layer,
the same code the Android bridge and the rq57 tool run. `rq57.open(sim=...)`
runs everything on an in-process virtual RQ57 on virtual time (nothing
sleeps), looking at a scene given as KEY=VALUE pairs separated by commas, in
the syntax of `rq57 --sim` (`rq57 --help` lists every key).

Any number of sensors may be open at once, on any buses and addresses, each
with its own device record, its own copy of the driver core's state and its
own lock: each gives the readings it gives alone. A Sensor may be used from
its own thread or shared by threads (its operations run one at a time), and
the interpreter's lock is released while a sensor works, so other threads go
on meanwhile.
"""

import builtins
import enum
import logging
import math
import numbers
import os
import re
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, NamedTuple, Optional, Tuple, Type, TypedDict, Union, cast

from ._errors import CalibrationError, Error
from . import _rq57

if TYPE_CHECKING:
    import numpy

__all__ = ["open", "scan", "Found", "Sensor", "Reading", "Status", "Info", "FactoryStep", "Error", "CalibrationError",
           "CALIBRATION_SIZE", "DEFAULT_ADDRESS", "MAX_WAIT_S", "__version__"]

__version__: str = _rq57.__version__
"""The version of the rq57 driver this package was built from."""

CALIBRATION_SIZE = 96
"""Size of the calibration block in bytes."""

MAX_WAIT_S = 86400.0
"""The longest wait, and the longest stream interval, in seconds: one day."""

_log = logging.getLogger("rq57")

_MODES = {"single": 0, "continuous": 1}
_KINDS = _rq57.CALIBRATIONS  # "drnu", "xtalk", "steplsb"
_NODE = re.compile(r"/dev/i2c-(0|[1-9][0-9]*)")

BlockLike = Union[bytes, bytearray, memoryview]
"""A calibration block in memory: 96 bytes in any bytes-like object."""

PathLike = Union[str, os.PathLike[str]]


class _HexAddress(int):
    """An I2C address that shows itself in hex, as addresses are written."""

    def __repr__(self) -> str:
        return f"0x{int(self):02x}"


DEFAULT_ADDRESS: int = _HexAddress(0x55)
"""The RQ57's 7-bit I2C address unless its board moved it."""


class Status(str, enum.Enum):
    """What a reading is. Only OK carries a distance.

    A Status equals its value, so `r.status == "ok"` holds for a Reading as
    `a["status"] == "ok"` does in the array of Sensor.read_many."""

    OK = "ok"                      #: distance_mm is the distance
    NO_TARGET = "no_target"        #: the signal was too weak
    SATURATED = "saturated"        #: the signal was too strong
    BEYOND_RANGE = "beyond_range"  #: past one modulation period: no distance
    BUS_ERROR = "bus_error"        #: a bus transfer failed; no sample
    TIMEOUT = "timeout"            #: the sensor delivered no sample in time
    FAILED = "failed"              #: the sample could not be read for another reason

    def __str__(self) -> str:
        return self.value


class Reading(NamedTuple):
    """One sample, immutable.

    distance_mm  int millimetres, or None when the reading has no valid distance
    amplitude    signal amplitude after crosstalk correction (0 when the sample failed)
    exposure_us  3D exposure in force after auto-exposure, in microseconds
    status       a Status
    timestamp    seconds on the sensor's clock when the sample was in (monotonic;
                 virtual time on the virtual sensor)
    reason       why a failed reading failed, in words; None otherwise
    """

    distance_mm: Optional[int]
    amplitude: int
    exposure_us: int
    status: Status
    timestamp: float
    reason: Optional[str] = None

    @property
    def ok(self) -> bool:
        """True when the reading carries a distance."""
        return self.status is Status.OK


class FactoryStep(NamedTuple):
    """One step of the factory sequence, as Sensor.factory tells it."""

    number: int     # 1, 2, 3: DRNU, crosstalk, step-LSB
    kind: str       # "drnu", "xtalk", "steplsb"
    target_mm: int  # where the target must stand
    target: str     # which target, in words: "grey (about 50 %) target", ...


class Info(TypedDict):
    """What bring-up learnt about the sensor (Sensor.info())."""

    virtual: bool                           #: the in-process virtual sensor
    where: str                              #: "/dev/i2c-1" or "the virtual RQ57"
    addr: int                               #: 7-bit I2C address
    library_version: int                    #: the driver core's version number
    firmware: Tuple[int, int]               #: firmware version, major and minor
    otp_id: Tuple[int, int]                 #: OTP identification words 0 and 8
    otp_byte4: int
    otp_revision: Tuple[int, int]
    freq_mhz: int                           #: modulation frequency
    unambiguous_range_mm: int               #: one modulation period in millimetres
    range_mode: int                         #: bit 0 set: continuous
    exposure_us: int                        #: 3D exposure in force
    max_exposure_us: int                    #: the ceiling auto-exposure keeps to
    auto_exposure: bool


_STATUS_OF = {s.value: s for s in Status}


def _reading(native: Tuple[str, Optional[int], int, int, float, Optional[str]]) -> Reading:
    # The same Reading and Status as their constructors give, without running
    # them on every reading of a stream.
    status, dist, amp, exp, t, reason = native
    return tuple.__new__(Reading, (dist, amp, exp, _STATUS_OF[status], t, reason))


_READING_DTYPE = [("distance_mm", "i4"), ("amplitude", "u2"), ("exposure_us", "u2"),
                  ("status", "U12"), ("timestamp", "f8")]


def _seconds(value: object, name: str) -> float:
    """`value` as seconds from 0 to MAX_WAIT_S; ValueError for anything else."""
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        raise ValueError(f"{name} must be seconds, not {value!r}")
    try:
        s = float(value)
    except OverflowError:
        s = math.inf
    if not math.isfinite(s) or not 0 <= s <= MAX_WAIT_S:
        raise ValueError(f"{name} must be seconds from 0 to {MAX_WAIT_S:g}, not {value!r}")
    return s


def _microseconds(seconds: float) -> int:
    return int(round(seconds * 1e6))


def _millimetres(value: Optional[int], name: str) -> int:
    """A target distance for the native side: 0 for the default (None)."""
    if value is None:
        return 0
    if not isinstance(value, int) or isinstance(value, bool) or not 0 < value < 1 << 16:
        raise ValueError(f"{name} must be millimetres from 1 to 65535, not {value!r}")
    return value


def _check_address(addr: object) -> int:
    if not isinstance(addr, int) or isinstance(addr, bool) or not _rq57.FIRST_ADDR <= addr <= _rq57.LAST_ADDR:
        raise ValueError(f"addr must be a 7-bit I2C address from 0x{_rq57.FIRST_ADDR:02x} to "
                         f"0x{_rq57.LAST_ADDR:02x}, not {addr!r}")
    return int(addr)


def _bus_number(bus: object) -> int:
    """A bus number from a number or the path of its i2c-dev node ("/dev/i2c-1")."""
    if isinstance(bus, int) and not isinstance(bus, bool):
        if not 0 <= bus < 1 << 31:
            raise ValueError(f"bus must be a bus number, 0 or more, not {bus!r}")
        return bus
    if isinstance(bus, (str, os.PathLike)):
        path = os.fspath(bus)
        if isinstance(path, str):
            # A link such as /dev/i2c-sensor names the node it points to.
            m = _NODE.fullmatch(path) or _NODE.fullmatch(os.path.realpath(path))
            if m and int(m.group(1)) < 1 << 31:
                return int(m.group(1))
    raise ValueError(f"bus must be a bus number or an i2c-dev node such as '/dev/i2c-1', not {bus!r}")


def _block_from(calib: Union[BlockLike, PathLike]) -> bytes:
    """The 96 bytes of `calib`: bytes-like, or the path of a file holding them."""
    if isinstance(calib, (str, os.PathLike)):
        return _rq57.read_block_file(os.fspath(calib))
    return _block_bytes(calib)


def _block_bytes(block: object) -> bytes:
    """The 96 bytes of a bytes-like block; ValueError for anything else."""
    try:
        data = bytes(memoryview(block).cast("B"))  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise ValueError(f"a calibration block is {CALIBRATION_SIZE} bytes, not {type(block).__name__}") from None
    if len(data) != CALIBRATION_SIZE:
        raise ValueError(f"a calibration block is {CALIBRATION_SIZE} bytes, not {len(data)}")
    return data


def open(bus: Union[int, PathLike, None] = None, addr: int = DEFAULT_ADDRESS, mode: str = "single",  # noqa: A001
         calib: Union[BlockLike, PathLike, None] = None, *, sim: Optional[str] = None) -> "Sensor":
    """Brings an RQ57 up and returns it as a Sensor.

    bus    the I2C bus: a number N for /dev/i2c-N, or the node's path
           ("/dev/i2c-1", or a link to it); default 1. Driven through the
           driver's i2c-dev transport.
    addr   the sensor's 7-bit address, 0x08 to 0x77
    mode   "single" (a measurement per reading) or "continuous"
    calib  a stored calibration block to hand to the sensor after bring-up: 96
           bytes (bytes, bytearray, memoryview) or the name of a regular file
           holding them
    sim    run on an in-process virtual RQ57 instead of a bus: the scene it looks
           at, e.g. "distance=800,reflectivity=0.4" ("" for the defaults)

    Raises OSError (with the errno) when the bus node or the block file cannot
    be opened, rq57.Error when the sensor does not come up (the message names
    the step and the reason), and
    ValueError for bad arguments (a block file that is not a regular file of
    96 bytes among them).
    """
    if sim is not None and bus is not None:
        raise ValueError("give either bus or sim, not both")
    address = _check_address(addr)
    if not isinstance(mode, str) or mode not in _MODES:
        raise ValueError(f"mode must be 'single' or 'continuous', not {mode!r}")
    block = _block_from(calib) if calib is not None else None
    if sim is not None:
        if not isinstance(sim, str):
            raise ValueError("sim is a scene: KEY=VALUE pairs separated by commas")
        device = _rq57.Device.open_sim(sim, address, _MODES[mode])
    else:
        device = _rq57.Device.open_bus(1 if bus is None else _bus_number(bus), address, _MODES[mode])
    sensor = Sensor(device, mode)
    if block is not None:
        try:
            sensor.calibration = block
        except BaseException:
            sensor._close_quietly()
            raise
    return sensor


class Found(NamedTuple):
    """A device that answered on a bus (rq57.scan).

    addr      its 7-bit address
    is_rq57   True when it answers as an RQ57: the boot flag reads 1 and its OTP answers
    firmware  the firmware version, major and minor, of an RQ57; else None
    freq_mhz  the modulation frequency its OTP names; None when not an RQ57 or none named
    text      what was found in words: "RQ57, firmware 2.21, modulation 24 MHz",
              "not an RQ57 (direct 0x20 reads 0x00)"
    """

    addr: int
    is_rq57: bool
    firmware: Optional[Tuple[int, int]]
    freq_mhz: Optional[int]
    text: str


def scan(bus: Union[int, PathLike, None] = None, *, sim: Optional[str] = None) -> List[Found]:
    """Every address from 0x08 to 0x77 that answers on the bus, in rising order,
    each told apart as an RQ57 or not.

    bus    a number N for /dev/i2c-N, or the node's path; default 1
    sim    the bus of an in-process virtual RQ57 looking at this scene instead

    Only what the bring-up's identification reads is read; a device whose boot
    flag (direct 0x20) reads 1 is asked for its OTP through the OTP read
    address, and nothing else is written: no sensor is configured or started.
    OSError when the node cannot be opened, rq57.Error when it is no I2C
    adapter.
    """
    if sim is not None and bus is not None:
        raise ValueError("give either bus or sim, not both")
    if sim is not None:
        if not isinstance(sim, str):
            raise ValueError("sim is a scene: KEY=VALUE pairs separated by commas")
        found = _rq57.scan_sim(sim)
    else:
        found = _rq57.scan_bus(1 if bus is None else _bus_number(bus))
    return [Found(_HexAddress(a), r, fw, mhz, text) for a, r, fw, mhz, text in found]


class Sensor:
    """An RQ57 that is up. Made by rq57.open(); a context manager that closes it.

    Closing stops measurement and closes the sensor's link. Every method
    raises rq57.Error once the sensor is closed.
    """

    def __init__(self, device: _rq57.Device, mode: str) -> None:
        self._device = device
        self._mode = mode

    # ---- life -----------------------------------------------------------------------
    def close(self) -> None:
        """Stops measurement and lets the sensor go. Raises rq57.Error when stopping
        failed (the sensor is let go all the same). Closing twice does nothing."""
        self._device.close()

    def _close_quietly(self) -> None:
        """Closes; a failed stop becomes a warning on the logger "rq57"."""
        try:
            self._device.close()
        except Error as e:
            _log.warning("closing the sensor: %s", e)

    def change_address(self, addr: int) -> None:
        """Moves the sensor to the 7-bit address `addr` (0x08 to 0x77; ValueError
        otherwise), checked on the bus: rq57.Error when another device answers
        there, or when afterwards the sensor does not answer there alone. The
        sensor keeps the address until it loses power; then it answers at its
        power-on address (0x55) again."""
        self._device.change_address(_check_address(addr))

    @property
    def closed(self) -> bool:
        """True once the sensor is closed."""
        return not self._device.is_open

    def __enter__(self) -> "Sensor":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        # Leaving the block never raises: a sensor that dropped off the bus
        # cannot be stopped, and that is a warning, not the block's failure.
        self._close_quietly()

    def __repr__(self) -> str:
        if self.closed:
            return "<rq57.Sensor closed>"
        i = self._device.info()
        return f"<rq57.Sensor on {i['where']} at 0x{i['addr']:02x}, {self._mode}, {i['freq_mhz']} MHz>"

    # ---- readings ---------------------------------------------------------------------
    def read(self) -> Reading:
        """One reading: the sample, crosstalk correction, auto-exposure, millimetres.

        A sample that failed (bus error, time-out) is a Reading with that
        status and no distance, not an exception."""
        return self._device.reading()

    def stream(self, n: Optional[int] = None, interval: Optional[float] = None) -> Iterator[Reading]:
        """Yields readings: n of them (None: without end), started `interval`
        seconds apart (None: as fast as the sensor delivers; at most
        MAX_WAIT_S). On the virtual sensor the interval passes on its virtual
        clock. Bad arguments raise ValueError at the first reading.

        A sensor that is gone ends the stream: after three failed readings
        in a row (each yielded), rq57.Error says why."""
        if n is not None and (not isinstance(n, int) or isinstance(n, bool) or n < 0):
            raise ValueError(f"n must be a count, 0 or more, not {n!r}")
        gap_us = _microseconds(_seconds(interval, "interval")) if interval is not None else 0
        readings = self._device.stream()
        count = 0
        while n is None or count < n:
            start = self._device.now_us()
            yield _reading(readings.read())
            count += 1
            readings.check()
            if gap_us and (n is None or count < n):
                left = gap_us - (self._device.now_us() - start)
                if left > 0:
                    self._device.wait_us(left)

    def read_many(self, n: int) -> "Union[numpy.ma.MaskedArray[Any, Any], List[Reading]]":
        """n readings at once.

        With NumPy: a masked structured array with the fields distance_mm,
        amplitude, exposure_us, status (the Status value, e.g. "ok") and
        timestamp. A reading without a distance is marked as in a Reading:
        its status is not "ok", and its distance_mm is masked, so that
        a["distance_mm"].tolist() holds None there and a["distance_mm"].mean()
        leaves it out. Without NumPy: the list of Readings. A sensor that is
        gone raises rq57.Error, as stream() does."""
        try:
            import numpy
        except ImportError:
            return list(self.stream(n))
        if not isinstance(n, int) or isinstance(n, bool) or n < 0:
            return list(self.stream(n))  # refused as stream() refuses it
        # The readings come as columns filled in C++, one native call for all.
        dist, no_distance, amp, exp, status, t = self._device.stream().read_many(n)
        data = numpy.empty(n, dtype=_READING_DTYPE)
        data["distance_mm"] = numpy.frombuffer(dist, "=i4")
        data["amplitude"] = numpy.frombuffer(amp, "=u2")
        data["exposure_us"] = numpy.frombuffer(exp, "=u2")
        data["status"] = numpy.frombuffer(status, "=U12")
        data["timestamp"] = numpy.frombuffer(t, "=f8")
        mask = numpy.zeros(n, dtype=[(name, "?") for name, _ in _READING_DTYPE])
        mask["distance_mm"] = numpy.frombuffer(no_distance, "?")
        array = numpy.ma.array(data, mask=mask)  # type: ignore[no-untyped-call]
        return cast("numpy.ma.MaskedArray[Any, Any]", array)

    # ---- calibration --------------------------------------------------------------------
    def calibrate(self, kind: str, *, target_mm: Optional[int] = None, check: bool = True) -> bytes:
        """Runs a calibration and returns the new calibration block.

        kind       "drnu" (DRNU and offset, a grey target at the box length,
                   150 mm by default), "xtalk" (cover-glass crosstalk, a dark
                   (1 %) target at 800 mm) or "steplsb" (a grey target at
                   800 mm by default)
        target_mm  where the target stands, for drnu and steplsb
        check      False goes on when the set-up cannot be checked, or is off

        The host's checked flow: the target is measured first and a set-up
        whose misplacement would move later readings by more than 1 % of the
        distance or 10 mm is refused; after the calibration the target is
        measured with the new block, and a block that reads it worse than the
        old one, or off its distance, is refused with the old block put back
        (docs/calibration.md gives the tolerances). A target the sensor cannot
        measure (below 20 mm, or beyond the unambiguous range) raises
        ValueError before any bus traffic. A failed or refused calibration
        raises rq57.CalibrationError; the sensor then keeps the block and the
        range mode it had. Ctrl-C abandons it the same way.
        """
        if not isinstance(kind, str) or kind not in _KINDS:
            raise ValueError(f"calibration must be one of {', '.join(_KINDS)}, not {kind!r}")
        return self._device.calibrate(kind, _millimetres(target_mm, "target_mm"), bool(check))

    def factory(self, *, box_mm: Optional[int] = None, step_mm: Optional[int] = None, check: bool = True,
                place: Optional[Callable[[FactoryStep], object]] = None) -> bytes:
        """Runs the factory sequence and returns the block of all three steps.

        DRNU (a grey target at box_mm, 150 mm by default), crosstalk (a dark,
        1 % target at 800 mm) and step-LSB (a grey target at step_mm, 800 mm by
        default) in that order, each checked and verified as calibrate() does:
        the host's sequence that `rq57 calibrate factory` runs. place(step) is
        called before each step to put the target there (ask a person, move
        a station's target); returning False stops the sequence. The virtual
        sensor moves its target itself first (see the scene's station key),
        so there place only tells; it must not change the scene.

        The block is in force only when all three passed. Otherwise
        rq57.CalibrationError names the step and the sensor holds the block
        from before the sequence; an exception from place is raised after the
        sensor has been put back.
        """
        box, step = (_millimetres(v, n) for v, n in ((box_mm, "box_mm"), (step_mm, "step_mm")))
        tell: Optional[Callable[[int, str, int, str], object]] = None
        if place is not None:
            told = place

            def tell_step(index: int, kind: str, target_mm: int, target: str) -> object:
                return told(FactoryStep(index + 1, kind, target_mm, target))
            tell = tell_step
        return self._device.factory(box, step, bool(check), tell)

    @property
    def calibration(self) -> bytes:
        """The 96-byte calibration block the sensor holds, as bytes. Assign 96
        bytes to hand a stored block to the sensor (ValueError for another size;
        rq57.Error when sending failed, and the block stays as it was)."""
        return self._device.block()

    @calibration.setter
    def calibration(self, block: BlockLike) -> None:
        self.load_calibration(block)

    def load_calibration(self, block: BlockLike, *, force: bool = False) -> None:
        """Hands a stored 96-byte block to the sensor. A block no calibration
        can produce (a field out of range) raises ValueError naming the field,
        and nothing is sent, unless force=True."""
        self._device.set_block(_block_bytes(block), bool(force))

    # ---- what the sensor is -----------------------------------------------------------
    def info(self) -> Info:
        """What bring-up learnt: where, address, firmware, OTP identification,
        modulation frequency and unambiguous range, range mode, exposure. No bus
        traffic."""
        return cast(Info, self._device.info())

    def temperature(self) -> float:
        """The chip temperature in degrees Celsius, from its temperature codes,
        to a tenth of a degree. At or below 0 degrees, where the library's
        conversion gives no temperature, rq57.Error says so (never 0.0)."""
        return self._device.temperature_tenths() / 10.0

    @property
    def is_virtual(self) -> bool:
        """True on the in-process virtual sensor, False on a bus."""
        return bool(self._device.info()["virtual"])

    # ---- the virtual sensor ---------------------------------------------------------------
    def set_scene(self, scene: str) -> None:
        """The virtual sensor only: applies KEY=VALUE pairs onto the scene it
        looks at (keys not named keep their values), e.g. "distance=500"."""
        self._device.update_scene(scene)

    @property
    def scene(self) -> str:
        """The virtual sensor's scene in full, as text; "" on a real bus."""
        return self._device.scene()

    def wait(self, seconds: float) -> None:
        """Lets `seconds` pass on the sensor's clock (virtual on the virtual
        sensor): any number from 0 to MAX_WAIT_S, else ValueError. On a bus,
        Ctrl-C ends the wait."""
        self._device.wait_us(_microseconds(_seconds(seconds, "seconds")))
