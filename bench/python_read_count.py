"""The Python module's readings, for bench/callgrind_python.sh to count.

    python_read_count.py MODE N

Opens the virtual sensor (continuous, a target at 800 mm) and takes N
readings: MODE "open" takes none (the start-up that the others share),
"read" calls Sensor.read() N times, "many" calls Sensor.read_many(N) once.
"""
import sys

import numpy  # noqa: F401  (imported in every mode, so that it counts in none)

import rq57


def main() -> None:
    mode, n = sys.argv[1], int(sys.argv[2])
    with rq57.open(sim="distance=800", mode="continuous") as sensor:
        if mode == "read":
            for _ in range(n):
                sensor.read()
        elif mode == "many":
            sensor.read_many(n)
        elif mode != "open":
            raise SystemExit(f"unknown mode {mode!r}")


if __name__ == "__main__":
    main()
