"""What the example scripts share: choosing the sensor from the command line,
putting the target where a step needs it, measuring the error at a distance,
the factory's three calibrations, and writing a file safely.

On the virtual sensor the target is moved by changing the scene; on a real
sensor the operator is asked to move it.
"""
import os
import statistics
import tempfile
from typing import NamedTuple, Optional

import rq57

# A board behind a cover glass, its own calibration unknown: what the examples
# look at on the virtual sensor unless --sim says otherwise. A stronger cover
# glass pulls the dark crosstalk target's reading short by more than the
# crosstalk check can tell from a nearer target (docs/calibration.md).
DEFAULT_SCENE = "xtalk=10,seed=3"

# Targets the calibrations need: a grey card for DRNU and step-LSB, a dark one
# for crosstalk (a bright one saturates at the crosstalk calibration's 12000 us).
TARGETS = {"grey": ("grey (about 50 %) target", 0.5), "dark": ("dark (about 1 %) target", 0.012)}
BOX_MM = 150
XTALK_MM = 800
STEP_MM = 800


def add_sensor_arguments(parser):
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--bus", type=int, help="the sensor on /dev/i2c-BUS (default: the virtual sensor)")
    where.add_argument("--sim", metavar="SCENE", default=None,
                       help=f"the virtual sensor looking at SCENE (default {DEFAULT_SCENE!r})")
    parser.add_argument("--addr", type=lambda s: int(s, 0), default=0x55, help="7-bit I2C address (default 0x55)")


def open_sensor(args, **kw):
    if args.bus is not None:
        return rq57.open(bus=args.bus, addr=args.addr, **kw)
    return rq57.open(sim=DEFAULT_SCENE if args.sim is None else args.sim, addr=args.addr, **kw)


class Targets:
    """Puts the target at a distance: the scene on the virtual sensor, the operator on a real one."""

    def __init__(self, sensor, ask=input):
        self.sensor = sensor
        self.ask = ask

    def place(self, mm, target="grey"):
        words, reflectivity = TARGETS[target]
        if self.sensor.is_virtual:
            self.sensor.set_scene(f"distance={mm},reflectivity={reflectivity}")
        else:
            self.ask(f"Put the {words} at {mm} mm in front of the sensor, then press Enter: ")


class Measurement(NamedTuple):
    distance_mm: int
    samples: int
    valid: int                    # readings with a distance
    mean_error_mm: Optional[float]
    spread_mm: Optional[float]    # standard deviation of the distances


def measure(sensor, distance_mm, samples=30, settle=5):
    """Ranges the target at distance_mm: `settle` readings for auto-exposure,
    then `samples` readings; readings without a distance are counted, not used."""
    list(sensor.stream(settle))
    got = [r.distance_mm for r in sensor.stream(samples) if r.ok]
    if not got:
        return Measurement(distance_mm, samples, 0, None, None)
    spread = statistics.pstdev(got) if len(got) > 1 else 0.0
    return Measurement(distance_mm, samples, len(got), statistics.fmean(got) - distance_mm, spread)


def calibrate_all(sensor, targets, box_mm=BOX_MM, step_mm=STEP_MM, say=print):
    """The factory's order: DRNU at the box length, crosstalk on a dark target
    at 800 mm, step-LSB at step_mm. Returns the final block; raises
    rq57.CalibrationError at the first calibration that fails."""
    for kind, mm, target, target_mm in (("drnu", box_mm, "grey", box_mm),
                                        ("xtalk", XTALK_MM, "dark", None),
                                        ("steplsb", step_mm, "grey", step_mm)):
        targets.place(mm, target)
        say(f"{kind} calibration, target at {mm} mm ...")
        sensor.calibrate(kind, target_mm=target_mm)
    return sensor.calibration


def write_atomically(path, data):
    """Writes `data` to `path` whole or not at all: a temporary file in the same
    folder, flushed to disk, then renamed over the name. A file that was there
    keeps its mode; a new one gets the usual mode (0666 less the umask)."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-", suffix=os.path.basename(path))
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    dir_fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)
