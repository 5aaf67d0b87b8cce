"""The in-process virtual sensor: scenes that move, statuses that only some
scenes give, the calibrations end to end, NumPy present and missing, and the
interpreter's lock while a host call is blocked."""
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
        # The cover glass pulls the dark target's reading short; the check
        # finds where it stands all the same.
        xtalk = s.calibrate("xtalk")
        s.set_scene("reflectivity=0.5")
        steplsb = s.calibrate("steplsb")
        assert steplsb == s.calibration
        assert drnu != bytes(rq57.CALIBRATION_SIZE)
        assert int.from_bytes(drnu[56:60], "little") == 0
        assert int.from_bytes(xtalk[56:60], "little") > 0  # the cover glass was measured
        worst, _ = worst_error()
        assert worst < 5


def test_the_factory_sequence_tells_each_step_and_keeps_the_old_block_when_it_stops():
    with rq57.open(sim="xtalk=35,seed=3") as s:
        before = s.calibration
        told = []
        block = s.factory(place=told.append)
        assert [(t.number, t.kind, t.target_mm) for t in told] == [(1, "drnu", 150), (2, "xtalk", 800), (3, "steplsb", 800)]
        assert block == s.calibration != before
        assert int.from_bytes(block[56:60], "little") > 0  # the crosstalk step's value

        class Halt(Exception):
            pass

        def halt(step):
            raise Halt()

        for place, raises in ((lambda step: step.number < 2, rq57.CalibrationError), (halt, Halt)):
            s.calibration = before
            with pytest.raises(raises):
                s.factory(place=place)
            assert s.calibration == before
        s.set_scene("distance=800")
        assert s.read().ok  # it ranges as before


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


def test_read_many_marks_a_reading_without_distance_as_a_reading_does():
    np = pytest.importorskip("numpy")
    with rq57.open(sim="distance=800") as s:
        list(s.stream(5))
        a = s.read_many(2)
        s.set_scene("fault=buf_never")
        a = np.ma.concatenate([a, s.read_many(2)])
    assert a["distance_mm"].mask.tolist() == [False, False, True, True]
    assert a["distance_mm"].tolist()[2:] == [None, None]
    assert list(a["status"]) == ["ok", "ok", "timeout", "timeout"]
    assert abs(a["distance_mm"].mean() - 800) < 15  # the missing ones left out
    r = rq57.Reading(None, 0, 100, rq57.Status.TIMEOUT, 0.0)
    assert r.status == a["status"][2] and r.distance_mm == a["distance_mm"].tolist()[2]


# The child holds the emulation's session journal locked, so a reading started
# in another thread blocks inside the host call on the journal's lock. The main
# thread must then run Python code (watch the lock's queue and let it go) while
# the reading is blocked: a reading that kept the interpreter's lock would
# leave it no way to, and the child would hang.
LOCK_HELD_CHILD = textwrap.dedent("""
    import fcntl, json, os, threading
    import rq57
    journal = os.environ["RQ57_SIM_SESSION"]
    st = os.stat(journal)
    me = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino} "

    def reading_waits_for_the_lock():
        with open("/proc/locks") as f:
            return any("-> FLOCK" in line and me in line for line in f)

    with rq57.open(bus=1) as s:
        s.read()
        lock = os.open(journal, os.O_RDWR)
        fcntl.flock(lock, fcntl.LOCK_EX)
        got = []
        reader = threading.Thread(target=lambda: got.append(s.read()))
        reader.start()
        while not reading_waits_for_the_lock():
            pass
        seen_blocked = reader.is_alive() and not got
        fcntl.flock(lock, fcntl.LOCK_UN)
        reader.join()
    print(json.dumps(dict(seen_blocked=seen_blocked, ok=got[0].ok, dist=got[0].distance_mm)))
""")


def test_other_threads_run_while_a_reading_is_blocked_in_the_host_call(tmp_path):
    journal = tmp_path / "session"
    journal.touch()
    got = run_json(LOCK_HELD_CHILD, i2cdev_env("distance=800", RQ57_SIM_SESSION=journal))
    assert got["seen_blocked"] and got["ok"] and abs(got["dist"] - 800) < 20
