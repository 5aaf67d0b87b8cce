#!/usr/bin/env python3
"""Reads several RQ57s at once, each from a thread of its own, and sums up each one's readings.

    python3 several_sensors.py                                  # four virtual sensors
    python3 several_sensors.py --bus 1 --addr 0x55,0x56,0x57    # three on /dev/i2c-1
    python3 several_sensors.py --bus 1,3 -n 50                  # one at 0x55 on each of two buses

Each sensor has its own lock and its own copy of the driver's state, and the
interpreter's lock is released while a sensor works: the threads read side by
side, in continuous mode each at its sensor's own rate.
"""
import argparse
import statistics
import sys
import threading
from typing import Dict, List, NamedTuple, Optional

import rq57

# The virtual sensors, when no bus is given: targets at four distances.
VIRTUAL = ["distance=300,seed=1", "distance=600,seed=2", "distance=900,seed=3", "distance=1200,seed=4"]


class Place(NamedTuple):
    bus: Optional[int]  # None: a virtual sensor
    addr: int
    scene: str = ""

    def __str__(self) -> str:
        where = f"/dev/i2c-{self.bus}" if self.bus is not None else "virtual"
        return f"{where}@0x{self.addr:02x}"


def places(args: argparse.Namespace) -> List[Place]:
    addrs = [int(a, 0) for a in args.addr.split(",")]
    if args.bus is None:
        return [Place(None, addrs[0] + i, scene) for i, scene in enumerate(VIRTUAL)]
    return [Place(int(bus), addr) for bus in args.bus.split(",") for addr in addrs]


def read_one(place: Place, n: int, out: Dict[str, List[rq57.Reading]], errors: Dict[str, str]) -> None:
    try:
        if place.bus is None:
            sensor = rq57.open(sim=f"addr=0x{place.addr:02x},{place.scene}", addr=place.addr, mode="continuous")
        else:
            sensor = rq57.open(bus=place.bus, addr=place.addr, mode="continuous")
        with sensor:
            out[str(place)] = list(sensor.stream(n))
    except (rq57.Error, OSError, ValueError) as e:
        errors[str(place)] = str(e)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--bus", help="the sensors on /dev/i2c-BUS (BUS,BUS,... several buses; default: virtual)")
    parser.add_argument("--addr", default="0x55", help="their 7-bit addresses, ADDR,ADDR,... (default 0x55)")
    parser.add_argument("-n", type=int, default=20, help="readings from each sensor (default 20)")
    args = parser.parse_args(argv)

    readings: Dict[str, List[rq57.Reading]] = {}
    errors: Dict[str, str] = {}
    threads = [threading.Thread(target=read_one, args=(p, args.n, readings, errors)) for p in places(args)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    print(f"{'sensor':<18} {'readings':>8} {'mean mm':>9} {'min mm':>7} {'max mm':>7} {'no distance':>12}")
    for place in places(args):
        name = str(place)
        if name in errors:
            print(f"{name:<18} {errors[name]}")
            continue
        mm = [r.distance_mm for r in readings[name] if r.distance_mm is not None]
        mean = f"{statistics.fmean(mm):9.1f}" if mm else f"{'-':>9}"
        low, high = (f"{min(mm):7d}", f"{max(mm):7d}") if mm else (f"{'-':>7}", f"{'-':>7}")
        print(f"{name:<18} {len(readings[name]):>8} {mean} {low} {high} {len(readings[name]) - len(mm):>12}")
    for name, why in errors.items():
        print(f"several_sensors: {name}: {why}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
