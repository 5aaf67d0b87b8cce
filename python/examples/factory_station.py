#!/usr/bin/env python3
"""A factory calibration station: bring the board's RQ57 up, run the host's
factory sequence (DRNU, crosstalk and step-LSB, each set-up checked and each
result verified, as `rq57 calibrate factory` runs it), verify the ranging at a
second distance, and save the calibration block under the name the station
gives (the board's serial number). The block is saved only when every step
passed.

    python3 factory_station.py SN-0042                  # the virtual sensor
    python3 factory_station.py SN-0042 --bus 1 --out /srv/blocks

Exit status 0: passed and saved; 1: a step failed (nothing saved); 2: bad
arguments. At the next start the application hands the block back:
rq57.open(bus=1, calib="/srv/blocks/SN-0042.rq57").
"""
import argparse
import os
import re
import sys
from typing import List, Optional

import rq57
from station import Targets, add_sensor_arguments, calibrate_all, measure, open_sensor, write_atomically

# The serial becomes a file name: letters, digits, dot, dash and underscore,
# so that no serial can name a file elsewhere.
SERIAL = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("serial", help="the board's serial number: the block is saved as SERIAL.rq57")
    add_sensor_arguments(parser)
    parser.add_argument("--out", default=".", help="folder for the block (default: here)")
    parser.add_argument("--verify-mm", type=int, default=1200, help="the second distance (default 1200 mm)")
    parser.add_argument("--tolerance-mm", type=float, default=10.0,
                        help="largest mean error at the second distance (default 10 mm)")
    args = parser.parse_args(argv)
    if not SERIAL.fullmatch(args.serial):
        parser.error(f"serial {args.serial!r}: 1 to 64 letters, digits, '.', '-' or '_', not starting with '.'")
    if not os.path.isdir(args.out):
        parser.error(f"--out {args.out}: not a folder")
    path = os.path.join(args.out, args.serial + ".rq57")

    try:
        with open_sensor(args) as sensor:
            info = sensor.info()
            print(f"{args.serial}: {info['where']}, firmware {info['firmware'][0]}.{info['firmware'][1]}, "
                  f"{info['freq_mhz']} MHz")
            targets = Targets(sensor)
            block = calibrate_all(sensor, targets, say=lambda text: print(f"{args.serial}: {text}", flush=True))

            targets.place(args.verify_mm)
            m = measure(sensor, args.verify_mm, samples=20)
            if m.valid < m.samples or m.mean_error_mm is None or m.spread_mm is None:
                print(f"{args.serial}: FAIL: {m.samples - m.valid} of {m.samples} readings at "
                      f"{args.verify_mm} mm had no distance", file=sys.stderr)
                return 1
            if abs(m.mean_error_mm) > args.tolerance_mm:
                print(f"{args.serial}: FAIL: mean error {m.mean_error_mm:+.1f} mm at {args.verify_mm} mm "
                      f"(at most {args.tolerance_mm} mm)", file=sys.stderr)
                return 1
            print(f"{args.serial}: verified at {args.verify_mm} mm: mean error {m.mean_error_mm:+.1f} mm, "
                  f"spread {m.spread_mm:.1f} mm")
    except (rq57.Error, OSError) as e:  # a calibration error is an rq57.Error too
        print(f"{args.serial}: FAIL: {e}", file=sys.stderr)
        return 1

    write_atomically(path, block)
    print(f"{args.serial}: PASS, calibration block saved to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
