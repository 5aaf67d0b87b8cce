"""Several sensors in one process: two, four and eight on one bus and on two
buses through the i2c-dev emulation, each read from its own thread, give each
the readings that sensor gives alone; blocks, calibrations and failures stay
with their sensor; a sensor moved to another address is found there only."""
import json
import textwrap

import pytest

import rq57
from conftest import i2cdev_env, run_json, run_python

READS = 6

# Sensor i looks at its own target, whatever bus and address it has.
def scene(i):
    return f"distance={300 + 150 * i},seed={i + 1},reflectivity=0.{3 + i % 5}"


def placed(n, buses):
    """(bus, addr, scene) of n sensors spread over `buses` buses (1, 3)."""
    return [(1 + (i % buses) * 2, 0x50 + i // buses, scene(i)) for i in range(n)]


READ_CHILD = textwrap.dedent("""
    import json, sys, threading
    import rq57
    where = json.loads(sys.argv[1])
    sensors = [rq57.open(bus=bus, addr=addr, mode="continuous") for bus, addr in where]
    out, errors = {}, {}

    def run(i, s):
        try:
            out[i] = [[r.distance_mm, r.amplitude, r.exposure_us, r.status.value] for r in s.stream(%d)]
        except rq57.Error as e:
            errors[i] = str(e)

    threads = [threading.Thread(target=run, args=(i, s)) for i, s in enumerate(sensors)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in sensors:
        s.close()
    print(json.dumps({"readings": [out.get(i) for i in range(len(sensors))], "errors": errors}))
""" % READS)


def read_on_buses(sensors, **extra):
    buses = sorted({bus for bus, _, _ in sensors})
    two = len(buses) > 1
    scenes = ";".join((f"bus={bus}," if two else "") + f"addr=0x{addr:02x},{s}" for bus, addr, s in sensors)
    env = i2cdev_env(scenes, bus=",".join(map(str, buses)), **extra)
    p = run_python(["-c", READ_CHILD, json.dumps([[bus, addr] for bus, addr, _ in sensors])], env)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def alone():
    """What each sensor reads as the only one on its bus."""
    return {scene(i): read_on_buses([(1, 0x55, scene(i))])["readings"][0] for i in range(8)}


@pytest.mark.parametrize("n, buses", [(2, 1), (4, 1), (8, 1), (2, 2), (4, 2), (8, 2)])
def test_each_sensor_reads_as_it_does_alone(alone, n, buses):
    sensors = placed(n, buses)
    got = read_on_buses(sensors)
    assert got["errors"] == {}
    for (bus, addr, s), readings in zip(sensors, got["readings"]):
        assert readings == alone[s], (bus, hex(addr))


def test_a_fault_on_one_sensor_never_marks_anothers(alone):
    sensors = [(1, 0x50, scene(0)), (1, 0x51, scene(1) + ",fail_read=0x22@3+"), (1, 0x52, scene(2))]
    got = read_on_buses(sensors)
    assert list(got["errors"]) == ["1"]
    assert "the sensor stopped answering: 3 samples in a row failed" in got["errors"]["1"]
    assert got["readings"][0] == alone[scene(0)] and got["readings"][2] == alone[scene(2)]


def test_blocks_and_calibrations_stay_with_their_sensor():
    with rq57.open(sim="distance=150,seed=1") as a, rq57.open(sim="distance=150,seed=2") as b:
        before = b.calibration
        block = a.calibrate("drnu")
        assert a.calibration == block != before
        assert b.calibration == before
        other = bytearray(before)
        other[56] = 7  # crosstalk value, the host's
        b.calibration = bytes(other)
        assert a.calibration == block and b.calibration == bytes(other)


MOVE_CHILD = textwrap.dedent("""
    import json, subprocess
    import rq57
    out = {}
    with rq57.open(bus=1) as s:
        s.change_address(0x56)
        out["addr"] = s.info()["addr"]
        out["reads"] = s.read().ok
        try:
            s.change_address(0x57)
        except rq57.Error as e:
            out["taken"] = str(e)
        try:
            s.change_address(0x78)
        except ValueError as e:
            out["reserved"] = str(e)
    out["scan"] = [(f.addr, f.is_rq57) for f in rq57.scan(1)]
    detect = subprocess.run(["i2cdetect", "-y", "1"], capture_output=True, text=True)
    out["i2cdetect"] = detect.stdout if detect.returncode == 0 else None
    print(json.dumps(out))
""")


def test_a_moved_sensor_answers_at_its_new_address_only(tmp_path):
    session = tmp_path / "session"
    session.touch()
    got = run_json(MOVE_CHILD, i2cdev_env("addr=0x55;addr=0x57", RQ57_SIM_SESSION=session))
    assert got["addr"] == 0x56 and got["reads"]
    assert got["taken"] == ("changing the address failed (address change): another device answers at 0x57 "
                            "on /dev/i2c-1")
    assert "0x08 to 0x77" in got["reserved"]
    assert got["scan"] == [[0x56, True], [0x57, True]]
    if got["i2cdetect"] is not None:  # i2c-tools installed
        assert "50: -- -- -- -- -- -- 56 57 --" in got["i2cdetect"]
