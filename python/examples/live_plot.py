#!/usr/bin/env python3
"""A live view of an RQ57: distance and amplitude over the last seconds.

    python3 live_plot.py                          # the virtual sensor, its target moving
    python3 live_plot.py --bus 1                  # a real one
    python3 live_plot.py --png live.png -n 300    # a picture of 300 readings

With a display the plot follows the readings as they come (a matplotlib
animation; close the window to stop). Without one (neither DISPLAY nor
WAYLAND_DISPLAY set), or with --png, it takes -n readings and writes them as
a PNG. On the virtual sensor the target moves back and forth between 300 and
1500 mm unless --sim places it; readings without a distance leave a gap in
the distance line and show as marks along the bottom of the plot. A sensor
that stops answering (three failed readings in a row) ends the view; the
picture then shows what came before, and the status is 1.
"""
import argparse
import collections
import math
import os
import sys
from typing import Any, Deque, Iterator, List, Optional

import matplotlib

import rq57
from station import add_sensor_arguments, open_sensor

WINDOW_S = 10.0        # seconds of readings on show
SWEEP_MM = (300, 1500)  # where the virtual target moves between
SWEEP_PERIOD_S = 8.0


def has_display() -> bool:
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def swept_distance(t: float) -> int:
    """Where the moving virtual target stands at `t` seconds."""
    low, high = SWEEP_MM
    return round(low + (high - low) * (1 - math.cos(2 * math.pi * t / SWEEP_PERIOD_S)) / 2)


def readings(sensor: rq57.Sensor, n: Optional[int], interval: float, sweep: bool) -> Iterator[rq57.Reading]:
    """The sensor's readings; on the virtual sensor with `sweep` the target moves first."""
    for r in sensor.stream(n=n, interval=interval):
        if sweep:
            sensor.set_scene(f"distance={swept_distance(r.timestamp)}")
        yield r


class LivePlot:
    """Two panes over a sliding window of time: distance above, amplitude below."""

    def __init__(self, title: str, window_s: float = WINDOW_S) -> None:
        import matplotlib.pyplot as plt

        self.window_s = window_s
        self.kept: Deque[rq57.Reading] = collections.deque()
        self.failed = 0
        self.fig, (self.dist_ax, self.amp_ax) = plt.subplots(2, 1, figsize=(9, 6), sharex=True,
                                                             constrained_layout=True)
        self.fig.suptitle(title)
        (self.dist_line,) = self.dist_ax.plot([], [], color="#1f77b4", lw=1.5)
        (self.gap_marks,) = self.dist_ax.plot([], [], "x", color="#d62728", ms=6, label="no distance")
        (self.amp_line,) = self.amp_ax.plot([], [], color="#ff7f0e", lw=1.5)
        self.dist_ax.set_ylabel("distance (mm)")
        self.amp_ax.set_ylabel("amplitude")
        self.amp_ax.set_xlabel("time on the sensor's clock (s)")
        for ax in (self.dist_ax, self.amp_ax):
            ax.grid(True, alpha=0.3)

    def add(self, r: rq57.Reading) -> List[Any]:
        """Takes one reading into the window and redraws the lines; returns what changed."""
        self.kept.append(r)
        if not r.ok:
            self.failed += 1
            if self.failed == 1:
                self.dist_ax.legend(loc="upper right")
        while self.kept and self.kept[0].timestamp < r.timestamp - self.window_s:
            self.kept.popleft()
        times = [k.timestamp for k in self.kept]
        self.dist_line.set_data(times, [math.nan if k.distance_mm is None else k.distance_mm for k in self.kept])
        self.amp_line.set_data(times, [k.amplitude for k in self.kept])
        distances = [k.distance_mm for k in self.kept if k.distance_mm is not None]
        top = max(distances, default=1000) * 1.15
        self.gap_marks.set_data([k.timestamp for k in self.kept if not k.ok],
                                [0.02 * top for k in self.kept if not k.ok])
        start = max(0.0, r.timestamp - self.window_s)
        self.dist_ax.set_xlim(start, start + self.window_s)
        self.dist_ax.set_ylim(0, top)
        self.amp_ax.set_ylim(0, max(max((k.amplitude for k in self.kept), default=0), 100) * 1.15)
        self.dist_ax.set_title(f"{r.distance_mm if r.ok else r.status.value} mm, amplitude {r.amplitude}, "
                               f"exposure {r.exposure_us} us; {self.failed} without a distance", fontsize=10)
        return [self.dist_line, self.amp_line, self.gap_marks]


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    add_sensor_arguments(parser)
    parser.add_argument("-n", type=int, default=None,
                        help="number of readings (default: until the window closes; 200 for a PNG)")
    parser.add_argument("--interval", type=float, default=0.05, help="seconds from one reading to the next")
    parser.add_argument("--png", metavar="FILE", help="write a picture instead of showing the plot")
    args = parser.parse_args(argv)
    if args.n is not None and args.n <= 0:
        parser.error("-n must be a positive count")

    to_file = args.png is not None or not has_display()
    if to_file:
        matplotlib.use("Agg")  # files only, no display needed
    png = args.png or "live_plot.png"
    try:
        with open_sensor(args) as sensor:
            sweep = sensor.is_virtual and args.sim is None
            view = LivePlot(f"RQ57 on {sensor.info()['where']}")
            stream = readings(sensor, args.n or 200 if to_file else args.n, args.interval, sweep)
            if to_file:
                try:
                    for r in stream:
                        view.add(r)
                finally:  # a sensor that is gone ends the stream: what it gave is still shown
                    view.fig.savefig(png, dpi=100)
                    print(f"wrote {os.path.abspath(png)} ({len(view.kept)} readings on show)")
                return 0
            import matplotlib.animation as animation
            import matplotlib.pyplot as plt

            shown = animation.FuncAnimation(view.fig, lambda _: view.add(next(stream)), interval=args.interval * 1e3,
                                            frames=args.n, repeat=False, cache_frame_data=False)
            plt.show()
            del shown
    except KeyboardInterrupt:
        return 130
    except (rq57.Error, OSError, ValueError) as e:
        print(f"live_plot: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
