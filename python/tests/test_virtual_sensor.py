"""The in-process virtual sensor: scenes that move, statuses that only some
scenes give, the calibrations end to end, NumPy missing, and the interpreter's
lock during a real bus wait."""
import statistics
import textwrap

import pytest

import rq57
from conftest import child_env, i2cdev_env, run_json


def settled_mean(sensor, n=10):
    rs = list(sensor.stream(n + 5))[5:]
    assert all(r.ok for r in rs), rs
    return statistics.mean(r.distance_mm for r in rs)


def test_readings_follow_the_target_as_the_scene_changes():
    with rq57.open(sim="distance=800,seed=5") as s:
        for mm in (100, 450, 1200, 2500, 4000):
            s.set_scene(f"distance={mm}")
            assert abs(settled_mean(s) - mm) < 20, mm
        assert "distance=4000" in s.scene


@pytest.mark.parametrize("scene, first, settled", [
    # Too weak at any exposure: auto-exposure goes to its ceiling, still nothing.
    ("distance=6000,reflectivity=0.01", rq57.Status.NO_TARGET, rq57.Status.NO_TARGET),
    # A white target close by saturates at the starting exposure; auto-exposure recovers.
    ("distance=30,reflectivity=1.0", rq57.Status.SATURATED, rq57.Status.OK),
    # The sensor never says a sample is ready: every reading times out.
    ("distance=800,fault=buf_never", rq57.Status.TIMEOUT, rq57.Status.TIMEOUT),
])
def test_statuses_without_a_distance(scene, first, settled):
    with rq57.open(sim=scene) as s:
        rs = [s.read() for _ in range(25)]  # one by one: a stream would end at three timeouts
        ceiling = s.info()["max_exposure_us"]
    assert rs[0].status is first
    assert rs[-1].status is settled
    for r in rs:
        assert (r.distance_mm is None) is (r.status is not rq57.Status.OK)
        assert (r.reason is None) is (r.status not in (rq57.Status.TIMEOUT, rq57.Status.BUS_ERROR))
    if first is rq57.Status.NO_TARGET:
        assert rs[-1].exposure_us == ceiling


def test_the_scene_is_refused_when_it_is_bad_and_kept_as_it_was():
    with rq57.open(sim="distance=500") as s:
        with pytest.raises(ValueError, match="reflectivity"):
            s.set_scene("distance=900,reflectivity=banana")
        assert "distance=500" in s.scene
        assert abs(settled_mean(s) - 500) < 20


def box_length_raw(block):
    return int.from_bytes(block[10:12], "little")


def test_each_drnu_run_uses_its_own_box_length_not_the_previous_runs():
    with rq57.open(sim="distance=200") as s:
        s.calibrate("drnu", target_mm=200)
        assert box_length_raw(s.calibration) == 200 * 24 // 5
        s.set_scene("distance=150")
        s.calibrate("drnu")  # the default box, 150 mm
        assert box_length_raw(s.calibration) == 150 * 24 // 5
        s.set_scene("distance=800")
        assert abs(settled_mean(s) - 800) < 5


def test_the_three_calibrations_take_an_uncalibrated_sensor_to_a_few_millimetres():
    distances = (100, 400, 800, 1500, 2000)
    with rq57.open(sim="xtalk=35,seed=3") as s:
        s.calibration = bytes(rq57.CALIBRATION_SIZE)  # no calibration at all

        def worst_error():
            errors = []
            for mm in distances:
                s.set_scene(f"distance={mm}")
                errors.append(abs(settled_mean(s) - mm))
            return max(errors), min(errors)

        worst, best = worst_error()
        assert best > 20
        s.set_scene("distance=150")
        drnu = s.calibrate("drnu")
        s.set_scene("distance=800,reflectivity=0.012")  # dark: no saturation at 12000 us
        # This cover glass pulls the dark target's reading short by more than
        # the check can tell from a nearer target: it cannot be checked.
        with pytest.raises(rq57.CalibrationError, match="could not be checked"):
            s.calibrate("xtalk")
        xtalk = s.calibrate("xtalk", check=False)
        s.set_scene("reflectivity=0.5")
        steplsb = s.calibrate("steplsb")
        assert steplsb == s.calibration
        assert drnu != bytes(rq57.CALIBRATION_SIZE)
        assert int.from_bytes(drnu[56:60], "little") == 0
        assert int.from_bytes(xtalk[56:60], "little") > 0  # the cover glass was measured
        worst, _ = worst_error()
        assert worst < 5


def test_read_many_without_numpy_is_a_list_of_readings():
    got = run_json(textwrap.dedent("""
        import json, sys
        sys.modules["numpy"] = None  # as if it were not installed
        import rq57
        with rq57.open(sim="distance=800") as s:
            rs = s.read_many(4)
        print(json.dumps([type(rs).__name__, [type(r).__name__ for r in rs], [r.status.value for r in rs]]))
    """), child_env())
    assert got == ["list", ["Reading"] * 4, ["ok"] * 4]


def test_other_threads_run_while_a_reading_waits_on_the_bus():
    # Real time here: the emulated sensor runs on the real clock, so a reading
    # spends tens of milliseconds in the transport's sleeps and the frame.
    got = run_json(textwrap.dedent("""
        import json, threading, time
        import rq57
        stamps, running = [], True
        def spin():
            while running:
                stamps.append(time.perf_counter())
        with rq57.open(bus=1) as s:
            s.read()
            t = threading.Thread(target=spin)
            t.start()
            time.sleep(0.01)
            reads = []
            for _ in range(3):
                t0 = time.perf_counter()
                s.read()
                reads.append((t0, time.perf_counter()))
            running = False
            t.join()
        gaps = []
        for t0, t1 in reads:
            inside = [x for x in stamps if t0 <= x <= t1]
            gaps += [b - a for a, b in zip([t0] + inside, inside + [t1])]
        print(json.dumps(dict(shortest_read=min(t1 - t0 for t0, t1 in reads), longest_gap=max(gaps))))
    """), i2cdev_env("distance=800", RQ57_SIM_CLOCK="real"))
    assert got["shortest_read"] > 0.02
    # Holding the lock through a reading would stop the spinning thread for all
    # of it; with the lock released it runs through the reading, and only a
    # machine too loaded to schedule it for most of a reading could fail this.
    assert got["longest_gap"] < got["shortest_read"] * 3 / 4
