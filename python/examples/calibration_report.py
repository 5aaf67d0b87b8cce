#!/usr/bin/env python3
"""Calibration report: ranges over a set of distances before and after the
three calibrations and draws the error and the spread against distance, so
that one look shows what calibration does. Writes a PNG and the numbers as CSV.

    python3 calibration_report.py                        # the virtual sensor
    python3 calibration_report.py --bus 1 --out report   # a real one (you move the target)

"Before" is the sensor without any calibration (a block of zeros handed to
it: the chip's own correction off), or with --before as-is the block it holds.
Nothing is stored on the sensor: its block lives in registers until power-off.
"""
import argparse
import csv
import os
import sys
from typing import Callable, List, Optional, Sequence

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402

import rq57  # noqa: E402
from station import Measurement, Targets, add_sensor_arguments, calibrate_all, measure, open_sensor  # noqa: E402

DISTANCES = (100, 200, 300, 500, 800, 1200, 1600, 2000)
CSV_FIELDS = ("phase", "distance_mm", "samples", "valid", "mean_error_mm", "spread_mm")


def sweep(sensor: rq57.Sensor, targets: Targets, distances: Sequence[int], samples: int,
          say: Callable[[str], object]) -> List[Measurement]:
    out = []
    for mm in distances:
        targets.place(mm)
        m = measure(sensor, mm, samples)
        say(f"  {mm:5d} mm: " + (f"error {m.mean_error_mm:+7.1f} mm, spread {m.spread_mm:5.1f} mm"
                                 if m.valid else "no distance") + f" ({m.valid}/{m.samples})")
        out.append(m)
    return out


def write_csv(path: str, before: List[Measurement], after: List[Measurement]) -> None:
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(CSV_FIELDS)
        for phase, rows in (("before", before), ("after", after)):
            for m in rows:
                w.writerow([phase, m.distance_mm, m.samples, m.valid,
                            "" if m.mean_error_mm is None else f"{m.mean_error_mm:.2f}",
                            "" if m.spread_mm is None else f"{m.spread_mm:.2f}"])


def plot(path: str, before: List[Measurement], after: List[Measurement], title: str) -> None:
    fig, (err_ax, spread_ax) = plt.subplots(2, 1, figsize=(8, 7.5), sharex=True, constrained_layout=True)
    styles = (("before calibration", before, "#c0392b", "o"), ("after calibration", after, "#1e8449", "s"))
    for label, rows, color, marker in styles:
        measured = [m for m in rows if m.mean_error_mm is not None]
        xs = [m.distance_mm for m in measured]
        err_ax.plot(xs, [abs(m.mean_error_mm or 0.0) for m in measured], marker=marker, color=color, lw=2,
                    label=label)
        spread_ax.plot(xs, [m.spread_mm for m in measured], marker=marker, color=color, lw=2, label=label)
    worst_before = max((abs(m.mean_error_mm) for m in before if m.mean_error_mm is not None), default=float("nan"))
    worst_after = max((abs(m.mean_error_mm) for m in after if m.mean_error_mm is not None), default=float("nan"))
    err_ax.set_title(f"{title}\nworst error {worst_before:.1f} mm before, {worst_after:.1f} mm after calibration")
    err_ax.set_ylabel("|mean error| (mm)")
    err_ax.set_ylim(bottom=0)
    spread_ax.set_ylabel("spread, 1 sigma (mm)")
    spread_ax.set_ylim(bottom=0)
    spread_ax.set_xlabel("target distance (mm)")
    for ax in (err_ax, spread_ax):
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    add_sensor_arguments(parser)
    parser.add_argument("--out", default="calibration_report",
                        help="path without extension: OUT.png and OUT.csv (default calibration_report)")
    parser.add_argument("--distances", default=",".join(map(str, DISTANCES)),
                        help="comma-separated distances in mm")
    parser.add_argument("--samples", type=int, default=30, help="readings per distance (default 30)")
    parser.add_argument("--before", choices=("blank", "as-is"), default="blank",
                        help="'blank': no calibration before (default); 'as-is': the block the sensor holds")
    args = parser.parse_args(argv)
    try:
        distances = [int(d) for d in args.distances.split(",")]
    except ValueError:
        parser.error(f"--distances {args.distances!r}: millimetres separated by commas")
    if not distances or min(distances) <= 0 or args.samples < 2:
        parser.error("need at least one positive distance and two samples")

    def say(text: str) -> None:
        print(text, flush=True)

    try:
        with open_sensor(args) as sensor:
            targets = Targets(sensor)
            if args.before == "blank":
                sensor.calibration = bytes(rq57.CALIBRATION_SIZE)
            say("before calibration:")
            before = sweep(sensor, targets, distances, args.samples, say)
            calibrate_all(sensor, targets, say=say)
            say("after calibration:")
            after = sweep(sensor, targets, distances, args.samples, say)
            where = sensor.info()["where"]
    except (rq57.Error, OSError) as e:
        print(f"calibration_report: {e}", file=sys.stderr)
        return 1

    write_csv(args.out + ".csv", before, after)
    plot(args.out + ".png", before, after, f"Ranging error against distance, {where}")
    say(f"wrote {os.path.abspath(args.out)}.png and .csv")
    return 0


if __name__ == "__main__":
    sys.exit(main())
