"""What the example scripts share: choosing the sensor from the command line,
putting the target where a step needs it, measuring the error at a distance,
the factory's three calibrations, and writing a file safely.

On the virtual sensor the target is moved by changing the scene; on a real
sensor the operator is asked to move it.
"""
import argparse
import os
import statistics
import tempfile
from typing import Any, Callable, NamedTuple, Optional

import rq57

# A board behind a cover glass, its own calibration unknown: what the examples
# look at on the virtual sensor unless --sim says otherwise.
DEFAULT_SCENE = "xtalk=10,seed=3"

# Targets to range: a grey card. The factory sequence names its own (a dark
# one for crosstalk).
TARGETS = {"grey": ("grey (about 50 %) target", 0.5)}
BOX_MM = 150
STEP_MM = 800


def add_sensor_arguments(parser: argparse.ArgumentParser) -> None:
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--bus", type=int, help="the sensor on /dev/i2c-BUS (default: the virtual sensor)")
    where.add_argument("--sim", metavar="SCENE", default=None,
                       help=f"the virtual sensor looking at SCENE (default {DEFAULT_SCENE!r})")
    parser.add_argument("--addr", type=lambda s: int(s, 0), default=0x55, help="7-bit I2C address (default 0x55)")


def open_sensor(args: argparse.Namespace, **kw: Any) -> rq57.Sensor:
    if args.bus is not None:
        return rq57.open(bus=args.bus, addr=args.addr, **kw)
    return rq57.open(sim=DEFAULT_SCENE if args.sim is None else args.sim, addr=args.addr, **kw)


class Targets:
    """Puts the target at a distance: the scene on the virtual sensor, the operator on a real one."""

    def __init__(self, sensor: rq57.Sensor, ask: Callable[[str], object] = input) -> None:
        self.sensor = sensor
        self.ask = ask

    def place(self, mm: int, target: str = "grey") -> None:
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


def measure(sensor: rq57.Sensor, distance_mm: int, samples: int = 30, settle: int = 5) -> Measurement:
    """Ranges the target at distance_mm: `settle` readings for auto-exposure,
    then `samples` readings; readings without a distance are counted, not used."""
    list(sensor.stream(settle))
    got = [r.distance_mm for r in sensor.stream(samples) if r.distance_mm is not None]
    if not got:
        return Measurement(distance_mm, samples, 0, None, None)
    spread = statistics.pstdev(got) if len(got) > 1 else 0.0
    return Measurement(distance_mm, samples, len(got), statistics.fmean(got) - distance_mm, spread)


def calibrate_all(sensor: rq57.Sensor, targets: Targets, box_mm: int = BOX_MM, step_mm: int = STEP_MM,
                  say: Callable[[str], object] = print) -> bytes:
    """The host's factory sequence (rq57.Sensor.factory): DRNU at the box
    length, crosstalk on a dark target at 800 mm, step-LSB at step_mm, each
    set-up checked and each result verified. Says where each target goes (the
    operator is asked to put it there; the virtual sensor moves its own).
    Returns the block of all three; raises rq57.CalibrationError naming the
    step that failed, with the block from before in force."""
    virtual = sensor.is_virtual  # the sensor is busy with the sequence while place runs

    def place(step: rq57.FactoryStep) -> None:
        say(f"step {step.number}/3, {step.kind} calibration: {step.target} at {step.target_mm} mm ...")
        if not virtual:
            targets.ask(f"Put the {step.target} at {step.target_mm} mm in front of the sensor, then press Enter: ")
    return sensor.factory(box_mm=box_mm, step_mm=step_mm, place=place)


def write_atomically(path: str, data: bytes) -> None:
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
