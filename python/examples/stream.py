#!/usr/bin/env python3
"""Streams readings from an RQ57 until Ctrl-C (or -n readings).

    python3 stream.py                      # the virtual sensor
    python3 stream.py --bus 1 -n 20        # /dev/i2c-1
    python3 stream.py --sim distance=300,reflectivity=0.2 --interval 0.1
"""
import argparse
import sys
from typing import List, Optional

import rq57
from station import add_sensor_arguments, open_sensor


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    add_sensor_arguments(parser)
    parser.add_argument("-n", type=int, default=None, help="number of readings (default: until Ctrl-C)")
    parser.add_argument("--interval", type=float, default=None, help="seconds from one reading to the next")
    parser.add_argument("--continuous", action="store_true", help="continuous measurement")
    parser.add_argument("--calib", help="hand this 96-byte calibration block to the sensor first")
    args = parser.parse_args(argv)

    try:
        with open_sensor(args, mode="continuous" if args.continuous else "single", calib=args.calib) as sensor:
            print(f"# {sensor}", flush=True)
            print(f"{'time s':>9} {'distance mm':>12} {'amplitude':>10} {'exposure us':>12}  status")
            for r in sensor.stream(n=args.n, interval=args.interval):
                dist = "-" if r.distance_mm is None else r.distance_mm
                note = f" ({r.reason})" if r.reason else ""
                print(f"{r.timestamp:9.3f} {dist:>12} {r.amplitude:>10} {r.exposure_us:>12}  {r.status.value}{note}",
                      flush=True)
    except KeyboardInterrupt:
        return 130
    except (rq57.Error, OSError, ValueError) as e:
        print(f"stream: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
