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

One sensor per process: the driver core holds one. A Sensor may be shared by
threads; its operations run one at a time, and the interpreter's lock is
released while the sensor works, so other threads go on meanwhile.
"""

import builtins
import enum
import os
from typing import NamedTuple, Optional

from ._errors import CalibrationError, Error
from . import _rq57

__all__ = ["open", "Sensor", "Reading", "Status", "Error", "CalibrationError", "CALIBRATION_SIZE"]

CALIBRATION_SIZE = 96
"""Size of the calibration block in bytes."""

_MODES = {"single": 0, "continuous": 1}
_KINDS = _rq57.CALIBRATIONS  # "drnu", "xtalk", "steplsb"


class Status(enum.Enum):
    """What a reading is. Only OK carries a distance."""

    OK = "ok"                      #: distance_mm is the distance
    NO_TARGET = "no_target"        #: the signal was too weak
    SATURATED = "saturated"        #: the signal was too strong
    BEYOND_RANGE = "beyond_range"  #: past one modulation period: no distance
    BUS_ERROR = "bus_error"        #: a bus transfer failed; no sample
    TIMEOUT = "timeout"            #: the sensor delivered no sample in time
    FAILED = "failed"              #: the sample could not be read for another reason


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


def _reading(native):
    status, dist, amp, exp, t, _raw, reason = native
    return Reading(dist, amp, exp, Status(status), t, reason)


_READING_DTYPE = [("distance_mm", "i4"), ("amplitude", "u2"), ("exposure_us", "u2"),
                  ("status", "U12"), ("timestamp", "f8")]


def _check_address(addr):
    if not isinstance(addr, int) or isinstance(addr, bool) or not _rq57.FIRST_ADDR <= addr <= _rq57.LAST_ADDR:
        raise ValueError(f"addr must be a 7-bit I2C address from 0x{_rq57.FIRST_ADDR:02x} to "
                         f"0x{_rq57.LAST_ADDR:02x}, not {addr!r}")


def _block_from(calib):
    """The 96 bytes of `calib`: bytes-like, or the path of a file holding them."""
    if isinstance(calib, (str, os.PathLike)):
        with builtins.open(calib, "rb") as f:
            data = f.read(CALIBRATION_SIZE + 1)
        if len(data) != CALIBRATION_SIZE:
            raise ValueError(f"{os.fspath(calib)}: a calibration block is {CALIBRATION_SIZE} bytes, "
                             f"the file holds {'more' if len(data) > CALIBRATION_SIZE else len(data)}")
        return data
    return _block_bytes(calib)


def _block_bytes(block):
    """The 96 bytes of a bytes-like block; ValueError for anything else."""
    try:
        data = bytes(memoryview(block).cast("B"))
    except (TypeError, ValueError):
        raise ValueError(f"a calibration block is {CALIBRATION_SIZE} bytes, not {type(block).__name__}") from None
    if len(data) != CALIBRATION_SIZE:
        raise ValueError(f"a calibration block is {CALIBRATION_SIZE} bytes, not {len(data)}")
    return data


def open(bus=None, addr=0x55, mode="single", calib=None, *, sim=None):  # noqa: A001 - rq57.open is the API
    """Brings an RQ57 up and returns it as a Sensor.

    bus    the I2C bus: /dev/i2c-<bus> (default 1), through the driver's i2c-dev transport
    addr   the sensor's 7-bit address (default 0x55)
    mode   "single" (a measurement per reading) or "continuous"
    calib  a stored calibration block to hand to the sensor after bring-up: 96
           bytes (bytes, bytearray, memoryview) or the name of a file holding them
    sim    run on an in-process virtual RQ57 instead of a bus: the scene it looks
           at, e.g. "distance=800,reflectivity=0.4" ("" for the defaults)

    Raises OSError (with the errno) when the bus node cannot be opened,
    rq57.Error when the sensor does not come up (the message names the step and
    the reason), ValueError for bad arguments, and rq57.Error when a sensor is
    open already in this process.
    """
    if sim is not None and bus is not None:
        raise ValueError("give either bus or sim, not both")
    _check_address(addr)
    if not isinstance(mode, str) or mode not in _MODES:
        raise ValueError(f"mode must be 'single' or 'continuous', not {mode!r}")
    block = _block_from(calib) if calib is not None else None
    if sim is not None:
        if not isinstance(sim, str):
            raise ValueError("sim is a scene: KEY=VALUE pairs separated by commas")
        device = _rq57.Device.open_sim(sim, addr, _MODES[mode])
    else:
        bus = 1 if bus is None else bus
        if not isinstance(bus, int) or isinstance(bus, bool) or not 0 <= bus < 1 << 31:
            raise ValueError(f"bus must be a bus number, 0 or more, not {bus!r}")
        device = _rq57.Device.open_bus(bus, addr, _MODES[mode])
    sensor = Sensor(device, mode)
    if block is not None:
        try:
            sensor.calibration = block
        except BaseException:
            sensor._close_quietly()
            raise
    return sensor


class Sensor:
    """An RQ57 that is up. Made by rq57.open(); a context manager that closes it.

    Closing stops measurement and frees the process's sensor slot. Every
    method raises rq57.Error once the sensor is closed.
    """

    def __init__(self, device, mode):
        self._device = device
        self._mode = mode

    # ---- life -----------------------------------------------------------------------
    def close(self):
        """Stops measurement and lets the sensor go. Raises rq57.Error when stopping
        failed (the sensor is let go all the same). Closing twice does nothing."""
        self._device.close()

    def _close_quietly(self):
        try:
            self._device.close()
        except Error:
            pass

    @property
    def closed(self) -> bool:
        return not self._device.is_open

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.close()
        else:
            self._close_quietly()  # the exception on its way out tells the story
        return False

    def __repr__(self):
        if self.closed:
            return "<rq57.Sensor closed>"
        i = self._device.info()
        return f"<rq57.Sensor on {i['where']} at 0x{i['addr']:02x}, {self._mode}, {i['freq_mhz']} MHz>"

    # ---- readings ---------------------------------------------------------------------
    def read(self) -> Reading:
        """One reading: the sample, crosstalk correction, auto-exposure, millimetres.

        A sample that failed (bus error, time-out) is a Reading with that
        status and no distance, not an exception."""
        return _reading(self._device.read())

    def stream(self, n=None, interval=None):
        """Yields readings: n of them (None: without end), started `interval`
        seconds apart (None: as fast as the sensor delivers). On the virtual
        sensor the interval passes on its virtual clock.

        A sensor that is gone ends the stream: after three failed readings
        in a row (each yielded), rq57.Error says why."""
        if n is not None and (not isinstance(n, int) or n < 0):
            raise ValueError(f"n must be a count, 0 or more, not {n!r}")
        if interval is not None and not interval >= 0:
            raise ValueError(f"interval must be seconds, 0 or more, not {interval!r}")
        readings = self._device.stream()
        count = 0
        while n is None or count < n:
            start = self._device.now()
            yield _reading(readings.read())
            count += 1
            readings.check()
            if interval and (n is None or count < n):
                left = interval - (self._device.now() - start)
                if left > 0:
                    self._device.wait_us(int(round(left * 1e6)))

    def read_many(self, n):
        """n readings at once: a NumPy structured array with the fields
        distance_mm (-1 where there is no distance), amplitude, exposure_us,
        status (the Status value, e.g. "ok") and timestamp, when NumPy is there;
        otherwise a list of Readings. A sensor that is gone raises rq57.Error,
        as stream() does."""
        readings = list(self.stream(n))
        try:
            import numpy
        except ImportError:
            return readings
        return numpy.array([(-1 if r.distance_mm is None else r.distance_mm, r.amplitude, r.exposure_us,
                             r.status.value, r.timestamp) for r in readings], dtype=_READING_DTYPE)

    # ---- calibration --------------------------------------------------------------------
    def calibrate(self, kind, *, target_mm=None, check=True) -> bytes:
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
        if target_mm is None:
            target_mm = 0
        elif not isinstance(target_mm, int) or isinstance(target_mm, bool) or not 0 < target_mm < 1 << 16:
            raise ValueError(f"target_mm must be millimetres from 1 to 65535, not {target_mm!r}")
        return self._device.calibrate(kind, target_mm, bool(check))

    @property
    def calibration(self) -> bytes:
        """The 96-byte calibration block the sensor holds, as bytes. Assign 96
        bytes to hand a stored block to the sensor (ValueError for another size;
        rq57.Error when sending failed, and the block stays as it was)."""
        return self._device.block()

    @calibration.setter
    def calibration(self, block):
        self.load_calibration(block)

    def load_calibration(self, block, *, force=False):
        """Hands a stored 96-byte block to the sensor. A block no calibration
        can produce (a field out of range) raises ValueError naming the field,
        and nothing is sent, unless force=True."""
        self._device.set_block(_block_bytes(block), bool(force))

    # ---- what the sensor is -----------------------------------------------------------
    def info(self) -> dict:
        """What bring-up learnt: where, address, firmware, OTP identification,
        modulation frequency and unambiguous range, range mode, exposure. No bus
        traffic."""
        return self._device.info()

    def temperature(self) -> float:
        """The chip temperature in degrees Celsius, from its temperature codes."""
        return self._device.temperature_tenths() / 10.0

    @property
    def is_virtual(self) -> bool:
        return self._device.info()["virtual"]

    # ---- the virtual sensor ---------------------------------------------------------------
    def set_scene(self, scene):
        """The virtual sensor only: applies KEY=VALUE pairs onto the scene it
        looks at (keys not named keep their values), e.g. "distance=500"."""
        self._device.update_scene(scene)

    @property
    def scene(self) -> str:
        """The virtual sensor's scene in full, as text; "" on a real bus."""
        return self._device.scene()

    def wait(self, seconds):
        """Lets time pass on the sensor's clock (virtual on the virtual sensor)."""
        if not seconds >= 0:
            raise ValueError("seconds must be 0 or more")
        self._device.wait_us(int(round(seconds * 1e6)))
