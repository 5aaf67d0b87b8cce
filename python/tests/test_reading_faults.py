"""Every reading after a failed bus access is right or marked failed.

One process runs the sweep: for each bus access of forty readings, a new
virtual sensor whose scene fails that one access (fail_at counts the accesses
from power-on, bring-up included, so the sweep starts after bring-up's). Every reading must be within the healthy
run's spread or a failed reading with its reason, never a wrong distance,
NO_TARGET or SATURATED, and from the second sample after the fault on every
reading must be right.
"""
import pytest

import rq57

SCENE = "distance=800"
READINGS = 40
NOISE_MM = 3


def run(mode, fail_at=None):
    scene = SCENE if fail_at is None else f"{SCENE},fail_at={fail_at}"
    s = rq57.open(sim=scene, mode=mode)
    rs = [s.read() for _ in range(READINGS)]
    try:
        s.close()
    except rq57.Error:
        pass  # the access that fails may be the stop's
    return rs


def opens(mode, fail_at):
    try:
        with rq57.open(sim=f"{SCENE},fail_at={fail_at}", mode=mode):
            return True
    except rq57.Error:
        return False


def first_ranging_access(mode):
    """The first access after bring-up: every access of bring-up but the boot
    probe's fails it, so the first that lets it through is found by halving."""
    low, high = 1, 20000  # a failed first probe is probed again
    while low < high:
        mid = (low + high) // 2
        if opens(mode, mid) and all(opens(mode, k) for k in range(mid + 1, mid + 3)):
            high = mid
        else:
            low = mid + 1
    return low


# The accesses of forty readings on this scene, and a little more.
ACCESSES = {"single": 2400, "continuous": 2600}


@pytest.mark.parametrize("mode", ["single", "continuous"])
def test_every_reading_after_one_failed_access_is_right_or_failed(mode):
    healthy = run(mode)
    assert all(r.ok for r in healthy)
    low = min(r.distance_mm for r in healthy) - NOISE_MM
    high = max(r.distance_mm for r in healthy) + NOISE_MM
    start = first_ranging_access(mode)

    points = wrong = late = 0
    problems = []
    for k in range(start, start + ACCESSES[mode]):
        rs = run(mode, k)
        points += 1
        failed = [i for i, r in enumerate(rs) if r.status is not rq57.Status.OK]
        first = failed[0] if failed else READINGS
        for i, r in enumerate(rs):
            if r.ok and low <= r.distance_mm <= high:
                continue
            if r.status in (rq57.Status.BUS_ERROR, rq57.Status.TIMEOUT, rq57.Status.FAILED):
                assert r.distance_mm is None and r.reason
                if i >= first + 2:
                    late += 1
                    problems.append((k, i, "still failed"))
                continue
            wrong += 1
            problems.append((k, i, r.status.value, r.distance_mm))
    print(f"reading faults (python): {mode}: {points} fault points, {wrong} wrong or misreported readings, "
          f"{late} not right again within two samples")
    assert (wrong, late) == (0, 0), problems[:5]
