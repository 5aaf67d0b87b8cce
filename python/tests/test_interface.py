"""The interface of rq57 on a sensor looking at a target at 800 mm.

Run twice by ctest: on the in-process virtual sensor, and (RQ57_TEST_BUS set)
on /dev/i2c-N through the driver's i2c-dev transport with the i2c-dev
emulation preloaded into the interpreter (RQ57_SIM holds the same scene).
On the bus the sensor stays powered from test to test, as a real one does.
"""
import fractions
import os
import pickle
import pydoc
import re
import errno
import threading
import traceback

import pytest

import rq57

BUS = int(os.environ["RQ57_TEST_BUS"]) if os.environ.get("RQ57_TEST_BUS") else None
SCENE = "distance=800,seed=3"
TARGET_MM = 800


def open_sensor(**kw):
    if BUS is not None:
        return rq57.open(bus=BUS, **kw)
    return rq57.open(sim=SCENE, **kw)


@pytest.fixture
def sensor():
    with open_sensor() as s:
        yield s


def settled(sensor, n=8):
    """Readings after auto-exposure has found its level."""
    list(sensor.stream(5))
    return list(sensor.stream(n))


def test_the_backend_is_the_one_asked_for(sensor):
    info = sensor.info()
    assert info["virtual"] is (BUS is None)
    assert info["where"] == ("the virtual RQ57" if BUS is None else f"/dev/i2c-{BUS}")
    assert info["addr"] == 0x55
    assert info["freq_mhz"] == 24
    assert info["unambiguous_range_mm"] == 6250
    assert info["auto_exposure"] is True


def test_a_reading_is_an_immutable_distance_with_its_status(sensor):
    for r in settled(sensor):
        assert isinstance(r, rq57.Reading)
        assert r.status is rq57.Status.OK and r.ok and r.reason is None
        assert isinstance(r.distance_mm, int)
        assert abs(r.distance_mm - TARGET_MM) < 15
        assert 100 < r.amplitude < 4000
        assert 0 < r.exposure_us <= sensor.info()["max_exposure_us"]
    with pytest.raises(AttributeError):
        r.distance_mm = 5


def test_stream_yields_n_readings_in_time_order_spaced_by_the_interval(sensor):
    readings = list(sensor.stream(n=4, interval=0.25))
    assert len(readings) == 4
    gaps = [b.timestamp - a.timestamp for a, b in zip(readings, readings[1:])]
    if BUS is None:
        # A reading's time is when its sample came in, after the start the
        # interval spaces; a sample takes a few milliseconds more or less as
        # auto-exposure moves.
        assert all(0.24 <= g < 0.35 for g in gaps), gaps
    else:
        # Through the emulation the clock is the real one plus the virtual
        # waits, so a loaded machine moves the gaps: their order is what holds.
        assert all(g > 0 for g in gaps), gaps
    assert list(sensor.stream(n=0)) == []
    endless = sensor.stream()
    assert [next(endless).ok for _ in range(3)] == [True] * 3


@pytest.mark.parametrize("n, interval", [(-1, None), (1.5, None), ("3", None), (2, -0.1), (2, float("nan"))])
def test_stream_refuses_bad_counts_and_intervals(sensor, n, interval):
    with pytest.raises(ValueError):
        next(sensor.stream(n=n, interval=interval))


def test_read_many_gives_a_structured_array(sensor):
    np = pytest.importorskip("numpy")
    settled(sensor)
    a = sensor.read_many(6)
    assert isinstance(a, np.ndarray) and a.shape == (6,)
    assert a.dtype.names == ("distance_mm", "amplitude", "exposure_us", "status", "timestamp")
    assert (a["status"] == "ok").all()
    assert (abs(a["distance_mm"] - TARGET_MM) < 15).all()
    assert (np.diff(a["timestamp"]) > 0).all()


def test_the_calibration_block_goes_out_and_comes_back(sensor):
    block = sensor.calibration
    assert isinstance(block, bytes) and len(block) == rq57.CALIBRATION_SIZE
    changed = bytearray(block)
    changed[60] ^= 0x5A  # a reserved byte: ranging stays as it was
    sensor.calibration = changed
    assert sensor.calibration == bytes(changed)
    sensor.calibration = memoryview(block)
    assert sensor.calibration == block


@pytest.mark.parametrize("block", [bytes(0), bytes(1), bytes(95), bytes(97), bytearray(200), "x" * 96, [0] * 96, None])
def test_a_block_that_is_not_96_bytes_is_refused_and_changes_nothing(sensor, block):
    before = sensor.calibration
    with pytest.raises(ValueError, match="96 bytes"):
        sensor.calibration = block
    assert sensor.calibration == before


def test_open_hands_a_stored_block_in(tmp_path):
    with open_sensor() as s:
        stored = bytearray(s.calibration)
    stored[61] = 0x33
    path = tmp_path / "board-0042.rq57"
    path.write_bytes(bytes(stored))
    for calib in (bytes(stored), str(path), path):
        with open_sensor(calib=calib) as s:
            assert s.calibration == bytes(stored)
    path.write_bytes(bytes(stored[:50]))
    with pytest.raises(ValueError, match="96 bytes"):
        open_sensor(calib=path)
    with pytest.raises(ValueError):
        open_sensor(calib=bytes(95))


@pytest.mark.skipif(BUS is not None, reason="the scene of the in-process sensor")
def test_a_chip_below_freezing_is_no_reading_of_0():
    with rq57.open(sim="temperature=-12") as s:
        with pytest.raises(rq57.Error, match="at or below 0 degrees C") as e:
            s.temperature()
        assert e.value.step == "temperature"
        s.set_scene("temperature=3")
        assert 2.5 <= s.temperature() <= 3.5


def test_temperature_is_the_chips(sensor):
    assert 35.0 <= sensor.temperature() <= 45.0  # the scene's chip is at 40 degC


def test_continuous_mode_ranges_and_leaving_the_block_stops_it():
    with open_sensor(mode="continuous") as s:
        assert s.info()["range_mode"] & 0x01
        assert all(r.ok for r in settled(s))
    # A second bring-up in continuous mode in the same power cycle measures too.
    with open_sensor(mode="continuous") as s:
        assert all(r.ok for r in settled(s))
    with open_sensor() as s:
        assert all(r.ok for r in settled(s))


def test_a_closed_sensor_says_so():
    s = open_sensor()
    s.close()
    s.close()  # twice is harmless
    assert s.closed
    for op in (s.read, s.info, s.temperature, lambda: s.calibration):
        with pytest.raises(rq57.Error, match="closed"):
            op()


def test_a_sensor_is_open_once_and_others_open_beside_it():
    with open_sensor() as first:
        if BUS is not None:
            with pytest.raises(rq57.Error, match=f"the sensor at 0x55 on /dev/i2c-{BUS} is open already"):
                open_sensor()
        with rq57.open(sim="distance=300") as second:
            assert [r.distance_mm for r in (first.read(), second.read())] == [pytest.approx(800, abs=15),
                                                                            pytest.approx(300, abs=15)]
        assert rq57.scan(BUS) if BUS is not None else rq57.scan(sim=SCENE)
        assert first.read().ok
    with open_sensor() as again:  # free once the first is closed
        assert again.read().ok


def test_threads_share_a_sensor_one_operation_at_a_time(sensor):
    settled(sensor)
    block = sensor.calibration
    readers, reads = 4, 150
    start = threading.Barrier(readers + 1)
    results, errors = [], []

    def reader():
        try:
            start.wait()
            results.extend(sensor.read() for _ in range(reads))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def block_writer():
        try:
            start.wait()
            for _ in range(reads // 3):
                sensor.calibration = block
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(readers)] + [threading.Thread(target=block_writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == readers * reads
    # Interleaved transfers would tear samples apart: every one is a distance.
    # (On the bus the transport's one transfer buffer makes that certain
    # without the sensor's lock; the in-process model is quicker to survive it.)
    assert all(r.ok and abs(r.distance_mm - TARGET_MM) < 15 for r in results)
    assert sensor.calibration == block


@pytest.mark.parametrize("kwargs", [
    dict(mode="burst"), dict(mode=["single"]), dict(addr=0x80), dict(addr=0x03), dict(addr="0x55"), dict(addr=True),
    dict(bus=1 << 40), dict(bus="1"), dict(sim=800), dict(bus=1, sim="distance=800"),
])
def test_bad_arguments_are_value_errors(kwargs):
    with pytest.raises(ValueError):
        if "bus" in kwargs or "sim" in kwargs:
            rq57.open(**kwargs)
        else:
            open_sensor(**kwargs)
    with open_sensor() as s:  # and nothing was left open
        assert s.read().ok


def test_bad_calibration_arguments_are_refused_and_change_nothing(sensor):
    before = sensor.calibration
    for kind, kw in [("gamma", {}), (["drnu"], {}), ("drnu", dict(target_mm=10)), ("steplsb", dict(target_mm=6250)),
                     ("steplsb", dict(target_mm=-5)), ("drnu", dict(target_mm=150.5)),
                     ("xtalk", dict(target_mm=500))]:
        with pytest.raises(ValueError):
            sensor.calibrate(kind, **kw)
    assert sensor.calibration == before


def test_only_the_virtual_sensor_has_a_scene(sensor):
    assert sensor.is_virtual is (BUS is None)
    if BUS is None:
        sensor.set_scene("distance=500")
        assert "distance=500" in sensor.scene
        assert abs(settled(sensor)[-1].distance_mm - 500) < 15
    else:
        with pytest.raises(rq57.Error, match="only the virtual sensor"):
            sensor.set_scene("distance=500")
        assert sensor.scene == ""


@pytest.mark.parametrize("seconds", [0, 1.5, 4295, 5000, fractions.Fraction(1, 4)])
def test_waiting_passes_on_the_sensors_clock(sensor, seconds):
    # 4295 s is 2**32 microseconds and more: no wrap-around. On the emulated
    # bus the clock runs with the real one too, so only the least is certain.
    t0 = sensor.read().timestamp
    sensor.wait(seconds)
    gap = sensor.read().timestamp - t0
    assert seconds <= gap
    if BUS is None:
        assert gap < seconds + 0.1


BAD_SECONDS = [-1, -1e-9, float("inf"), float("-inf"), float("nan"), 1e30, rq57.MAX_WAIT_S * 1.001, "1", None,
               True, [1], 10 ** 400]


@pytest.mark.parametrize("seconds", BAD_SECONDS, ids=repr)
def test_waits_and_intervals_outside_zero_to_a_day_are_value_errors(sensor, seconds):
    before = sensor.read().timestamp
    if seconds is not None:
        with pytest.raises(ValueError, match="seconds"):
            sensor.wait(seconds)
    with pytest.raises(ValueError, match="interval"):
        next(sensor.stream(n=2, interval=seconds if seconds is not None else "x"))
    if BUS is None:
        assert sensor.read().timestamp - before < 1  # no time passed


def test_the_longest_wait_is_a_day(sensor):
    assert rq57.MAX_WAIT_S == 86400
    t0 = sensor.read().timestamp
    sensor.wait(rq57.MAX_WAIT_S)
    gap = sensor.read().timestamp - t0
    assert rq57.MAX_WAIT_S <= gap
    if BUS is None:
        assert gap < rq57.MAX_WAIT_S + 0.1


@pytest.mark.parametrize("make", ["fifo", "folder", "device"])
def test_a_block_file_that_is_not_a_regular_file_is_refused_at_once(tmp_path, make):
    path = tmp_path / "block"
    if make == "fifo":
        os.mkfifo(path)  # opening it to read would wait for a writer
    elif make == "folder":
        path.mkdir()
    else:
        path = "/dev/zero"
    link = tmp_path / "link"
    link.symlink_to(path)
    for calib in (path, str(link)):
        with pytest.raises(ValueError, match="not a regular file"):
            open_sensor(calib=calib)
    with open_sensor() as s:  # nothing was left open
        assert s.read().ok


def test_a_missing_block_file_is_an_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        open_sensor(calib=tmp_path / "missing.rq57")


@pytest.mark.parametrize("bus", ["/dev/i2c-97", "link"])
def test_bus_takes_the_path_of_a_node(tmp_path, bus):
    if bus == "link":
        (tmp_path / "i2c-sensor").symlink_to("/dev/i2c-97")
        bus = tmp_path / "i2c-sensor"
    with pytest.raises(OSError) as e:
        rq57.open(bus=bus)
    assert e.value.errno == errno.ENOENT and e.value.filename == "/dev/i2c-97"


@pytest.mark.parametrize("bus", ["/dev/i2c-", "/dev/i2c-01", "/dev/i2c-1x", "/dev/spidev0.0", "i2c-1", b"/dev/i2c-1",
                                 "/dev/i2c-99999999999"])
def test_bus_refuses_what_names_no_i2c_node(bus):
    with pytest.raises(ValueError, match="bus must be"):
        rq57.open(bus=bus)


@pytest.mark.skipif(BUS is None, reason="a node to open: the i2c-dev emulation")
def test_a_sensor_opened_by_its_node_path_is_the_one_on_that_bus():
    with rq57.open(bus=f"/dev/i2c-{BUS}") as s:
        assert s.info()["where"] == f"/dev/i2c-{BUS}"
        assert s.read().ok


def test_scan_finds_the_sensor_as_an_rq57_and_leaves_it_as_it_was():
    found = rq57.scan(BUS) if BUS is not None else rq57.scan(sim=SCENE)
    assert found == [rq57.Found(0x55, True, (2, 21), 24, "RQ57, firmware 2.21, modulation 24 MHz")]
    assert repr(found[0].addr) == "0x55"
    with open_sensor() as s:
        assert s.read().ok


@pytest.mark.parametrize("kwargs", [{"bus": 1, "sim": ""}, {"bus": "i2c-1"}, {"sim": 5}, {"sim": "nokey=1"}])
def test_scan_refuses_bad_arguments(kwargs):
    with pytest.raises(ValueError):
        rq57.scan(**kwargs)


def test_the_version_is_the_projects():
    cmake = open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")).read()
    assert rq57.__version__ == re.search(r"project\(rq57 VERSION ([0-9.]+)", cmake).group(1)


def test_exceptions_show_as_rq57_and_keep_their_parts_through_pickle():
    e = rq57.CalibrationError("drnu calibration failed", step="calibration", status=-2, errno=5, log=["x"])
    assert traceback.format_exception_only(type(e), e) == ["rq57.CalibrationError: drnu calibration failed\n"]
    assert repr(rq57.Error) == "<class 'rq57.Error'>"
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is rq57.CalibrationError
    assert (back.step, back.status, back.errno, back.log, str(back)) == ("calibration", -2, 5, ("x",), str(e))


def public_objects():
    import rq57._rq57 as native
    for name in rq57.__all__:
        obj = getattr(rq57, name)
        if callable(obj) or isinstance(obj, type):
            yield f"rq57.{name}", obj
    for cls in (rq57.Sensor, rq57.Reading, native.Device):
        for name, member in vars(cls).items():
            if not name.startswith("_"):
                yield f"{cls.__name__}.{name}", member


def test_help_shows_a_docstring_for_every_public_object():
    undocumented = [name for name, obj in public_objects() if not (getattr(obj, "__doc__", None) or "").strip()]
    assert undocumented == []
    page = pydoc.render_doc(rq57, renderer=pydoc.plaintext)
    assert "addr: int = 0x55" in page
    assert "MAX_WAIT_S = 86400.0" in page
